# Cross build for 32-bit ARM Linux, hard float (ARMv7), with Debian's toolchain
# (crossbuild-essential-armhf):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DZELTU_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ZELTU_TRIPLET arm-linux-gnueabihf)
set(ZELTU_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/zeltu_cross.cmake)
