# 32-bit ARM Linux, hard-float (Debian armhf): arm-linux-gnueabihf cross
# compilers, tests under qemu-arm. See cross-linux.cmake.
set(KUMCAT_CROSS_TRIPLET arm-linux-gnueabihf)
set(KUMCAT_CROSS_PROCESSOR arm)
set(KUMCAT_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
# GCC notes at many std::vector members that their ARM argument passing
# changed in GCC 7.1; that matters only for C++ objects built by a GCC older
# than 7.1, which nothing here links with.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
