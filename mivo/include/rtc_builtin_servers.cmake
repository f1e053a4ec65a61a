# Built-in server lists: deployment data, turned into the generated header rtc_builtin_servers.h.
#
# Every table row (one per area) takes the table's *_DEFAULT entry as often as the row's
# standard size says, unless the table's override list names the area:
#   -DZELTU_BUILTIN_AP_IPV4="CN=192.0.2.10,192.0.2.11;EU=198.51.100.7"
# gives the CN row two entries and the EU row one (1 to 4 entries; an empty value empties the
# row). Areas: CN EU NA AS JP IN OC SA AF KR HKMC US RU OVS GLOB. The defaults point every area
# at loopback, so a fresh build talks to nothing else.

set(ZELTU_BUILTIN_AP_IPV4_DEFAULT "127.0.0.1" CACHE STRING
    "Built-in access-point IPv4 address for every area not overridden")
set(ZELTU_BUILTIN_AP_IPV4 "" CACHE STRING
    "Built-in access-point IPv4 addresses per area: AREA=addr[,addr...];...")
set(ZELTU_BUILTIN_AP_IPV6_DEFAULT "::1" CACHE STRING
    "Built-in access-point IPv6 address for every area not overridden")
set(ZELTU_BUILTIN_AP_IPV6 "" CACHE STRING
    "Built-in access-point IPv6 addresses per area: AREA=addr[,addr...];...")
set(ZELTU_BUILTIN_AP_DOMAIN_DEFAULT "localhost" CACHE STRING
    "Built-in access-point host name for every area not overridden")
set(ZELTU_BUILTIN_AP_DOMAIN "" CACHE STRING
    "Built-in access-point host names per area: AREA=name[,name...];...")
set(ZELTU_BUILTIN_AP_IPV6_DOMAIN_DEFAULT "localhost" CACHE STRING
    "Built-in IPv6 access-point host name for every area not overridden")
set(ZELTU_BUILTIN_AP_IPV6_DOMAIN "" CACHE STRING
    "Built-in IPv6 access-point host names per area: AREA=name[,name...];...")
set(ZELTU_BUILTIN_REPORT_EDGE_DOMAIN_DEFAULT "localhost" CACHE STRING
    "Built-in report-edge host name for every area not overridden")
set(ZELTU_BUILTIN_REPORT_EDGE_DOMAIN "" CACHE STRING
    "Built-in report-edge host names per area: AREA=name[,name...];...")
set(ZELTU_BUILTIN_EDGE_DOMAIN_SUFFIX ".rtc.localhost" CACHE STRING
    "Suffix that turns an edge-server IP into a host name in domain-limit mode (14 characters)")

string(LENGTH "${ZELTU_BUILTIN_EDGE_DOMAIN_SUFFIX}" _zeltu_suffix_len)
if(NOT _zeltu_suffix_len EQUAL 14)
  message(FATAL_ERROR "ZELTU_BUILTIN_EDGE_DOMAIN_SUFFIX must be 14 characters long")
endif()
if(NOT ZELTU_BUILTIN_EDGE_DOMAIN_SUFFIX MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "ZELTU_BUILTIN_EDGE_DOMAIN_SUFFIX: only letters, digits, '.' and '-'")
endif()

# out: C initialisers of the rows; areas and counts in table order.
function(_zeltu_builtin_rows out overrides default areas counts)
  foreach(item IN LISTS overrides)
    if(NOT item MATCHES "^([A-Z]+)=(.*)$")
      message(FATAL_ERROR "built-in servers: '${item}' is not AREA=entry[,entry...]")
    endif()
    if(NOT CMAKE_MATCH_1 IN_LIST areas)
      message(FATAL_ERROR "built-in servers: unknown area '${CMAKE_MATCH_1}'")
    endif()
    set(_ovr_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    set(_has_${CMAKE_MATCH_1} TRUE)
  endforeach()
  set(text "")
  list(LENGTH areas n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    list(GET areas ${i} area)
    list(GET counts ${i} cnt)
    set(entries "")
    if(_has_${area})
      string(REPLACE "," ";" entries "${_ovr_${area}}")
    elseif(cnt GREATER 0)
      foreach(k RANGE 1 ${cnt})
        list(APPEND entries "${default}")
      endforeach()
    endif()
    list(LENGTH entries m)
    if(m GREATER 4)
      message(FATAL_ERROR "built-in servers: area ${area} has more than 4 entries")
    endif()
    set(quoted "")
    foreach(e IN LISTS entries)
      if(NOT e MATCHES "^[A-Za-z0-9.:_-]+$")
        message(FATAL_ERROR "built-in servers: '${e}' is not an address or host name")
      endif()
      list(APPEND quoted "\"${e}\"")
    endforeach()
    if(m EQUAL 0)
      set(quoted "0")
    endif()
    string(REPLACE ";" ", " quoted "${quoted}")
    string(APPEND text "  {AREA_CODE_${area}, ${m}, {${quoted}}}, \\\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(_zeltu_areas CN EU NA AS JP IN OC SA AF KR HKMC US RU OVS GLOB)
set(_zeltu_report_areas CN NA EU AS JP IN OC SA AF KR HKMC US RU OVS GLOB)
_zeltu_builtin_rows(ZELTU_BUILTIN_AP_IPV4_ROWS "${ZELTU_BUILTIN_AP_IPV4}"
  "${ZELTU_BUILTIN_AP_IPV4_DEFAULT}" "${_zeltu_areas}" "4;2;2;2;2;2;0;0;0;2;2;2;2;3;0")
_zeltu_builtin_rows(ZELTU_BUILTIN_AP_IPV6_ROWS "${ZELTU_BUILTIN_AP_IPV6}"
  "${ZELTU_BUILTIN_AP_IPV6_DEFAULT}" "${_zeltu_areas}" "2;2;2;2;2;2;0;0;0;2;2;2;0;3;0")
_zeltu_builtin_rows(ZELTU_BUILTIN_AP_DOMAIN_ROWS "${ZELTU_BUILTIN_AP_DOMAIN}"
  "${ZELTU_BUILTIN_AP_DOMAIN_DEFAULT}" "${_zeltu_areas}" "1;4;4;4;3;3;2;2;2;3;3;3;1;2;4")
_zeltu_builtin_rows(ZELTU_BUILTIN_AP_IPV6_DOMAIN_ROWS "${ZELTU_BUILTIN_AP_IPV6_DOMAIN}"
  "${ZELTU_BUILTIN_AP_IPV6_DOMAIN_DEFAULT}" "${_zeltu_areas}" "1;1;2;1;1;1;1;1;1;1;1;1;0;1;1")
_zeltu_builtin_rows(ZELTU_BUILTIN_REPORT_EDGE_DOMAIN_ROWS "${ZELTU_BUILTIN_REPORT_EDGE_DOMAIN}"
  "${ZELTU_BUILTIN_REPORT_EDGE_DOMAIN_DEFAULT}" "${_zeltu_report_areas}"
  "1;2;2;2;2;2;2;2;2;2;2;2;2;2;1")
