# 64-bit ARM Linux (Debian arm64): aarch64-linux-gnu cross compilers, tests
# under qemu-aarch64. See cross-linux.cmake.
set(KUMCAT_CROSS_TRIPLET aarch64-linux-gnu)
set(KUMCAT_CROSS_PROCESSOR aarch64)
set(KUMCAT_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
