# The installable SDK: a static archive and a shared library holding the runtime and every layer
# of the SDK, the public header, pkg-config files and a CMake package config. Both libraries
# define no global symbol but the header's calls, so a program may link other libraries that
# use the same internal names (spandsp's g722_*, for one).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ZELTU_BUILD_SHARED "Also build and install the shared library libzeltu_rtc.so" ON)

set(ZELTU_API_HEADER ${CMAKE_SOURCE_DIR}/mivo/include/api/zeltu_rtc_api.h)
# Every layer library of the SDK (mivo/CMakeLists.txt), bottom to top.
set(ZELTU_SDK_LIBS kosu mivo_base mivo_wire mivo_bex mivo_net mivo_reports mivo_media mivo_rtc pelmo_pb)
set(ZELTU_SDK_OBJECTS)
foreach(lib IN LISTS ZELTU_SDK_LIBS)
  list(APPEND ZELTU_SDK_OBJECTS $<TARGET_OBJECTS:${lib}>)
endforeach()
# What a program linking the archive needs besides it; one list feeds every install artefact.
set(ZELTU_SDK_LINK_LIBS cjson mbedcrypto isal opus protobuf-c z)
foreach(extra IN LISTS ZELTU_SDK_EXTRA_LINK_LIBS)
  list(APPEND ZELTU_SDK_LINK_LIBS ${extra})
endforeach()
# The same libraries as this build found them: a sysroot off the compiler's default path
# is only reached through these.
set(ZELTU_SDK_FOUND_LIBS PkgConfig::CJSON ${MBEDCRYPTO_LIB} PkgConfig::ISAL PkgConfig::OPUS
    PkgConfig::PROTOBUF_C ZLIB::ZLIB ${ZELTU_SDK_EXTRA_LINK_LIBS})

# The archive holds one object: every SDK object linked together, with every global symbol
# but the API made local. Group sections become plain ones first, or a program's own copy of an
# inline function would replace the SDK's and leave its local references dangling. One object
# also keeps the runtime's constructors in any program that calls the API.
# GNU ld: lld of older releases can't turn groups into plain sections. The compiler's own
# ld.bfd, so that a cross build links for its target.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-prog-name=ld.bfd
                OUTPUT_VARIABLE zeltu_cc_ld_bfd OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(zeltu_ld_names)
if(IS_ABSOLUTE "${zeltu_cc_ld_bfd}" AND EXISTS "${zeltu_cc_ld_bfd}")
  list(APPEND zeltu_ld_names ${zeltu_cc_ld_bfd})
