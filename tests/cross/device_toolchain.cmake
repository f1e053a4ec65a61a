# A device team's own toolchain file, as a Yocto or Buildroot SDK hands one out: a cross gcc
# and a sysroot whose libraries lie in usr/lib (no multiarch folder). It names nothing of the
# SDK's own toolchain files. scripts/cross builds armhf with it (CROSS_LAYOUT=flat); the
# environment gives the compiler's prefix and the sysroot: DEVICE_TRIPLET, DEVICE_SYSROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $ENV{DEVICE_PROCESSOR})
set(CMAKE_C_COMPILER $ENV{DEVICE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER $ENV{DEVICE_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH $ENV{DEVICE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "$ENV{DEVICE_SYSROOT}/usr/lib/pkgconfig:$ENV{DEVICE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} $ENV{DEVICE_SYSROOT})

# The C library is the compiler's own (Debian's cross gcc has no --sysroot of its own); the
# sysroot's libraries need each other at link time.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,$ENV{DEVICE_SYSROOT}/usr/lib")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,$ENV{DEVICE_SYSROOT}/usr/lib")
