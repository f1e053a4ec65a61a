# Shared part of the Debian cross toolchain files (cmake/aarch64-linux-gnu.cmake,
# cmake/arm-linux-gnueabihf.cmake). ZELTU_TRIPLET names the target; ZELTU_SYSROOT (cache or
# environment) is the directory the target's libraries were unpacked into, as scripts/cross
# does. The C library comes from the cross toolchain (/usr/<triplet>).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZELTU_TRIPLET})
set(CMAKE_C_COMPILER ${ZELTU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZELTU_TRIPLET}-g++)

if(NOT ZELTU_SYSROOT AND DEFINED ENV{ZELTU_SYSROOT})
  set(ZELTU_SYSROOT $ENV{ZELTU_SYSROOT})
endif()
if(NOT ZELTU_SYSROOT)
  message(FATAL_ERROR "ZELTU_SYSROOT: the directory holding the target's libraries (scripts/cross makes one)")
endif()
set(ZELTU_SYSROOT ${ZELTU_SYSROOT} CACHE PATH "The target's libraries, unpacked")
# try_compile projects read this file again: hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELTU_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${ZELTU_SYSROOT} /usr/${ZELTU_TRIPLET})
# An application's CMAKE_PREFIX_PATH (an installed SDK) is taken as it is, not looked for under
# the sysroot.
foreach(p IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${p})
endforeach()
# Programs (protoc-c, python) are the host's; libraries, headers and packages the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files and prefixes what they name with the sysroot;
# Debian's multiarch folders or, as Yocto and Buildroot lay a sysroot out, usr/lib itself.
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZELTU_SYSROOT}/usr/lib/${ZELTU_TRIPLET}/pkgconfig:${ZELTU_SYSROOT}/usr/lib/pkgconfig:${ZELTU_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZELTU_SYSROOT})

# Debian keeps some headers in a multiarch folder (spandsp.h, tiffconf.h), which its native
# compiler searches by itself: here after the toolchain's own.
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS_INIT " -idirafter ${ZELTU_SYSROOT}/usr/include/${ZELTU_TRIPLET}")
endforeach()

# The libraries the target's libraries need in turn are found at link time here.
set(zeltu_sysroot_libs ${ZELTU_SYSROOT}/usr/lib/${ZELTU_TRIPLET} ${ZELTU_SYSROOT}/lib/${ZELTU_TRIPLET}
    ${ZELTU_SYSROOT}/usr/lib ${ZELTU_SYSROOT}/lib)
foreach(d IN LISTS zeltu_sysroot_libs)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${d}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${d}")
endforeach()

set(ZELTU_RELOCATABLE_LD ${ZELTU_TRIPLET}-ld.bfd CACHE FILEPATH "GNU ld for the SDK's one object")

# Tests and test discovery run the target's programs under qemu-user; the target's loader
# and C library come from the cross toolchain, the rest through the binaries' run paths.
find_program(ZELTU_QEMU NAMES qemu-${ZELTU_QEMU_ARCH}-static qemu-${ZELTU_QEMU_ARCH})
if(ZELTU_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELTU_QEMU} -L /usr/${ZELTU_TRIPLET})
endif()
