// The reliable-UDP socket client over one session of the reliable UDP transport.
#include "net_bex.h"

#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "bex_network.h"
#include "kosu_mm.h"
#include "kosu_socket.h"
#include "net_udp.h"
#include "netc.h"
#include "rtc_log.h"

namespace {

// One endpoint's socket as the I/O table hands it to the transport.
struct bex_udp_sock {
  udp_client_t *udp; /* owned */
  bex_io_datagram_f on_datagram;
  void *ctx;
};

// The client's context is the bex_udp_sock that io_open put in its config. The transport's
// callback wants the sender before the bytes, the reverse of the order here.
void io_on_data(udp_client_t *client, void *data, size_t len, const kosu_sk_addr_t *from) {
  auto *s = static_cast<bex_udp_sock *>(client->m_context);
  if (s && s->on_datagram) s->on_datagram(s->ctx, from, static_cast<const uint8_t *>(data), len);
}

void io_on_event(udp_client_t *, int event) { RTC_LOGW(LM_BEX, "On event %d\n", event); }

// Returns the handle the transport passes back to io_send and io_close, or null with nothing left
// allocated.
void *io_open(const kosu_sk_addr_t *remote, bex_io_datagram_f on_datagram, void *ctx) {
  auto *s = static_cast<bex_udp_sock *>(kosu_calloc(1, sizeof(bex_udp_sock)));
  if (!s) return nullptr;
  // The callback and its context are filled in before the socket is created, so a datagram can't
  // find them unset.
  s->on_datagram = on_datagram;
  s->ctx = ctx;
  udp_config_t uc = {};
  uc.callback.on_data = io_on_data;
  uc.callback.on_event = io_on_event;
  uc.context = s;
  uc.dstaddr = *remote;
  s->udp = net_udp_create(&uc);
  if (!s->udp) {
    kosu_free(s);
    return nullptr;
  }
  return s;
}

int32_t io_send(void *sock, const kosu_sk_addr_t *remote, const void *data, size_t len) {
  auto *s = static_cast<bex_udp_sock *>(sock);
  if (!s || !s->udp || s->udp->base.m_type != kSockUdp) return -1;
  return (int32_t)net_udp_send_data(s->udp, remote, data, len);
}

// The UDP client goes first because its callbacks still carry s as their context; s is freed only
// after that.
void io_close(void *sock) {
  auto *s = static_cast<bex_udp_sock *>(sock);
  if (!s) return;
  net_udp_destroy(s->udp);
  kosu_free(s);
}

// Set by the owner's thread while it starts and stops; read on the same queue.
std::atomic<net_defer_free_f> s_defer_free{nullptr};

// With no deferring function set, -1 says that obj was not taken and destroy was not run, so obj
// still has to be freed by the caller.
int io_defer_free(void *obj, void (*destroy)(void *obj)) {
  net_defer_free_f f = s_defer_free.load(std::memory_order_acquire);
  return f ? f(obj, destroy) : -1;
}

// The entries are matched to the fields of bex_io_ops_t by position, so their order must follow
// that struct.
constexpr bex_io_ops_t kBexIo = {io_open, io_send, io_close, io_defer_free, netc_get_addr_info};

}  // namespace

const bex_io_ops_t *net_bex_io(void) { return &kBexIo; }

void net_bex_set_defer_free(net_defer_free_f defer) {
  // The release store pairs with the acquire load in io_defer_free.
  s_defer_free.store(defer, std::memory_order_release);
}

// Keeps a null name out of the %s of the log calls.
static const char *cname(const bex_client_t *c) { return c->name ? c->name : ""; }

// Only forgets the stream pointers and destroys nothing. The array is still null when
// net_bex_create gives up early and calls net_bex_destroy, hence the check.
static void clear_streams(bex_client_t *c) {
  if (c->out_streams_) memset(c->out_streams_, 0, sizeof(*c->out_streams_) * c->out_streams_cnt_);
}

