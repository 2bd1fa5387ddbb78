# Shared part of the ARM Linux toolchain files (toolchain-arm64.cmake,
# toolchain-armhf.cmake): Debian's cross compilers for KUMCAT_CROSS_TRIPLET,
# the target's own libraries from a sysroot folder of unpacked packages, and
# qemu user-mode emulation to run what is built.
#
# KUMCAT_CROSS_SYSROOT (cache variable or environment variable) is the folder
# that holds the target's yyjson, SQLite, libcurl and GoogleTest; the C
# library and the compiler runtime come from the cross toolchain itself
# (/usr/<triplet>). scripts/cross.sh fills the folder and passes it on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KUMCAT_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KUMCAT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KUMCAT_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KUMCAT_CROSS_TRIPLET})

if(NOT KUMCAT_CROSS_SYSROOT AND DEFINED ENV{KUMCAT_CROSS_SYSROOT})
  set(KUMCAT_CROSS_SYSROOT "$ENV{KUMCAT_CROSS_SYSROOT}")
endif()
if(NOT KUMCAT_CROSS_SYSROOT)
  message(FATAL_ERROR "set KUMCAT_CROSS_SYSROOT to the target's sysroot folder (scripts/cross.sh makes one)")
endif()
set(KUMCAT_CROSS_SYSROOT "${KUMCAT_CROSS_SYSROOT}" CACHE PATH "Target libraries for the cross build")
# try_compile projects read this file too and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KUMCAT_CROSS_SYSROOT)

set(_ku_sr "${KUMCAT_CROSS_SYSROOT}")
set(_ku_t "${KUMCAT_CROSS_TRIPLET}")

# Libraries, headers and packages come from the sysroot and the toolchain's
# own folder only; programs (pkg-config, python3) from the host. A cache
# value of CMAKE_FIND_ROOT_PATH (a staged install to consume) is kept.
list(APPEND CMAKE_FIND_ROOT_PATH "${_ku_sr}" "/usr/${_ku_t}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config reads the target's .pc files only, with their paths
# moved under the sysroot.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${_ku_sr}/usr/lib/${_ku_t}/pkgconfig:${_ku_sr}/usr/lib/pkgconfig:${_ku_sr}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_ku_sr}")

# Where the target's shared libraries live: the linker follows their own
# dependencies there (libcurl's TLS, compression and Kerberos libraries), and
# the emulator's dynamic loader searches it.
set(KUMCAT_CROSS_LIBRARY_PATH "${_ku_sr}/usr/lib/${_ku_t}:${_ku_sr}/lib/${_ku_t}:${_ku_sr}/usr/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${KUMCAT_CROSS_LIBRARY_PATH}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${KUMCAT_CROSS_LIBRARY_PATH}")

# Every test program runs under qemu: CTest puts this in front of each test
# command, and the tests that start programs themselves use it too.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${KUMCAT_CROSS_QEMU} -L /usr/${_ku_t} -E LD_LIBRARY_PATH=${KUMCAT_CROSS_LIBRARY_PATH})
