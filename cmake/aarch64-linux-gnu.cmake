# Cross build for 64-bit ARM Linux with Debian's toolchain (crossbuild-essential-arm64):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DZELTU_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZELTU_TRIPLET aarch64-linux-gnu)
set(ZELTU_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zeltu_cross.cmake)
