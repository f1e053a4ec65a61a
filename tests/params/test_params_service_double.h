// A stand-in service for the parameter handlers: records what they ask of it.
#pragma once

#include <map>
#include <vector>

#include "rtc_service.h"
#include "rtc_service_sock.h"

namespace rtc_test {

struct FakeService {
  bool exists = false;  // service_current() returns it
  network_ip_type_e ip_type = IP_TYPE_IPV4;
  kosu_def_rt_t def_rt{};
  std::map<connection_id_t, rtc_channel_priv_cfg_t> channels;
  // Calls seen.
  std::vector<connection_id_t> lookups;
  int local_ap_calls = 0;
  std::vector<const kosu_def_rt_t *> net_changed;
  std::vector<rtc_service_t *> net_changed_service;
  std::vector<rtc_service_t *> local_ap_service;

  rtc_service_t *handle() { return reinterpret_cast<rtc_service_t *>(this); }
  void Reset() { *this = FakeService(); }
};

FakeService &fake_service();

}  // namespace rtc_test
