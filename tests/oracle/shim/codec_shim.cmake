# The SDK's G.722/G.711 under renamed symbols, for the spandsp comparisons (tests, bench).
if(NOT TARGET sdk_codec_shim)
  add_library(sdk_codec_shim STATIC
    ${CMAKE_SOURCE_DIR}/tests/oracle/shim/sdk_codec_shim.cc
    ${CMAKE_SOURCE_DIR}/mivo/rtc/audio/g711.cc)
  target_include_directories(sdk_codec_shim PUBLIC ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/mivo/rtc ${CMAKE_SOURCE_DIR}/mivo/include ${CMAKE_SOURCE_DIR}/mivo/include/api)
  target_link_libraries(sdk_codec_shim PUBLIC kosu)
  find_library(SPANDSP_LIB spandsp REQUIRED)
  find_path(SPANDSP_INCLUDE_DIR spandsp.h REQUIRED)
  target_include_directories(sdk_codec_shim SYSTEM PUBLIC ${SPANDSP_INCLUDE_DIR})
  # Built as the SDK builds its G.722.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/oracle/shim/sdk_codec_shim.cc
    PROPERTIES COMPILE_OPTIONS "-O3")
endif()
