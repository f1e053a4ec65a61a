// The service calls of the parameter handlers, answered by the test's fake service.
// Linked only into the parameter tests (a binary of their own): the real service is not.
#include "tests/params/test_params_service_double.h"

namespace rtc_test {

FakeService &fake_service() {
  static FakeService s;
  return s;
}

namespace {

FakeService *of(const rtc_service_t *service) {
  auto *f = reinterpret_cast<FakeService *>(const_cast<rtc_service_t *>(service));
  return f == &fake_service() ? f : nullptr;
}

// A channel handle is the address of its settings record.
rtc_channel_t *channel_handle(rtc_channel_priv_cfg_t *cfg) {
  return reinterpret_cast<rtc_channel_t *>(cfg);
}

}  // namespace
}  // namespace rtc_test

using rtc_test::fake_service;

rtc_service_t *service_current(void) {
  return fake_service().exists ? fake_service().handle() : nullptr;
}

rtc_channel_t *service_find_channel_by_conn_id(rtc_service_t *service, connection_id_t conn_id) {
  auto *f = rtc_test::of(service);
  if (!f) return nullptr;
  f->lookups.push_back(conn_id);
  auto it = f->channels.find(conn_id);
  return it == f->channels.end() ? nullptr : rtc_test::channel_handle(&it->second);
}

void service_set_local_ap_config(rtc_service_t *service) {
  fake_service().local_ap_calls++;
  fake_service().local_ap_service.push_back(service);
}

void service_on_network_changed(rtc_service_t *service, const kosu_def_rt_t *def_rt) {
  fake_service().net_changed_service.push_back(service);
  fake_service().net_changed.push_back(def_rt);
}

network_ip_type_e service_get_ip_type(const rtc_service_t *service) {
  auto *f = rtc_test::of(service);
  return f ? f->ip_type : IP_TYPE_NONE;
}

const kosu_def_rt_t *service_get_def_rt(const rtc_service_t *service) {
  auto *f = rtc_test::of(service);
  return f ? &f->def_rt : nullptr;
}

rtc_channel_priv_cfg_t *channel_get_priv_cfg(rtc_channel_t *ch) {
  return reinterpret_cast<rtc_channel_priv_cfg_t *>(ch);
}
