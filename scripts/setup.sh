#!/usr/bin/env bash
# Installs every build and test dependency on a Debian machine. Safe to run
# again: whatever is already present is left alone.
set -u

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "setup: not root and sudo is missing; cannot install packages" >&2; exit 1
  fi
fi

say() { echo "setup: $*" >&2; }

# install_missing "PACKAGES" [apt-get install options]: installs those of the
# packages that are not installed yet, updating the package index first.
install_missing() {
  local p missing=""
  for p in $1; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  shift
  say "installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null 2>&1 || say "apt-get update failed"
  # shellcheck disable=SC2086
  if ! $SUDO apt-get install -y -qq "$@" $missing >/dev/null 2>&1; then
    say "cannot install:$missing (apt-get install failed)"; exit 1
  fi
}

# Debian packages from the machine's own suite.
install_missing "build-essential g++ clang libclang-rt-dev cmake pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev libcurl4-openssl-dev openssl python3 ca-certificates groff-base"

# The Java binding: the JDK (javac, jni.h), JUnit 5 for its JVM tests and the
# SQLite JDBC driver of its desktop vault.
install_missing "openjdk-17-jdk-headless junit5 libxerial-sqlite-jdbc-java"

# The ARM cross builds of scripts/cross.sh: Debian's cross compilers with the
# target C libraries, and qemu user-mode emulation. Without recommends, so no
# binfmt handlers are registered on the machine: the tests call qemu
# themselves.
install_missing "g++-aarch64-linux-gnu g++-arm-linux-gnueabihf libc6-dev-arm64-cross libc6-dev-armhf-cross qemu-user" \
  --no-install-recommends

# yyjson 0.12: not in Debian 12's own suite. Fetch the unstable build through
# the mirror already configured for this machine, with a private apt state so
# the system's sources stay as they are.
if pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
  exit 0
fi
mirror=$(apt-get indextargets --format '$(REPO_URI)' 2>/dev/null | grep -v -- '-security' | sort -u | head -n 1)
if [ -z "$mirror" ]; then
  say "cannot install yyjson 0.12: no Debian mirror configured in apt sources"; exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/etc/preferences.d" "$work/etc/sources.list.d"
echo "deb ${mirror%/} unstable main" > "$work/etc/sources.list"
opts=(-o "Dir::State=$work/state" -o "Dir::State::status=/var/lib/dpkg/status"
      -o "Dir::Cache=$work/cache" -o "Dir::Etc::SourceList=$work/etc/sources.list"
      -o "Dir::Etc::SourceParts=$work/etc/sources.list.d" -o "Dir::Etc::Preferences=$work/etc/preferences"
      -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d" -o "APT::Get::List-Cleanup=0")
if ! apt-get "${opts[@]}" update -qq >/dev/null 2>&1; then
  say "cannot install yyjson 0.12: fetching the unstable package index failed"; exit 1
fi
if ! (cd "$work" && apt-get "${opts[@]}" download libyyjson0 libyyjson-dev >/dev/null 2>&1); then
  say "cannot install yyjson 0.12: downloading libyyjson0/libyyjson-dev failed"; exit 1
fi
if ! $SUDO dpkg -i "$work"/libyyjson0_*.deb "$work"/libyyjson-dev_*.deb >/dev/null 2>&1; then
  say "cannot install yyjson 0.12: dpkg -i failed"; exit 1
fi
if ! pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
  say "cannot install yyjson 0.12: installed, but pkg-config does not find yyjson >= 0.12"; exit 1
fi
exit 0
