# Written by scripts/source_lists from the files in the tree: run it after adding or
# removing a source file.
set(MIVO_NET_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/net_client/net_bex.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/net_client/net_client.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/net_client/net_tcp.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/net_client/net_udp.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/transport/trans_bex.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/transport/trans_stream_buffer.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/transport/trans_tcp.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/transport/trans_udp.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/transport/transport.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtc/transport/transport_mgr.cc
)
