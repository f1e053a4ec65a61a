# Written by scripts/source_lists from the files in the tree: run it after adding or
# removing a source file.
set(TESTNET_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/dek_emu.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dek_uplink.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_ap.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_bex.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_lan.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_options.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_report.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_rtm.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_server.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/testnet_stun.cc
)
