// The reliable-UDP transport kind: one reliable-UDP client, and with slicing a stream buffer
// that cuts the received byte stream back into envelopes.
#include "trans_bex.h"

#include <string.h>

#include "net_bex.h"
#include "rtc_log.h"
#include "trans_stream_buffer.h"

namespace {

// Ties one bex client to one transport. Calls go down through m_client to net_bex, and the
// client's callbacks come back through m_context to the owner's m_cb. Received bytes are passed up
// as they come, or with slicing go through m_stream_buf, which calls on_packet for each whole
// envelope. That buffer is emptied on connect, on a failed connection and on disconnect, so half
// an envelope never runs into the next session. Create must succeed first; without a client the
// connect, send and setter calls return -1.
bex_client_t *bex_of(rtc_transport_t *t) { return reinterpret_cast<bex_client_t *>(t->m_client); }
rtc_transport_t *owner_of(bex_client_t *c) { return static_cast<rtc_transport_t *>(c->m_context); }

// An envelope may be pieced together from several reads, so it is reported with the transport's
// own destination address rather than that of a read.
void on_packet(rtc_transport_t *t, void *data, size_t len, const kosu_sk_addr_t *) {
  if (t->m_cb.on_data) t->m_cb.on_data(t, data, len, &t->m_dstaddr);
}

void on_data(bex_client_t *c, void *data, size_t len, const kosu_sk_addr_t *addr) {
  rtc_transport_t *t = owner_of(c);
  if (!t->m_stream_buf) {
    if (t->m_cb.on_data) t->m_cb.on_data(t, data, len, addr);
    return;
  }
  // A valid 1000-byte envelope arriving as 600 and 400 bytes is cached by the first call and
  // delivered by the second. If the owner destroys the transport during delivery, the receive
  // returns 0, so the log line below doesn't touch t.
  if (trans_stream_buffer_receive(t->m_stream_buf, data, len) < 0)
    RTC_LOGE(LM_BEX, "[%s] Stream buffer receive failed\n", t->m_name);
}

void on_event(bex_client_t *c, int event) {
  rtc_transport_t *t = owner_of(c);
  RTC_LOGE(LM_BEX, "[%s] on_event %d\n", t->m_name, event);
  // Any event counts as an error, whatever its number. The status is set before the callback, so a
  // reconnect started there isn't overwritten.
  t->m_status = TRANS_INIT;
  if (t->m_cb.on_error) t->m_cb.on_error(t, kBexError);
}

void on_connect(bex_client_t *c, int connected) {
  rtc_transport_t *t = owner_of(c);
  RTC_LOGN(LM_BEX, "[%s] on_connect %d\n", t->m_name, connected);
  t->m_status = connected ? TRANS_CONNECTED : TRANS_INIT;
  // Done before the owner is told, as it may connect again from its callback. Without slicing the
  // buffer is null, which reset accepts.
  if (!connected) trans_stream_buffer_reset(t->m_stream_buf);
  if (t->m_cb.on_connect) t->m_cb.on_connect(t, connected);
}

void on_network_changed(bex_client_t *c, int64_t bw, float loss, int rtt) {
  rtc_transport_t *t = owner_of(c);
  if (t->m_cb.on_network_changed) t->m_cb.on_network_changed(t, bw, loss, rtt);
}

// All three public connects end here; null data with length 0 means no early data. A return of 0
// says only that net_bex took the request: on_connect is what sets TRANS_CONNECTED.
int connect_with(rtc_transport_t *t, const kosu_sk_addr_t *addr, uint8_t *data, size_t len) {
  if (!t->m_client) {
    RTC_LOGE(LM_BEX, "[%s] Check bex_client error\n", t->m_name);
    return -1;
  }
  // Set before the call into net_bex, so that a callback made from inside it has the last word.
  t->m_status = TRANS_CONNECTING;
  // A new session starts a new stream; bytes of the old one must not prefix it.
  trans_stream_buffer_reset(t->m_stream_buf);
  if (net_bex_connect_with_early_data(bex_of(t), addr, data, len) != 0) {
    RTC_LOGE(LM_BEX, "[%s] net_bex_connect failed\n", t->m_name);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int trans_bex_create(rtc_transport_t *transport, const transport_config_t *config) {
  if (!transport || !config) {
    RTC_LOGE(LM_BEX, "Check param error\n");
    return -1;
  }
  transport->m_type = kBex;
  transport->m_is_handle_slice = config->is_handle_slice;
  if (config->is_handle_slice) {
    // The cap is 36864 bytes: an envelope of that length passes, while a length field of 36865 is
    // a framing error.
    stream_buffer_cb_t cb = {on_packet};
    transport->m_stream_buf =
        trans_stream_buffer_create(transport, TRANS_STREAM_BUFFER_BEX_MAX, cb);
    if (!transport->m_stream_buf) return -1;
  }
  bex_client_cfg_t cfg;
  // Zeroing leaves each is_set flag false, so only the options set below are marked as chosen.
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = transport->m_name;
  cfg.context = transport;
  cfg.bex_cb = {on_data, on_event, on_connect, on_network_changed};
  cfg.sf_type = (stream_factory_type_e)config->sf_type;
  cfg.remote_addr = transport->m_dstaddr;
  cfg.bex_cfg.handshake_protection_rate.is_set = true;
  cfg.bex_cfg.handshake_protection_rate.value = 1;
  if (config->is_encrypt) {
    cfg.bex_cfg.crypto_config_is_set = true;
    cfg.bex_cfg.crypto_config.authenticated_encryption_algorithm.is_set = true;
    cfg.bex_cfg.crypto_config.authenticated_encryption_algorithm.value = BEX_TAG_AESG;
    cfg.bex_cfg.crypto_config.key_exchange_algorithm.is_set = true;
    cfg.bex_cfg.crypto_config.key_exchange_algorithm.value = BEX_TAG_P256;
  }
  bex_client_t *c = net_bex_create(&cfg);
  if (!c) {
    RTC_LOGE(LM_BEX, "[%s] Create bex client failed\n", transport->m_name);
    // Undoes the one thing built so far, and clears the pointer so that a later destroy can't free
    // it twice.
    trans_stream_buffer_destroy(transport->m_stream_buf);
    transport->m_stream_buf = nullptr;
    return -1;
  }
  // bex_of casts this pointer straight back to the client, which works only while base is its
  // first member.
  transport->m_client = &c->base;
  transport->m_status = transport->m_dstaddr.sa.sa_family != 0 ? TRANS_CONNECTING : TRANS_INIT;
  return 0;
}

int trans_bex_connect(rtc_transport_t *transport) {
  return connect_with(transport, &transport->m_dstaddr, nullptr, 0);
}

// The address serves this connect and isn't stored in m_dstaddr.
int trans_bex_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr) {
  return connect_with(transport, addr, nullptr, 0);
}

int trans_bex_connect_with_early_data(rtc_transport_t *transport, const kosu_sk_addr_t *addr,
                                      uint8_t *data, size_t len) {
  return connect_with(transport, addr, data, len);
}

void trans_bex_disconnect(rtc_transport_t *transport) {
  trans_stream_buffer_reset(transport->m_stream_buf);
  if (transport->m_client) net_bex_disconnect(bex_of(transport));
}

// The address is ignored: the client sends on its own connection.
ssize_t trans_bex_send_data(rtc_transport_t *transport, const kosu_sk_addr_t *, const uint8_t *data,
                            uint32_t len, int stream_type) {
  if (!transport->m_client) return -1;
  return net_bex_send_data(bex_of(transport), data, len, stream_type);
}

void trans_bex_destroy(rtc_transport_t *transport) {
  trans_stream_buffer_destroy(transport->m_stream_buf);
  transport->m_stream_buf = nullptr;
  if (transport->m_client) net_bex_destroy(bex_of(transport));
  // With both pointers null, a second destroy does nothing and later sends return -1.
  transport->m_client = nullptr;
}

int trans_bex_set_meta_data(rtc_transport_t *transport, kosu_dynamic_array_t *meta) {
  if (!transport->m_client) return -1;
  return net_bex_set_meta_data(bex_of(transport), meta);
}

int trans_bex_set_bitrate(rtc_transport_t *transport, int64_t start_bps, int64_t min_bps,
                          int64_t max_bps) {
  if (!transport->m_client) return -1;
  net_bex_set_bitrate(bex_of(transport), start_bps, min_bps, max_bps);
  // The 0 means only that there was a client to give the rates to.
  return 0;
}

}  // extern "C"
