// The UDP transport kind: one UDP client; its status follows the destination and the
// socket calls, not the socket's health.
#include "trans_udp.h"

#include "rtc_log.h"

namespace {

// Wraps a datagram socket client as a transport kind. Creating it opens the client with the
// transport as its context, and both callbacks use that context to get back from the client to the
// transport. Received bytes go straight to the owner's on_data with no stream buffer between.
// m_status is written directly by create, connect and the event callback, because UDP has no
// handshake to wait for.
udp_client_t *udp_of(rtc_transport_t *t) { return reinterpret_cast<udp_client_t *>(t->m_client); }

}  // namespace

extern "C" {

int trans_udp_create(rtc_transport_t *transport, const transport_config_t *config) {
  (void)config;
  // Set before anything can fail, so that the cleanup in transport_create picks the UDP destroy
  // even when no client was made.
  transport->m_type = kUdp;
  udp_config_t cfg = {};
  cfg.callback.on_data = trans_on_udp_data;
  cfg.callback.on_event = trans_on_udp_event;
  cfg.context = transport;
  cfg.dstaddr = transport->m_dstaddr;
  udp_client_t *client = net_udp_create(&cfg);
  if (!client) {
    RTC_LOGE(LM_TRANS, "udp_create failed.\n");
    return -1;
  }
  transport->m_client = &client->base;
  // Family 0 means no destination yet, so the transport waits in TRANS_INIT for a connect; any
  // other family counts as connected at once.
  transport->m_status = transport->m_dstaddr.sa.sa_family ? TRANS_CONNECTED : TRANS_INIT;
  return 0;
}

int trans_udp_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr) {
  if (!transport->m_client || net_udp_connect_addr(udp_of(transport), addr) < 0) {
    RTC_LOGE(LM_TRANS, "connect failed\n");
    return -1;
  }
  transport->m_status = TRANS_CONNECTED;
  return 0;
}

int trans_udp_connect(rtc_transport_t *transport) {
  return trans_udp_connect_addr(transport, &transport->m_dstaddr);
}

void trans_udp_disconnect(rtc_transport_t *transport) {
  if (transport->m_client) net_udp_disconnect(udp_of(transport));
}

// The destination must come with each call; m_dstaddr is not used as a fallback when it is null.
ssize_t trans_udp_send_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                            const uint8_t *data, uint32_t len) {
  if (!transport->m_client || !to) {
    RTC_LOGE(LM_TRANS, "[%s] udp send needs a destination\n", transport->m_name);
    return -1;
  }
  return net_udp_send_data(udp_of(transport), to, data, len);
}

void trans_udp_destroy(rtc_transport_t *transport) {
  if (transport->m_client) net_udp_destroy(udp_of(transport));
  transport->m_client = nullptr;
}

void trans_on_udp_data(udp_client_t *client, void *data, size_t len, const kosu_sk_addr_t *from) {
  rtc_transport_t *t = static_cast<rtc_transport_t *>(client->m_context);
  RTC_LOGD(LM_TRANS, "%s: on_udp_data %zu\n", t->m_name, len);
  if (t->m_cb.on_data) t->m_cb.on_data(t, data, len, from);
}

void trans_on_udp_event(udp_client_t *client, int event) {
  rtc_transport_t *t = static_cast<rtc_transport_t *>(client->m_context);
  RTC_LOGN(LM_TRANS, "[%s] on udp event %d\n", t->m_name, event);
  // Written before on_error, so a reconnect started inside that callback is not overwritten
  // afterwards.
  t->m_status = TRANS_INIT;
  if (t->m_cb.on_error) t->m_cb.on_error(t, kSocketError);
}

}  // extern "C"
