# Written by scripts/source_lists from the files in the tree: run it after adding or
# removing a source file.
set(MIVO_BASE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/CityHash/CityHash.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/circular_deque/circular_deque.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/cvector/cvector.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/minizip/zip.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/ringbuf/ringbuf.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/base/rtc_common.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/base/rtc_log.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/base/rtc_params.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/base/rtc_priv_cfg.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/utils/average.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/utils/timer_proxy_manager.cc
)
