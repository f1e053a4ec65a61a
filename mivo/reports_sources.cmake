# Written by scripts/source_lists from the files in the tree: run it after adding or
# removing a source file.
set(MIVO_REPORTS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/pelmo/pelmo_counter.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pelmo/pelmo_event.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pelmo/pelmo_jusp.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pelmo/pelmo_lbs_client.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pelmo/pelmo_server.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pelmo/pelmo_service.cc
)