// Drops the session and its builder but leaves status_ to the caller. The visitor is unregistered
// before the builder is destroyed, so the teardown is not reported back through on_session_closed
// to a client that is being reset or freed.
static void detach(bex_client_t *c) {
  if (c->session_) session_register_visitor(c->session_, nullptr, nullptr);
  if (c->session_builder_) session_builder_destroy(c->session_builder_);
  c->session_builder_ = nullptr;
  c->session_ = nullptr;
  clear_streams(c);
}

// The owner gets the stored destination as the address, not one taken from the frame. False is
// returned only for a missing client or data; a frame with no on_data callback set still counts as
// handled.
static bool on_stream_frame_received(void *ctx, wev_bytes_t *data) {
  bex_client_t *c = (bex_client_t *)ctx;
  if (!c || !data) return false;
  RTC_LOGD(LM_BEX, "[bex][%s] on_stream_frame_received size=%u\n", cname(c), (unsigned)data->count);
  if (c->cb_.on_data) c->cb_.on_data(c, data->values, data->count, &c->base.m_dst_addr);
  return true;
}

static const incoming_stream_visitor_t kIncomingVisitor = {on_stream_frame_received};

static void on_incoming_stream_created(void *ctx, stream_base_t *stream) {
  bex_client_t *c = (bex_client_t *)ctx;
  if (!c || !stream) return;
  // Each incoming stream gets the same visitor with the client as context, so their frames all end
  // in the one on_data callback, which is not told the stream or its type.
  stream_base_interface(stream)->register_incoming_stream_visitor(stream, &kIncomingVisitor,
                                                                  kEdgeTrigger, c);
  RTC_LOGI(LM_BEX, "[bex][%s] On incoming stream created, type=%d:%d\n", cname(c),
           stream_base_factory(stream), stream_base_type(stream));
}

static void on_queueing_bytes_updated(void *ctx, size_t) {
  bex_client_t *c = (bex_client_t *)ctx;
  if (!c || !c->session_) RTC_LOGW(LM_BEX, "Invalid args\n");
}

static void on_session_closed(void *ctx, session_t *, source_e source, error_code_e code,
                              const char *detail) {
  bex_client_t *c = (bex_client_t *)ctx;
  RTC_LOGN(LM_BEX, "[bex][%s] Session closed, source=%d code=%d detail=%s\n", cname(c), (int)source,
           (int)code, detail ? detail : "");
  // State is reset before the owner is told, so a send from inside on_connect fails cleanly at the
  // session check. The builder stays until the next detach, and c is not read after the callback.
  c->status_ = BEX_CLIENT_INIT;
  c->session_ = nullptr;
  clear_streams(c);
  if (c->cb_.on_connect) c->cb_.on_connect(c, 0);
}

// Slots are positional, and a null one is an event this client does not handle.
static const session_visitor_t kSessionVisitor = {on_incoming_stream_created,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  on_queueing_bytes_updated,
                                                  nullptr,
                                                  nullptr,
                                                  on_session_closed,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr};

// Called both when the rates change and when a session is accepted, so rates set early, or before
// a reconnect, reach the new connection. Until net_bex_set_bitrate is called, the limits are the
// zeros of the fresh allocation.
static void apply_bitrate(bex_client_t *c) {
  if (c->sf_type != kStreamFactoryMedia) return;
  if (!c->session_) {
    RTC_LOGI(LM_BEX, "Set bwe params: session is not create now\n");
    return;
  }
  RTC_LOGI(LM_BEX, "Set bwe params: session had created\n");
  connection_t *conn = session_connection(c->session_);
  connection_set_application_params(conn, c->bwe_min_bps_, c->bwe_max_bps_);
  connection_set_padding_limits(conn, c->bwe_min_bps_, c->bwe_max_bps_);
}

