// The transport object: creation and teardown, connection status, the envelope of
// typed messages built in the transport's own send buffer, and dispatch to its kind.
#include "transport.h"

#include <errno.h>
#include <string.h>

#include "kosu_mm.h"
#include "netc.h"
#include "rtc_log.h"
#include "trans_bex.h"
#include "trans_stream_buffer.h"
#include "trans_tcp.h"
#include "trans_udp.h"
#include "transport_mgr.h"

namespace {

// Creates transports, routes their calls to the UDP, TCP or Bex kind by m_type, and marshals typed
// messages. Creation allocates one send buffer and a psb without storage, lets the kind open its
// socket client, then hands the transport to the manager's list. A connect records the destination
// and time before the kind starts, and a failed start puts the status back to TRANS_INIT. Typed
// messages are built in m_data_buf and leave through transport_send_data. Buffer, psb and status
// are shared by these calls without a lock, so calls on one transport must not overlap.
const char *tname(const rtc_transport_t *t) { return t && t->m_name ? t->m_name : ""; }

bool ip_family(const kosu_sk_addr_t *addr) {
  return addr->sa.sa_family == AF_INET || addr->sa.sa_family == AF_INET6;
}

// Brings the requested size into the allowed range: 0 or 500 becomes 1472, 9000 stays, 40000
// becomes 33792.
uint32_t clamp_buf_size(uint32_t wanted) {
  if (wanted < TRANSPORT_BUF_MIN) return TRANSPORT_BUF_MIN;
  if (wanted > TRANSPORT_BUF_MAX) return TRANSPORT_BUF_MAX;
  return wanted;
}

// with_kind: the kind's create ran (its destroy copes with parts it did not make).
void free_parts(rtc_transport_t *t, bool with_kind) {
  // A zeroed transport already reads as kUdp, which is 0, so m_type alone cannot tell whether a
  // kind was ever tried. The kind goes first, while the name and buffers it may still refer to
  // exist.
  if (with_kind) switch (t->m_type) {
      case kUdp:
        trans_udp_destroy(t);
        break;
      case kTcp:
        trans_tcp_destroy(t);
        break;
      case kBex:
        trans_bex_destroy(t);
        break;
      default:
        break;
    }
  if (t->m_data_psb) kosu_free_psb_list(t->m_data_psb);
  kosu_free(t->m_data_buf);
  kosu_free(t->m_name);
  kosu_free(t);
}

}  // namespace

