# The installable SDK: one static archive (and, with ZELTU_BUILD_SHARED, a shared library)
# holding the runtime and every layer of the SDK, the public header, a pkg-config file and
# a CMake package config exporting zeltu_rtc::zeltu_rtc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ZELTU_BUILD_SHARED "Also build and install libzeltu_rtc.so" OFF)

# Every layer library of the SDK (mivo/CMakeLists.txt), bottom to top.
set(ZELTU_SDK_LIBS kosu mivo_base mivo_wire mivo_bex mivo_net mivo_reports mivo_media mivo_rtc pelmo_pb)
set(ZELTU_SDK_OBJECTS)
foreach(lib IN LISTS ZELTU_SDK_LIBS)
  list(APPEND ZELTU_SDK_OBJECTS $<TARGET_OBJECTS:${lib}>)
endforeach()
# What a program linking the SDK needs besides it; one list feeds every install artefact.
set(ZELTU_SDK_LINK_LIBS cjson mbedcrypto isal opus protobuf-c z pthread m)
foreach(extra IN LISTS ZELTU_SDK_EXTRA_LINK_LIBS)
  list(APPEND ZELTU_SDK_LINK_LIBS ${extra})
endforeach()

add_library(zeltu_rtc STATIC ${ZELTU_SDK_OBJECTS})
set_target_properties(zeltu_rtc PROPERTIES LINKER_LANGUAGE CXX)
add_dependencies(zeltu_rtc ${ZELTU_SDK_LIBS})
install(TARGETS zeltu_rtc ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(ZELTU_BUILD_SHARED)
  add_library(zeltu_rtc_shared SHARED ${ZELTU_SDK_OBJECTS})
  # Only the public API leaves the shared library.
  set_target_properties(zeltu_rtc_shared PROPERTIES OUTPUT_NAME zeltu_rtc LINKER_LANGUAGE CXX
    LINK_FLAGS "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zeltu_rtc.map")
  target_link_libraries(zeltu_rtc_shared PRIVATE ${ZELTU_SDK_LINK_LIBS})
  install(TARGETS zeltu_rtc_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(FILES ${CMAKE_SOURCE_DIR}/mivo/include/api/zeltu_rtc_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZELTU_PC_LIBS "")
foreach(lib IN LISTS ZELTU_SDK_LINK_LIBS)
  string(APPEND ZELTU_PC_LIBS " -l${lib}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/zeltu_rtc.pc.in ${CMAKE_BINARY_DIR}/zeltu_rtc.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zeltu_rtc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zeltu_rtcConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zeltu_rtcConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zeltu_rtc
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zeltu_rtcConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zeltu_rtcConfig.cmake ${CMAKE_BINARY_DIR}/zeltu_rtcConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zeltu_rtc)