static void on_session_accepted(void *ctx, session_t *session, wev_bytes_t *) {
  bex_client_t *c = (bex_client_t *)ctx;
  if (!c || !session) {
    RTC_LOGE(LM_BEX, "[bex] Invalid args, client[%p], session[%p]\n", (void *)c, (void *)session);
    return;
  }
  // The order matters: apply_bitrate gives up without session_, and the owner's on_connect comes
  // last so that it already finds the client connected and able to send.
  c->session_ = session;
  session_register_visitor(session, &kSessionVisitor, c);
  apply_bitrate(c);
  c->status_ = BEX_CLIENT_CONNECTED;
  RTC_LOGI(LM_BEX, "[bex][%s] on session accepted\n", cname(c));
  if (c->cb_.on_connect) c->cb_.on_connect(c, 1);
}

// Common path of creation and the three connect calls. It replaces any existing session, and that
// session is gone even if the new attempt then fails. A return of 0 means only that the handshake
// has started; on_session_accepted reports its completion.
static int estabilish_connect(bex_client_t *c, const kosu_sk_addr_t *addr, const uint8_t *early,
                              size_t len) {
  if (!c) {
    RTC_LOGE(LM_BEX, "Check param error\n");
    return -1;
  }
  // Family 0 marks an address never set. Connecting a client that has no stored destination ends
  // here, before its current state is touched.
  if (!addr || addr->sa.sa_family == 0) {
    RTC_LOGE(LM_BEX, "Invalid addr %p\n", (const void *)addr);
    return -1;
  }
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  p.remote_config.mtu_discover_target.is_set = true;
  p.remote_config.mtu_discover_target.value = 1450;
  p.remote_config.handshake_protection_rate.is_set = true;
  p.remote_config.handshake_protection_rate.value = 1;
  // The copy is released at the end on success and failure alike; the argument checks that return
  // early come before it.
  if (early && len) bex_bytes_assign(&p.early_data, early, len);
  // Creation and net_bex_connect pass the stored address itself, which needs no copy.
  if (addr != &c->base.m_dst_addr) c->base.m_dst_addr = *addr;
  net_client_set_addr_str(c->base.m_dst_str, &c->base.m_dst_addr);
  // Set before the connect call, so that a status set by a callback during that call is not
  // overwritten afterwards.
  c->status_ = BEX_CLIENT_CONNECTING;
  detach(c);
  session_builder_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = c->name;
  cfg.ctx_ = c;
  cfg.io = net_bex_io();
  cfg.net_cfg_.remote_addr = c->base.m_dst_addr;
  cfg.sf_type = c->sf_type;
  cfg.callback_.on_session_accepted = on_session_accepted;
  cfg.bex_config_ = c->config_;
  int rc = -1;
  c->session_builder_ = session_builder_create(&cfg);
  if (!c->session_builder_) {
    RTC_LOGE(LM_BEX, "[bex][%s] Create session builder failed\n", cname(c));
  } else if (session_builder_connect(c->session_builder_, &c->base.m_dst_addr, &p) != 0) {
    RTC_LOGE(LM_BEX, "[bex][%s] session_builder_connect failed\n", cname(c));
  } else if (!c->session_builder_->network_ || !c->session_builder_->network_->sock) {
    RTC_LOGE(LM_BEX, "[bex][%s] Check network failed\n", cname(c));
  } else {
    // The socket is this table's own.
    udp_client_t *u = static_cast<bex_udp_sock *>(c->session_builder_->network_->sock)->udp;
    // The descriptor is only borrowed, for holding datagrams in net_bex_send_data. The socket
    // belongs to the builder's I/O handle and is torn down by io_close.
    c->base.m_sk = u->base.m_sk;
    socklen_t sl = sizeof(c->base.m_src_addr);
    if (u->base.m_sk >= 0 && getsockname(u->base.m_sk, &c->base.m_src_addr.sa, &sl) == 0)
      net_client_set_addr_str(c->base.m_src_str, &c->base.m_src_addr);
    RTC_LOGN(LM_BEX, "[bex][%s] session build connecting...\n", cname(c));
    rc = 0;
  }
  // Falls back only from CONNECTING, leaving alone a status that a callback has changed in the
  // meantime.
  if (rc != 0 && c->status_ == BEX_CLIENT_CONNECTING) c->status_ = BEX_CLIENT_INIT;
  bex_bytes_free(&p.early_data);
  return rc;
}