extern "C" {

// Returns a listed transport, or null after releasing whatever was built. The name is duplicated
// and the other settings are copied into the transport, while context stays the caller's pointer
// and is not freed here.
rtc_transport_t *transport_create(transport_config_t *config) {
  RTC_CHECK(config, nullptr);
  const char *name = config->name ? config->name : "";
  rtc_transport_t *t = static_cast<rtc_transport_t *>(kosu_calloc(1, sizeof(rtc_transport_t)));
  if (!t) {
    RTC_LOGE(LM_TRANS, "[%s] malloc failed, errno=%d\n", name, errno);
    RTC_LOGE(LM_TRANS, "[%s] Create type:%u(0) failed.\n", name, config->sock_type);
    return nullptr;
  }
  INIT_LIST_HEAD(&t->node);
  t->m_name = kosu_strdup(name);
  t->m_context = config->context;
  t->m_cb = config->callback;
  t->m_dstaddr = config->dst_addr;
  t->m_res_header_size = config->res_header_size;
  // With max_packet_size 0 the buffer is 1472 bytes, so a reserved header of 1472 is refused below
  // and one of 1471 passes.
  t->m_data_buf_len = clamp_buf_size(config->max_packet_size);
  t->is_encrypt = config->is_encrypt;
  t->m_is_handle_slice = config->is_handle_slice;
  t->m_is_direct = true;
  // Both are declared ahead of the first goto because C++ rejects a jump past an initialisation.
  // The -1 also makes an unsupported socket type, which sets nothing in the switch, end in the
  // failure path.
  int kind_ok = -1;
  bool kind_tried = false;

  // Reserved bytes that fill the buffer would leave no room for any envelope.
  if (t->m_res_header_size >= t->m_data_buf_len) {
    RTC_LOGE(LM_TRANS, "[%s] reserved header %u does not fit buffer %u\n", name,
             t->m_res_header_size, t->m_data_buf_len);
    goto fail;
  }
  t->m_data_buf = static_cast<uint8_t *>(kosu_malloc(t->m_data_buf_len));
  if (!t->m_data_buf) {
    RTC_LOGE(LM_TRANS, "[%s] Create buf failed %u.\n", name, t->m_data_buf_len);
    goto fail;
  }
  // The psb owns no bytes; each typed send attaches it to m_data_buf before marshalling.
  t->m_data_psb = kosu_alloc_user_psb(nullptr, 0);
  if (!t->m_data_psb) {
    RTC_LOGE(LM_TRANS, "[%s] Create psb failed.\n", name);
    goto fail;
  }

  // Tells the cleanup that a kind's create was entered, even if it fails halfway, so that the
  // matching destroy runs.
  kind_tried = config->sock_type == kSockBex || config->sock_type == kSockTcp ||
               config->sock_type == kSockUdp;
  switch (config->sock_type) {
    case kSockBex:
      kind_ok = trans_bex_create(t, config);
      break;
    case kSockTcp:
      kind_ok = trans_tcp_create(t, config);
      break;
    case kSockUdp:
      kind_ok = trans_udp_create(t, config);
      break;
    default:
      RTC_LOGE(LM_TRANS, "No support sock type %d\n", config->sock_type);
      break;
  }
  if (kind_ok < 0) goto fail;

  // Listed only once the kind has succeeded, so the manager's network handling never meets a
  // half-built transport.
  transport_mgr_add(t);
  RTC_LOGI(LM_TRANS, "[%s] Create type:%u(%d) success.\n", name, config->sock_type, t->m_type);
  return t;

fail:
  RTC_LOGE(LM_TRANS, "[%s] Create type:%u(0) failed.\n", name, config->sock_type);
  free_parts(t, kind_tried);
  return nullptr;
}

// Unlinks before freeing, since the list node is part of the transport's own memory. The kind's
// destroy can run unconditionally, because transport_create returns only transports whose kind was
// created.
void transport_destroy(rtc_transport_t *transport) {
  if (!transport) return;
  transport_mgr_remove(transport);
  free_parts(transport, true);
}

int transport_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr) {
  if (!transport || !addr) return -1;
  if (!ip_family(addr)) {
    RTC_LOGE(LM_TRANS, "[%s] invalid sa_family=%d\n", tname(transport), addr->sa.sa_family);
    return -1;
  }
  // A connect under way wins: the call reports 0, but a different addr is neither stored nor
  // tried. To change the destination at this point, disconnect first, which moves the status off
  // TRANS_CONNECTING.
  if (transport->m_status == TRANS_CONNECTING) {
    RTC_LOGD(LM_TRANS, "[%s] now have in connecting...\n", tname(transport));
    return 0;
  }
  // Callers may pass the transport's own m_dstaddr, which needs no copy. From here the kind gets
  // the stored address, not the caller's.
  if (addr != &transport->m_dstaddr) transport->m_dstaddr = *addr;
  RTC_LOGI(LM_TRANS, "[%s] connect %s\n", tname(transport), netc_get_addr_info(addr));
  // Stamped before the attempt, so a failed start also counts as the last connect.
  transport->m_last_conn = kosu_time_ms();
  int r;
  switch (transport->m_type) {
    case kUdp:
      r = trans_udp_connect_addr(transport, &transport->m_dstaddr);
      break;
    case kTcp:
      r = trans_tcp_connect_addr(transport, &transport->m_dstaddr);
      break;
    case kBex:
      r = trans_bex_connect_addr(transport, &transport->m_dstaddr);
      break;
    default:
      RTC_LOGE(LM_TRANS, "Unknown trans type %d\n", transport->m_type);
      return -1;
  }
  // The TCP kind sets TRANS_CONNECTING before it calls the socket client. Left that way after a
  // failure, the status would make every later connect return 0 without doing anything.
  if (r < 0) {
    transport->m_status = TRANS_INIT;
    return -1;
  }
  return 0;
}

