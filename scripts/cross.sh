#!/usr/bin/env bash
# Cross-builds the library, kumcat-scan and the whole test suite for an ARM
# Linux target with Debian's cross compilers and runs every test under qemu
# user-mode emulation.
#
#   bash scripts/cross.sh arm64|armhf [asan]
#
# The target's own libraries are never installed on this machine: yyjson
# (Debian unstable), SQLite and libcurl with their runtime dependencies
# (Debian 12) are downloaded with a private apt state and unpacked with
# dpkg -x into build/cross/ARCH/sysroot, and GoogleTest is built from the
# googletest sources for the target into the same folder. Both are kept
# there, so a second run neither downloads nor builds them again. The suite
# builds in build/ARCH (build/ARCH-asan with AddressSanitizer +
# UndefinedBehaviorSanitizer; leak checking is off, since LeakSanitizer
# cannot stop the threads of a program under qemu).
#
# Needs what scripts/setup.sh installs (cross compilers, qemu-user,
# googletest sources). The CTest log goes to build/NAME/ctest.log.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "cross: $*" >&2; }
die() { say "$*"; exit 1; }

arch=${1:-}
variant=${2:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) die "usage: scripts/cross.sh arm64|armhf [asan]" ;;
esac
case "$variant" in
  "") name=$arch; extra=() ;;
  asan) name=$arch-asan; extra=(-DKUMCAT_SANITIZE=address,undefined) ;;
  *) die "unknown variant '$variant' (only asan)" ;;
esac
command -v "$triplet-g++" >/dev/null || die "$triplet-g++ missing (run scripts/setup.sh)"
[ -f /usr/src/googletest/CMakeLists.txt ] || die "googletest sources missing (run scripts/setup.sh)"

cache=$PWD/build/cross/$arch
sysroot=$cache/sysroot
toolchain=$PWD/cmake/toolchain-$arch.cmake
jobs=$(nproc)

# ---- The target's libraries ------------------------------------------------
# Packages from Debian 12 (with every runtime dependency apt resolves) and
# from unstable (yyjson 0.12, which Debian 12 lacks).
stable_pkgs="libsqlite3-dev libcurl4-openssl-dev"
unstable_pkgs="libyyjson0:$arch libyyjson-dev:$arch"
# The C library and the compiler runtime come from the cross toolchain, whose
# dynamic loader must match them: their packages are left out of the sysroot.
toolchain_pkgs="libc6 libc6-dev libc-dev-bin linux-libc-dev libcrypt1 libcrypt-dev libnsl2 libnsl-dev
  libtirpc3 libtirpc-dev libtirpc-common rpcsvc-proto libgcc-s1 libstdc++6 gcc-12-base"
stamp_text="sysroot 1: $stable_pkgs | $unstable_pkgs"

mirror() {
  apt-get indextargets --format '$(REPO_URI)' 2>/dev/null | grep -v -- '-security' | sort -u | head -n 1
}

# apt_state DIR SUITE: a private apt configuration for the target's
# architecture that reads SUITE from the machine's mirror. The system's
# sources, lists and package database are not touched.
apt_opts=()
apt_state() {
  local dir=$1 suite=$2 m
  m=$(mirror)
  [ -n "$m" ] || die "no Debian mirror configured in apt sources"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/etc/preferences.d" "$dir/etc/sources.list.d"
  : > "$dir/status"
  echo "deb ${m%/} $suite main" > "$dir/etc/sources.list"
  apt_opts=(-o "Dir::State=$dir" -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=$dir/status"
            -o "Dir::Cache=$dir/cache" -o "Dir::Etc::SourceList=$dir/etc/sources.list"
            -o "Dir::Etc::SourceParts=$dir/etc/sources.list.d" -o "Dir::Etc::Preferences=$dir/etc/preferences"
            -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d" -o "APT::Get::List-Cleanup=0"
            -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" -o "Debug::NoLocking=1"
            -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" update -qq >/dev/null 2>"$dir/update.log" ||
    { cat "$dir/update.log" >&2; die "fetching the $suite package index for $arch failed"; }
}

make_sysroot() {
  local work=$cache/apt debs=$cache/debs
  rm -rf "$work" "$debs" "$sysroot"
  mkdir -p "$debs"
  say "$arch: downloading $stable_pkgs (Debian 12) and yyjson (unstable)"
  apt_state "$work/stable" bookworm
  apt-get "${apt_opts[@]}" install --download-only -y -qq --no-install-recommends $stable_pkgs \
    >/dev/null 2>"$work/stable.log" || { cat "$work/stable.log" >&2; die "downloading $stable_pkgs failed"; }
  mv "$work"/stable/cache/archives/*.deb "$debs/"
  apt_state "$work/unstable" unstable
  # shellcheck disable=SC2086
  (cd "$debs" && apt-get "${apt_opts[@]}" download $unstable_pkgs >/dev/null 2>"$work/unstable.log") ||
    { cat "$work/unstable.log" >&2; die "downloading $unstable_pkgs failed"; }
  mkdir -p "$sysroot.tmp"
  local deb pkg
  for deb in "$debs"/*.deb; do
    pkg=$(dpkg-deb -f "$deb" Package)
    case " $(echo $toolchain_pkgs) " in *" $pkg "*) continue ;; esac
    dpkg -x "$deb" "$sysroot.tmp"
  done
  mv "$sysroot.tmp" "$sysroot"
  rm -rf "$work"
}

build_gtest() {
  local b=$cache/gtest-build
  say "$arch: building GoogleTest for the target"
  rm -rf "$b"
  cmake -S /usr/src/googletest -B "$b" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKUMCAT_CROSS_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot/usr" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$b" -j "$jobs" >/dev/null
  cmake --install "$b" >/dev/null
  rm -rf "$b"
}

if [ "$(cat "$sysroot/.kumcat-sysroot" 2>/dev/null)" != "$stamp_text" ]; then
  make_sysroot
  echo "$stamp_text" > "$sysroot/.kumcat-sysroot"
fi
if [ ! -f "$sysroot/.kumcat-gtest" ]; then
  build_gtest
  touch "$sysroot/.kumcat-gtest"
fi

# ---- The suite ---------------------------------------------------------------
# The sanitizers' options reach the program through qemu's environment.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "=== $name build (cross, tests under qemu) ==="
cmake -S . -B "build/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKUMCAT_CROSS_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "build/$name" -j "$jobs"
(cd "build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900) | tee "build/$name/ctest.log"