// A config without a remote address gives an idle client to be connected later. Failures after the
// allocation go through net_bex_destroy, which copes with a half-built client because the zeroed
// memory leaves its pointers null.
bex_client_t *net_bex_create(bex_client_cfg_t *cfg) {
  if (!cfg) return nullptr;
  bex_client_t *c = (bex_client_t *)kosu_calloc(1, sizeof(*c));
  if (!c) {
    RTC_LOGE(LM_BEX, "[bex] malloc bex client failed!\n");
    return nullptr;
  }
  c->base.m_type = kSockBex;
  // Zero would be a valid descriptor, so "no socket" has to be set explicitly.
  c->base.m_sk = -1;
  c->base.m_dst_addr = cfg->remote_addr;
  c->m_context = cfg->context;
  // Only the pointer is kept, so the string must outlive the client.
  c->name = cfg->name;
  c->sf_type = cfg->sf_type;
  c->config_ = cfg->bex_cfg;
  c->cb_ = cfg->bex_cb;
  c->status_ = BEX_CLIENT_INIT;
  // The count sizes the array that net_bex_send_data indexes by stream type, and bounds that
  // index.
  if (c->sf_type == kStreamFactoryMedia) {
    c->out_streams_cnt_ = kMediaStreamTypeCount;
  } else if (c->sf_type == kStreamFactoryDefault) {
    c->out_streams_cnt_ = kDefaultStreamTypeCount;
  } else {
    RTC_LOGE(LM_BEX, "[bex][%s] Stream type %d error\n", cname(c), (int)c->sf_type);
    net_bex_destroy(c);
    return nullptr;
  }
  c->out_streams_ =
      (bex_client_stream_t *)kosu_calloc(c->out_streams_cnt_, sizeof(*c->out_streams_));
  if (!c->out_streams_) {
    RTC_LOGE(LM_BEX, "[bex][%s] Malloc for out_streams failed\n", cname(c));
    net_bex_destroy(c);
    return nullptr;
  }
  if (c->base.m_dst_addr.sa.sa_family != 0 &&
      estabilish_connect(c, &c->base.m_dst_addr, nullptr, 0) != 0) {
    RTC_LOGE(LM_BEX, "[bex][%s] estabilish connect failed\n", cname(c));
    net_bex_destroy(c);
    return nullptr;
  }
  return c;
}

int net_bex_connect(bex_client_t *c) {
  // A null client passes a null address too; estabilish_connect rejects the client first.
  return estabilish_connect(c, c ? &c->base.m_dst_addr : nullptr, nullptr, 0);
}

int net_bex_connect_addr(bex_client_t *c, const kosu_sk_addr_t *addr) {
  return estabilish_connect(c, addr, nullptr, 0);
}

int net_bex_connect_with_early_data(bex_client_t *c, const kosu_sk_addr_t *addr, uint8_t *data,
                                    size_t len) {
  return estabilish_connect(c, addr, data, len);
}

// The owner gets no on_connect call from this. The destination, meta data and bit rates are kept
// for a later connect.
void net_bex_disconnect(bex_client_t *c) {
  if (!c) return;
  detach(c);
  c->status_ = BEX_CLIENT_INIT;
}