// Connects to the stored destination, which is the one from the configuration or from the last
// connect that gave an address. It fails when none has been set, which shows as family 0.
int transport_connect(rtc_transport_t *transport) {
  if (!transport) return -1;
  RTC_LOGI(LM_TRANS, "[%s] To connect %s\n", tname(transport),
           netc_get_addr_info(&transport->m_dstaddr));
  if (transport->m_status == TRANS_CONNECTING) {
    RTC_LOGD(LM_TRANS, "[%s] now have in connecting...\n", tname(transport));
    return 0;
  }
  if (transport->m_dstaddr.sa.sa_family == 0) {
    RTC_LOGE(LM_TRANS, "[%s] invalid addr\n", tname(transport));
    return -1;
  }
  transport->m_last_conn = kosu_time_ms();
  int r;
  switch (transport->m_type) {
    case kUdp:
      r = trans_udp_connect(transport);
      break;
    case kTcp:
      r = trans_tcp_connect(transport);
      break;
    case kBex:
      r = trans_bex_connect(transport);
      break;
    default:
      RTC_LOGE(LM_TRANS, "[%s] trans type is not support\n", tname(transport));
      return -1;
  }
  if (r < 0) {
    transport->m_status = TRANS_INIT;
    return -1;
  }
  return 0;
}

int transport_connect_with_early_data(rtc_transport_t *transport, const kosu_sk_addr_t *addr,
                                      uint8_t *data, size_t len) {
  if (!transport || !addr) return -1;
  // Checked before m_dstaddr is written, so a refused call leaves the destination as it was.
  if (transport->m_type != kBex) {
    RTC_LOGE(LM_TRANS, "Not support early data\n");
    return -1;
  }
  if (addr != &transport->m_dstaddr) transport->m_dstaddr = *addr;
  RTC_LOGI(LM_TRANS, "[%s] connect %s\n", tname(transport), netc_get_addr_info(addr));
  transport->m_last_conn = kosu_time_ms();
  if (trans_bex_connect_with_early_data(transport, &transport->m_dstaddr, data, len) < 0) {
    transport->m_status = TRANS_INIT;
    return -1;
  }
  return 0;
}

// Repeating the call does nothing, but a transport still in TRANS_INIT is taken through the kind
// and marked too. The destination is kept, so transport_connect can be used later. The manager
// skips a transport in this state when the network comes back.
void transport_disconnect(rtc_transport_t *transport) {
  if (!transport || transport->m_status == TRANS_DISCONNECTED) return;
  // Set ahead of the kind's call, so code that runs from inside it already sees the transport as
  // disconnected and a nested disconnect returns at once.
  transport->m_status = TRANS_DISCONNECTED;
  RTC_LOGI(LM_TRANS, "[%s] disconnect with %s\n", tname(transport),
           netc_get_addr_info(&transport->m_dstaddr));
  switch (transport->m_type) {
    case kUdp:
      trans_udp_disconnect(transport);
      break;
    case kTcp:
      trans_tcp_disconnect(transport);
      break;
    case kBex:
      trans_bex_disconnect(transport);
      break;
    default:
      break;
  }
}

bool transport_is_connected(const rtc_transport_t *transport) {
  return transport && transport->m_status == TRANS_CONNECTED;
}

// The status plays no part: every transport that exists answers true.
bool transport_need_reconnect(const rtc_transport_t *transport) { return transport != nullptr; }

int transport_is_proxy(const rtc_transport_t *) { return 0; }

int transport_check_config(const transport_config_t *) { return 0; }

// Gives the socket client behind the address getters. The kinds above kBex are refused with a log
// line, and the result is also null when the kind has no client.
static const net_base_client_t *client_of(const rtc_transport_t *transport) {
  if (!transport) {
    RTC_LOGE(LM_TRANS, "transport null\n");
    return nullptr;
  }
  if (transport->m_type > kBex) {
    RTC_LOGE(LM_TRANS, "No support trans type %d\n", transport->m_type);
    return nullptr;
  }
  return transport->m_client;
}

// The check here keeps a null transport silent; the other three getters leave it to client_of,
// which logs it.
const char *transport_get_src_str(const rtc_transport_t *transport) {
  if (!transport) return nullptr;
  const net_base_client_t *c = client_of(transport);
  return c ? c->m_src_str : nullptr;
}

// The address lies inside the socket client, so the pointer must not be kept beyond the
// transport's destruction.
const kosu_sk_addr_t *transport_get_src_addr(const rtc_transport_t *transport) {
  const net_base_client_t *c = client_of(transport);
  return c ? &c->m_src_addr : nullptr;
}

