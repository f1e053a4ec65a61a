// The endpoint's UDP socket: datagrams in to the owner's callback, out to the peer.
#include "bex_network.h"

#include "kosu_mm.h"
#include "netc.h"
#include "rtc_log.h"

static void on_data(udp_client_t *client, void *data, size_t len, const kosu_sk_addr_t *from) {
  network_handle_t *h = (network_handle_t *)client->m_context;
  if (!h) return;
  RTC_LOGD(LM_BEX, "On data(%zu) from %s\n", len, netc_get_addr_info(from));
  if (h->callback_.on_packet_received)
    h->callback_.on_packet_received(h->context, h, nullptr, from, (const uint8_t *)data, len);
}

static void on_event(udp_client_t *, int event) { RTC_LOGW(LM_BEX, "On event %d\n", event); }

network_handle_t *network_create(const network_cfg_t *cfg) {
  if (!cfg) {
    RTC_LOGE(LM_BEX, "invalid args\n");
    return nullptr;
  }
  network_handle_t *h = (network_handle_t *)kosu_calloc(1, sizeof(*h));
  h->context = cfg->ctx;
  h->remote_addr_ = cfg->remote_addr;
  udp_config_t uc = {};
  uc.callback.on_data = on_data;
  uc.callback.on_event = on_event;
  uc.context = h;
  uc.dstaddr = cfg->remote_addr;
  h->udp_client = net_udp_create(&uc);
  if (!h->udp_client) {
    RTC_LOGE(LM_BEX, "udp_create failed.\n");
    kosu_free(h);
    return nullptr;
  }
  return h;
}

void network_register_event_callback(network_handle_t *handle,
                                     const network_event_callback_t *callback) {
  if (handle && callback) handle->callback_ = *callback;
}

int32_t network_send_buffer(network_handle_t *handle, const kosu_sk_addr_t *remote,
                            const void *data, size_t len) {
  if (!handle || !remote || !data || !handle->udp_client ||
      handle->udp_client->base.m_type != kSockUdp)
    return -1;
  return (int32_t)net_udp_send_data(handle->udp_client, remote, data, len);
}

void network_destroy(network_handle_t *handle) {
  if (!handle) return;
  net_udp_destroy(handle->udp_client);
  kosu_free(handle);
}
