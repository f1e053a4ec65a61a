// The parameter handlers' host table, answered by the test's fake host.
#include "tests/params/test_params_host.h"

namespace rtc_test {

// Answers the handlers' questions from one static object and records their calls. The reading
// functions accept that object's handle alone and give null or IP_TYPE_NONE for another. The two
// notifications store the host they were given, for tests to compare. fake_host_set_current
// installs the table, with a null handle meaning no host.
FakeHost &fake_host() {
  static FakeHost s;
  return s;
}

namespace {

FakeHost *of(const void *host) {
  auto *f = static_cast<FakeHost *>(const_cast<void *>(host));
  return f == &fake_host() ? f : nullptr;
}

rtc_channel_priv_cfg_t *channel_cfg(void *host, connection_id_t conn_id) {
  FakeHost *f = of(host);
  if (!f) return nullptr;
  // Recorded before the search, so failed lookups are seen too.
  f->lookups.push_back(conn_id);
  auto it = f->channels.find(conn_id);
  return it == f->channels.end() ? nullptr : &it->second;
}

network_ip_type_e ip_type(const void *host) {
  FakeHost *f = of(host);
  return f ? f->ip_type : IP_TYPE_NONE;
}

const kosu_def_rt_t *def_rt(const void *host) {
  FakeHost *f = of(host);
  return f ? &f->def_rt : nullptr;
}

void network_changed(void *host, const kosu_def_rt_t *routes) {
  fake_host().net_changed_host.push_back(host);
  fake_host().net_changed.push_back(routes);
}

void local_ap_changed(void *host) {
  fake_host().local_ap_calls++;
  fake_host().local_ap_host.push_back(host);
}

}  // namespace

const rtc_param_host_ops_t kFakeHostOps = {channel_cfg, ip_type, def_rt, network_changed,
                                           local_ap_changed};

void fake_host_set_current(bool exists) {
  param_helper_set_host(&kFakeHostOps, exists ? fake_host().handle() : nullptr);
}

}  // namespace rtc_test