// Needs an accepted session; nothing is queued for a later one. The outgoing stream of a type is
// created by its first send and reused until the session goes.
ssize_t net_bex_send_data(bex_client_t *c, const uint8_t *data, size_t len, int stream_type) {
  if (!c || !data || !len) {
    RTC_LOGE(LM_BEX, "[bex] Invalid input args, bex client[%p], data[%p]\n", (void *)c,
             (const void *)data);
    return -1;
  }
  if (stream_type < 0 || (uint32_t)stream_type >= c->out_streams_cnt_) {
    RTC_LOGE(LM_BEX, "[bex] Check flag failed, stream_type=%d\n", stream_type);
    return -1;
  }
  if (!c->session_) {
    RTC_LOGE(LM_BEX, "[bex][%s] Session not created\n", cname(c));
    return -1;
  }
  // The stream copies at most a 16-bit count at a time.
  if (len > 0xFFFF) return -1;
  stream_base_t *st = c->out_streams_[stream_type].stream;
  if (!st) {
    // With the media factory, type 3 is created with the meta data and type 1 without; with the
    // default factory, type 3 gets none either.
    bool with_meta = c->sf_type == kStreamFactoryMedia && stream_type >= 2 && stream_type <= 4;
    st = session_create_outgoing_stream(c->session_, (uint16_t)stream_type,
                                        with_meta ? &c->meta_data_ : nullptr);
    if (!st) {
      RTC_LOGE(LM_BEX, "[bex][%s] Outgoing stream %u:%d create failed\n", cname(c),
               (unsigned)c->sf_type, stream_type);
      return -1;
    }
    RTC_LOGI(LM_BEX, "[bex][%s] Create outgoing stream=%u factory=%u type=%u\n", cname(c),
             (unsigned)stream_base_id(st), (unsigned)c->sf_type, (unsigned)stream_type);
    c->out_streams_[stream_type].stream = st;
  }
  // The send call comes from outside the endpoint's callbacks: its packets are stamped now.
  session_builder_update_clock(c->session_builder_);
  wev_bytes_t b;
  // Wraps the caller's bytes without copying. The length check above keeps the cast exact: 65536
  // would turn into 0. Clearing allocated marks the bytes as lent, not owned by the array.
  kosu_dynamic_array_init_with(&b, const_cast<uint8_t *>(data), (uint16_t)len);
  b.allocated = 0;
  // A message of several packets leaves in one system call; refused off the socket's queue.
  const bool held = c->base.m_sk >= 0 && kosu_dgram_hold(c->base.m_sk) == 0;
  write_result_e r = stream_base_interface(st)->send_stream_data(st, &b, 0, kNormalPriority);
  // Released whatever the write returned, but only if the hold was granted; a refused hold does
  // not stop the send.
  if (held) kosu_dgram_release(c->base.m_sk);
  // Pending counts as success, so the caller must not send the same bytes again. There is no
  // partial count.
  return r == kWriteResultOk || r == kWriteResultPending ? (ssize_t)len : -1;
}

int net_bex_set_meta_data(bex_client_t *c, wev_bytes_t *meta) {
  if (!c || !meta) {
    RTC_LOGE(LM_BEX, "[bex] Check params error\n");
    return -1;
  }
  if (meta->allocated) {
    // An allocated buffer is taken over as it is, after the old one is freed.
    bex_bytes_free(&c->meta_data_);
    c->meta_data_ = *meta;
  } else if (bex_bytes_assign(&c->meta_data_, meta->values, meta->count) != 0) {
    // Bytes the caller only lent are copied: the client keeps them past the call.
    return -1;
  }
  // Leaves the buffer with one owner; otherwise the caller and the client could both free it. A
  // failed copy returns earlier, with meta unchanged.
  kosu_dynamic_array_init(meta);
  RTC_LOGN(LM_BEX, "[bex][%s] meta data len=%u\n", cname(c), (unsigned)c->meta_data_.count);
  return 0;
}

void net_bex_set_bitrate(bex_client_t *c, int64_t start_bps, int64_t min_bps, int64_t max_bps) {
  if (!c) return;
  c->bwe_start_bps_ = start_bps;
  c->bwe_min_bps_ = min_bps;
  c->bwe_max_bps_ = max_bps;
  apply_bitrate(c);
}

bool net_bex_is_connected(const bex_client_t *c) { return c && c->status_ == BEX_CLIENT_CONNECTED; }

void net_bex_destroy(bex_client_t *c) {
  if (!c) return;
  // Must come before the array is freed, because detach clears the stream slots in it.
  detach(c);
  kosu_free(c->out_streams_);
  bex_bytes_free(&c->early_data_);
  bex_bytes_free(&c->meta_data_);
  RTC_LOGI(LM_BEX, "[bex][%s] destroy\n", cname(c));
  kosu_free(c);
}