endif()
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND zeltu_ld_names ${CMAKE_LIBRARY_ARCHITECTURE}-ld.bfd)
endif()
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND zeltu_ld_names ld.bfd)
endif()
find_program(ZELTU_RELOCATABLE_LD NAMES ${zeltu_ld_names} ${CMAKE_LINKER} NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(ZELTU_API_SYMS ${CMAKE_BINARY_DIR}/zeltu_rtc_api.syms)
set(ZELTU_SDK_OBJECT ${CMAKE_BINARY_DIR}/zeltu_rtc_sdk.o)
add_custom_command(
  OUTPUT ${ZELTU_SDK_OBJECT}
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/api_symbols.sh ${ZELTU_API_HEADER} > ${ZELTU_API_SYMS}
  COMMAND ${ZELTU_RELOCATABLE_LD} -r --force-group-allocation -o ${ZELTU_SDK_OBJECT}.all ${ZELTU_SDK_OBJECTS}
  COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${ZELTU_API_SYMS} ${ZELTU_SDK_OBJECT}.all
          ${ZELTU_SDK_OBJECT}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ZELTU_SDK_OBJECT}.all
  DEPENDS ${ZELTU_SDK_OBJECTS} ${ZELTU_SDK_LIBS} ${ZELTU_API_HEADER} ${CMAKE_SOURCE_DIR}/cmake/api_symbols.sh
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "One SDK object exporting only the API")
set_source_files_properties(${ZELTU_SDK_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_library(zeltu_rtc STATIC ${ZELTU_SDK_OBJECT})
set_target_properties(zeltu_rtc PROPERTIES LINKER_LANGUAGE CXX)
# What a program of this tree linking the archive needs besides it (the examples).
target_link_libraries(zeltu_rtc INTERFACE ${ZELTU_SDK_FOUND_LIBS} Threads::Threads m stdc++)
install(TARGETS zeltu_rtc ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(ZELTU_BUILD_SHARED)
  add_library(zeltu_rtc_shared SHARED ${ZELTU_SDK_OBJECTS})
  add_dependencies(zeltu_rtc_shared ${ZELTU_SDK_LIBS})
  # libzeltu_rtc.so -> .so.MAJOR -> .so.MAJOR.MINOR.PATCH; the version node names the exports.
  set_target_properties(zeltu_rtc_shared PROPERTIES OUTPUT_NAME zeltu_rtc LINKER_LANGUAGE CXX
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/zeltu_rtc.map
    LINK_FLAGS "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zeltu_rtc.map")
  target_link_libraries(zeltu_rtc_shared PRIVATE ${ZELTU_SDK_FOUND_LIBS} Threads::Threads m)
  install(TARGETS zeltu_rtc_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# What `cmake --install` takes: `cmake --build DIR --target zeltu_sdk` builds just that.
add_custom_target(zeltu_sdk)
add_dependencies(zeltu_sdk zeltu_rtc)
if(ZELTU_BUILD_SHARED)
  add_dependencies(zeltu_sdk zeltu_rtc_shared)
endif()

install(FILES ${ZELTU_API_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The parameters' reference, which the header names, goes beside it.
install(FILES ${CMAKE_SOURCE_DIR}/docs/params.md DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        RENAME zeltu_rtc_params.md)

# pkg-config: zeltu_rtc is the shared library where it is installed (--static adds what the
# archive needs); zeltu_rtc_static names the archive itself, for a program that wants it even
# beside the shared library.
# A library that ships a .pc comes in through Requires.private, so pkg-config --static gives its
# directory (under PKG_CONFIG_SYSROOT_DIR in a cross build) and what it needs in turn; the others
# as bare -l names.
set(ZELTU_PC_PKG_OF_cjson libcjson)
set(ZELTU_PC_PKG_OF_opus opus)
set(ZELTU_PC_PKG_OF_isal libisal)
set(ZELTU_PC_PKG_OF_protobuf-c libprotobuf-c)
set(ZELTU_PC_PKG_OF_z zlib)
set(ZELTU_PC_PKG_OF_mbedcrypto mbedcrypto)
find_package(PkgConfig REQUIRED QUIET)
set(ZELTU_PC_REQUIRES_PRIVATE "")
set(ZELTU_PC_PRIVATE_LIBS "")
foreach(lib IN LISTS ZELTU_SDK_LINK_LIBS)
  set(pkg "${ZELTU_PC_PKG_OF_${lib}}")
  if(pkg)
    pkg_check_modules(ZELTU_PC_${lib} QUIET ${pkg})
  endif()
  if(pkg AND ZELTU_PC_${lib}_FOUND)
    string(APPEND ZELTU_PC_REQUIRES_PRIVATE " ${pkg}")
  else()
    string(APPEND ZELTU_PC_PRIVATE_LIBS " -l${lib}")
  endif()
endforeach()
string(APPEND ZELTU_PC_PRIVATE_LIBS " -lstdc++ -lm -pthread")
string(STRIP "${ZELTU_PC_PRIVATE_LIBS}" ZELTU_PC_PRIVATE_LIBS)
string(STRIP "${ZELTU_PC_REQUIRES_PRIVATE}" ZELTU_PC_REQUIRES_PRIVATE)
# The shared library's own dependencies are found at link time where the build found them: in
# a cross build, the target's library directories under ${pc_sysrootdir} (PKG_CONFIG_SYSROOT_DIR),
# which a compiler without --sysroot (Debian's cross gcc) does not search by itself.
set(ZELTU_PC_SHARED_LINK_FLAGS "")
if(CMAKE_CROSSCOMPILING)
  set(zeltu_pc_found ${MBEDCRYPTO_LIB})
  foreach(t PkgConfig::CJSON PkgConfig::OPUS PkgConfig::ISAL PkgConfig::PROTOBUF_C)
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    list(APPEND zeltu_pc_found ${libs})
  endforeach()
  foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE)
    get_target_property(loc ZLIB::ZLIB ${prop})
    list(APPEND zeltu_pc_found ${loc})
  endforeach()
  set(zeltu_pc_dirs)
  foreach(found IN LISTS zeltu_pc_found)
    if(NOT IS_ABSOLUTE "${found}")
      continue()
    endif()
    get_filename_component(d "${found}" DIRECTORY)
    # Under the sysroot the toolchain names (its own or one of its find roots): relative to it.
    foreach(root IN ITEMS ${CMAKE_SYSROOT} ${ZELTU_SYSROOT} ${CMAKE_FIND_ROOT_PATH})
      string(FIND "${d}/" "${root}/" at)
      if(at EQUAL 0)
        string(LENGTH "${root}" n)
        string(SUBSTRING "${d}" ${n} -1 d)
        set(d "\${pc_sysrootdir}${d}")
        break()
      endif()
    endforeach()
    list(APPEND zeltu_pc_dirs "${d}")
  endforeach()
  list(REMOVE_DUPLICATES zeltu_pc_dirs)
  foreach(d IN LISTS zeltu_pc_dirs)
    string(APPEND ZELTU_PC_SHARED_LINK_FLAGS " -Wl,-rpath-link,${d}")
  endforeach()
  string(STRIP "${ZELTU_PC_SHARED_LINK_FLAGS}" ZELTU_PC_SHARED_LINK_FLAGS)
endif()
file(RELATIVE_PATH ZELTU_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc zeltu_rtc zeltu_rtc_static)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zeltu_rtcConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zeltu_rtcConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zeltu_rtc
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zeltu_rtcConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zeltu_rtcConfig.cmake ${CMAKE_BINARY_DIR}/zeltu_rtcConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zeltu_rtc)
