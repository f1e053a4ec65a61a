// The TCP transport kind: one TCP client, and with slicing a stream buffer that cuts
// the byte stream back into envelopes.
#include "trans_tcp.h"

#include "rtc_log.h"
#include "rtc_priv_cfg.h"
#include "trans_stream_buffer.h"

namespace {

tcp_client_t *tcp_of(rtc_transport_t *t) { return reinterpret_cast<tcp_client_t *>(t->m_client); }

rtc_transport_t *owner_of(tcp_client_t *client) {
  return static_cast<rtc_transport_t *>(client->m_context);
}

// A stream that has lost its framing cannot be read on; drop the connection and start
// a fresh one, so the link neither delivers garbage nor looks connected while jammed.
// The owner hears it last, so it may even destroy the transport from that callback.
void reconnect_after_framing_error(rtc_transport_t *t) {
  tcp_client_t *client = tcp_of(t);
  RTC_LOGE(LM_TRANS, "[%s] stream framing lost with %s, reconnecting\n", t->m_name,
           client->base.m_dst_str);
  net_tcp_close(client);
  if (trans_tcp_connect(t) < 0) t->m_status = TRANS_INIT;
  if (t->m_cb.on_connect) t->m_cb.on_connect(t, 0);
}

}  // namespace

extern "C" {

int trans_tcp_create(rtc_transport_t *transport, const transport_config_t *config) {
  transport->m_type = kTcp;
  if (config->is_handle_slice) {
    stream_buffer_cb_t cb = {trans_tcp_on_packet};
    transport->m_stream_buf = trans_stream_buffer_create(transport, config->stream_cap, cb);
    if (!transport->m_stream_buf) {
      RTC_LOGE(LM_TRANS, "[%s] Create stream buffer failed\n", transport->m_name);
      return -1;
    }
  }
  rtc_global_priv_cfg_t *priv = rtc_global_priv_cfg_get();
  if (config->is_encrypt && !(priv && priv->tls_enable))
    RTC_LOGE(LM_TRANS, "disable t.l.s by priv!!!\n");

  tcp_config_t cfg = {};
  cfg.callback.on_data = trans_tcp_on_tcp_data;
  cfg.callback.on_event = trans_tcp_on_event;
  cfg.callback.on_connect = trans_tcp_on_tcp_connect;
  cfg.context = transport;
  cfg.dstaddr = transport->m_dstaddr;
  cfg.keep_alive = config->is_keep_alive;
  cfg.timeout = config->conn_timeout;
  tcp_client_t *client = net_tcp_create(&cfg);
  if (!client) {
    RTC_LOGE(LM_TRANS, "[%s] trans_tcp create failed.\n", transport->m_name);
    trans_tcp_destroy(transport);
    return -1;
  }
  transport->m_client = &client->base;
  // Connecting only when a connect is really under way: a transport stuck in
  // TRANS_CONNECTING would ignore every later connect.
  transport->m_status = client->m_status == TCP_CLIENT_CONNECTING ? TRANS_CONNECTING : TRANS_INIT;
  return 0;
}

int trans_tcp_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr) {
  if (!transport->m_client) return -1;
  transport->m_status = TRANS_CONNECTING;
  // A new connection starts a new stream; bytes of the old one must not prefix it.
  trans_stream_buffer_reset(transport->m_stream_buf);
  if (net_tcp_connect_addr(tcp_of(transport), addr) < 0) {
    RTC_LOGE(LM_TRANS, "[%s] tcp connect failed\n", transport->m_name);
    return -1;
  }
  return 0;
}

int trans_tcp_connect(rtc_transport_t *transport) {
  return trans_tcp_connect_addr(transport, &transport->m_dstaddr);
}

void trans_tcp_disconnect(rtc_transport_t *transport) {
  trans_stream_buffer_reset(transport->m_stream_buf);
  if (transport->m_client) net_tcp_disconnect(tcp_of(transport));
}

ssize_t trans_tcp_send_data(rtc_transport_t *transport, const uint8_t *data, uint32_t len) {
  if (!transport->m_client) return -1;
  return net_tcp_send_data(tcp_of(transport), data, len);
}

void trans_tcp_destroy(rtc_transport_t *transport) {
  trans_stream_buffer_destroy(transport->m_stream_buf);
  transport->m_stream_buf = nullptr;
  if (transport->m_client) net_tcp_destroy(tcp_of(transport));
  transport->m_client = nullptr;
}

void trans_tcp_on_tcp_connect(tcp_client_t *client, int connected) {
  rtc_transport_t *t = owner_of(client);
  RTC_LOGI(LM_TRANS, "[%s] tcp on connect %d with %s\n", t->m_name, connected,
           client->base.m_dst_str);
  t->m_status = connected ? TRANS_CONNECTED : TRANS_INIT;
  if (!connected) trans_stream_buffer_reset(t->m_stream_buf);
  if (t->m_cb.on_connect) t->m_cb.on_connect(t, connected);
}

void trans_tcp_on_tcp_data(tcp_client_t *client, void *data, size_t len,
                           const kosu_sk_addr_t *addr) {
  rtc_transport_t *t = owner_of(client);
  if (!t->m_stream_buf) {
    if (t->m_cb.on_data) t->m_cb.on_data(t, data, len, addr);
    return;
  }
  int r = trans_stream_buffer_receive(t->m_stream_buf, data, len);
  if (r < 0) {
    RTC_LOGE(LM_TRANS, "[%s] Stream buffer receive failed\n", t->m_name);
    if (r == TSB_FRAMING_ERROR) reconnect_after_framing_error(t);
  }
}

void trans_tcp_on_event(tcp_client_t *client, int event) {
  rtc_transport_t *t = owner_of(client);
  RTC_LOGC(LM_TRANS, "[%s] tcp on event %d\n", t->m_name, event);
  t->m_status = TRANS_INIT;
  trans_stream_buffer_reset(t->m_stream_buf);
  if (t->m_cb.on_error) t->m_cb.on_error(t, kSocketError);
}

void trans_tcp_on_packet(rtc_transport_t *transport, void *data, size_t len,
                         const kosu_sk_addr_t *addr) {
  (void)addr;
  RTC_LOGD(LM_TRANS, "[%s] tcp on packet %zu\n", transport->m_name, len);
  if (transport->m_cb.on_data) transport->m_cb.on_data(transport, data, len, &transport->m_dstaddr);
}

}  // extern "C"
