// A stand-in host for the parameter handlers: records what they ask of it.
#pragma once

#include <map>
#include <vector>

#include "rtc_params.h"

namespace rtc_test {

struct FakeHost {
  network_ip_type_e ip_type = IP_TYPE_IPV4;
  kosu_def_rt_t def_rt{};
  std::map<connection_id_t, rtc_channel_priv_cfg_t> channels;
  // Calls seen.
  std::vector<connection_id_t> lookups;
  int local_ap_calls = 0;
  std::vector<const kosu_def_rt_t *> net_changed;
  std::vector<void *> net_changed_host;
  std::vector<void *> local_ap_host;

  void *handle() { return this; }
  void Reset() { *this = FakeHost(); }
};

FakeHost &fake_host();
// The handlers' table, answered by fake_host().
extern const rtc_param_host_ops_t kFakeHostOps;
// Makes fake_host() the current host (as the service does while it runs), or none.
void fake_host_set_current(bool exists);

}  // namespace rtc_test
