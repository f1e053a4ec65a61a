// Stand-ins until the reliable-UDP transport kind exists: every call logs and fails,
// so a reliable-UDP transport is never created and nothing pretends to send.
#include "rtc_log.h"
#include "transport/trans_bex.h"

namespace {

// Keeps callers of the trans_bex functions linking without a client behind them. No state is kept
// and no argument is used, except that create marks the transport's type. Where a value is
// returned it is -1, the same answer trans_bex.cc gives without a client, so callers need no
// special case.
void not_built(const char *what) {
  RTC_LOG(LM_BEX, RTC_LOG_ERROR, "reliable-UDP transport not built: %s\n", what);
}

}  // namespace

extern "C" {

int trans_bex_create(rtc_transport_t *transport, const transport_config_t *config) {
  (void)config;
  // Written before the failure is returned, so transport must not be null even here.
  transport->m_type = kBex;
  not_built("create");
  return -1;
}

int trans_bex_connect(rtc_transport_t *transport) {
  (void)transport;
  not_built("connect");
  return -1;
}

// Logs the same text as trans_bex_connect, so the log can't tell the two apart.
int trans_bex_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr) {
  (void)transport;
  (void)addr;
  not_built("connect");
  return -1;
}

int trans_bex_connect_with_early_data(rtc_transport_t *transport, const kosu_sk_addr_t *addr,
                                      uint8_t *data, size_t len) {
  (void)transport;
  (void)addr;
  (void)data;
  (void)len;
  not_built("connect with early data");
  return -1;
}

void trans_bex_disconnect(rtc_transport_t *transport) {
  (void)transport;
  not_built("disconnect");
}

ssize_t trans_bex_send_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                            const uint8_t *data, uint32_t len, int stream_type) {
  (void)transport;
  (void)to;
  (void)data;
  (void)len;
  (void)stream_type;
  not_built("send");
  return -1;
}

// Silent, since create never leaves anything to free.
void trans_bex_destroy(rtc_transport_t *transport) { (void)transport; }

int trans_bex_set_meta_data(rtc_transport_t *transport, kosu_dynamic_array_t *meta) {
  (void)transport;
  (void)meta;
  not_built("meta data");
  return -1;
}

void trans_bex_set_bitrate(rtc_transport_t *transport, int64_t start_bps, int64_t min_bps,
                           int64_t max_bps) {
  (void)transport;
  (void)start_bps;
  (void)min_bps;
  (void)max_bps;
  not_built("bitrate");
}

}  // extern "C"