const char *transport_get_dst_str(const rtc_transport_t *transport) {
  const net_base_client_t *c = client_of(transport);
  return c ? c->m_dst_str : nullptr;
}

const kosu_sk_addr_t *transport_get_dst_addr(const rtc_transport_t *transport) {
  const net_base_client_t *c = client_of(transport);
  return c ? &c->m_dst_addr : nullptr;
}

// Only TCP is held to TRANS_CONNECTED here, and it ignores the destination argument. The other
// kinds are called whatever the status.
ssize_t transport_send_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                            const uint8_t *data, uint32_t len, int stream_type) {
  if (!transport) return -1;
  RTC_LOGD(LM_TRANS, "[%s] send data %u\n", tname(transport), len);
  switch (transport->m_type) {
    case kUdp:
      return trans_udp_send_data(transport, to, data, len);
    case kTcp:
      if (transport->m_status != TRANS_CONNECTED) return -1;
      return trans_tcp_send_data(transport, data, len);
    case kBex:
      return trans_bex_send_data(transport, to, data, len, stream_type);
    default:
      RTC_LOGE(LM_TRANS, "Invalid transport type %d\n", transport->m_type);
      return -1;
  }
}

ssize_t transport_send_typed_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                                  uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
                                  const void *msg, int stream_type) {
  if (!transport) return -1;
  if (transport->m_status != TRANS_CONNECTED) {
    RTC_LOGE(LM_TRANS, "[%s] have not connected\n", tname(transport));
    return -1;
  }
  uint32_t res = transport->m_res_header_size;
  // The envelope is marshalled behind the reserved bytes. With 16 reserved in a 1472-byte buffer
  // the psb gets 1456 bytes from offset 16, and an envelope of 100 bytes is sent as 116 from the
  // start of the buffer.
  kosu_psb_attach_buf(transport->m_data_psb, transport->m_data_buf + res,
                      transport->m_data_buf_len - res);
  ssize_t len = netc_marshal_typed_data(transport->m_data_psb, server_type, uri, type, msg);
  if (len < 0 || static_cast<size_t>(len) >= transport->m_data_buf_len) {
    RTC_LOGE(LM_TRANS, "[%s] marshl failed, len=%d\n", tname(transport), static_cast<int>(len));
    return -1;
  }
  return transport_send_data(transport, to, transport->m_data_buf, res + static_cast<uint32_t>(len),
                             stream_type);
}

// Differs from transport_send_typed_data in having no status check of its own, so UDP can send
// before it counts as connected. A TCP transport is still refused by transport_send_data until it
// is connected.
ssize_t transport_send_desc_req(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                                const wev_data_desc_t *desc, const void *msg, int stream_type) {
  if (!transport || !desc) return -1;
  kosu_psb_attach_buf(transport->m_data_psb, transport->m_data_buf, transport->m_data_buf_len);
  ssize_t len =
      netc_marshal_typed_data(transport->m_data_psb, desc->server_type, desc->uri, desc->type, msg);
  // The sign is tested first, then the length: a result that fills the buffer completely counts as
  // a failure, so 1471 bytes in a 1472-byte buffer pass and 1472 do not.
  if (len < 0 || static_cast<size_t>(len) >= transport->m_data_buf_len) {
    RTC_LOGE(LM_TRANS, "[%s] marshal failed, len=%d\n", tname(transport), static_cast<int>(len));
    return -1;
  }
  return transport_send_data(transport, to, transport->m_data_buf, static_cast<uint32_t>(len),
                             stream_type);
}

int transport_set_meta_data(rtc_transport_t *transport, kosu_dynamic_array_t *meta) {
  if (!transport || !transport->m_client) return -1;
  if (transport->m_type != kBex) {
    RTC_LOGE(LM_TRANS, "Can't set for no bex transport!\n");
    return -1;
  }
  return trans_bex_set_meta_data(transport, meta);
}

// Returns nothing, so a refusal is visible only in the log for another kind, and not at all for a
// transport without a client.
void transport_set_bitrate(rtc_transport_t *transport, int64_t start_bps, int64_t min_bps,
                           int64_t max_bps) {
  if (!transport || !transport->m_client) return;
  if (transport->m_type != kBex) {
    RTC_LOGE(LM_TRANS, "Can't set for no bex transport!\n");
    return;
  }
  trans_bex_set_bitrate(transport, start_bps, min_bps, max_bps);
}

}  // extern "C"
