// The endpoint's UDP socket: datagrams in to the owner's callback, out to the peer.
#include "bex_network.h"

#include "kosu_mm.h"
#include "rtc_log.h"

// Wraps one socket of the I/O table in a handle that serves as the table's callback context, so
// each datagram comes back through on_datagram to the registered owner. The local address is
// passed on as null because the table reports the sender alone. A new handle has empty callback
// slots: datagrams that arrive before network_register_event_callback are logged and dropped.
static void on_datagram(void *ctx, const kosu_sk_addr_t *from, const uint8_t *data, size_t len) {
  network_handle_t *h = (network_handle_t *)ctx;
  if (!h) return;
  RTC_LOGD(LM_BEX, "On data(%zu) from %s\n", len, h->io->addr_text(from));
  if (h->callback_.on_packet_received)
    h->callback_.on_packet_received(h->context, h, nullptr, from, data, len);
}

network_handle_t *network_create(const network_cfg_t *cfg) {
  if (!cfg || !cfg->io) {
    RTC_LOGE(LM_BEX, "invalid args\n");
    return nullptr;
  }
  network_handle_t *h = (network_handle_t *)kosu_calloc(1, sizeof(*h));
  h->context = cfg->ctx;
  h->io = cfg->io;
  h->remote_addr_ = cfg->remote_addr;
  h->sock = h->io->open(&cfg->remote_addr, on_datagram, h);
  if (!h->sock) {
    RTC_LOGE(LM_BEX, "udp_create failed.\n");
    kosu_free(h);
    return nullptr;
  }
  return h;
}

void network_register_event_callback(network_handle_t *handle,
                                     const network_event_callback_t *callback) {
  // The slots are copied, so the caller's struct may be a local that goes away afterwards.
  if (handle && callback) handle->callback_ = *callback;
}

int32_t network_send_buffer(network_handle_t *handle, const kosu_sk_addr_t *remote,
                            const void *data, size_t len) {
  if (!handle || !remote || !data || !handle->sock) return -1;
  return handle->io->send(handle->sock, remote, data, len);
}

void network_destroy(network_handle_t *handle) {
  if (!handle) return;
  // Closing comes first: the socket holds this handle as its callback context.
  handle->io->close(handle->sock);
  kosu_free(handle);
}
