// The connection builder: datagrams to their connection, attempts, and accepted connections.
#include "bex_connection_builder.h"

#include <string.h>

#include "CityHash/CityHash.h"
#include "bex_random.h"
#include "kosu_mm.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_log.h"

// Routes datagrams by a 64-bit key to entries on two lists, one for client handshakes in progress
// and one for finished connections. A connect links a dangling entry and its context; when the
// handshake finishes, on_dangling_finished builds the connection under the same key and retires
// the dangling entry. Retired entries are parked on free lists instead of being freed at once,
// because the code that retires one may be running inside that entry's own call; free_parked
// releases them later. No locks are taken, so calls and callbacks must stay on one thread.
static const char *bname(const connection_builder_t *b) {
  return b->session_builder && b->session_builder->name_ ? b->session_builder->name_ : "nil";
}

// Hashes 6 bytes for IPv4 and 18 for everything else, which is read as IPv6. A null address gives
// 0, the value connection_builder_on_packet_received takes to mean that there is no key.
uint64_t bex_connection_key_from_addr(const kosu_sk_addr_t *addr) {
  uint8_t buf[18];
  if (!addr) return 0;
  if (addr->sa.sa_family == AF_INET) {
    memcpy(buf, &addr->in.sin_addr, 4);
    memcpy(buf + 4, &addr->in.sin_port, 2);
    return CityHash64((const char *)buf, 6);
  }
  memcpy(buf, &addr->in6.sin6_addr, 16);
  memcpy(buf + 16, &addr->in6.sin6_port, 2);
  return CityHash64((const char *)buf, 18);
}

// The send hook, when set, replaces the network for the builder's own resets; conn_write makes the
// same choice for the connections.
static int32_t cb_send(connection_builder_t *b, const kosu_sk_addr_t *remote,
                       const wev_bytes_t *bytes) {
  return b->send_ ? b->send_(b->send_ctx_, remote, bytes->values, bytes->count)
                  : network_send_buffer(b->network_, remote, bytes->values, bytes->count);
}

// Connections get this as their writer with the builder as context, so the builder must outlive
// each connection that can still send.
static int32_t conn_write(void *ctx, const kosu_sk_addr_t *remote, const void *data, size_t len) {
  connection_builder_t *b = (connection_builder_t *)ctx;
  return b->send_ ? b->send_(b->send_ctx_, remote, data, len)
                  : network_send_buffer(b->network_, remote, data, len);
}

// The wire format authenticates no reset or handshake packet, so what reaches an association
// counts only from the address and port it talks to.
static bool from_peer(const kosu_sk_addr_t *remote, const kosu_sk_addr_t *peer) {
  return kosu_sk_addr_ip_equal(remote, peer) &&
         kosu_ip_sk_addr_port(remote) == kosu_ip_sk_addr_port(peer);
}

static dangling_connection_t *find_dangling(connection_builder_t *b, uint64_t key) {
  dangling_connection_t *d;
  list_for_each_entry(d, &b->dangling_connections_, node) if (d->connection_id_ == key) return d;
  return nullptr;
}

static established_conn_t *find_established(connection_builder_t *b, uint64_t key) {
  established_conn_t *e;
  list_for_each_entry(e, &b->established_connections_, node) if (e->connection_key == key) return e;
  return nullptr;
}

// Retires whatever the key names and does nothing when it names nothing. Connections are only
// parked, since the caller may be inside one of them, while the contexts on the builder's list are
// given up at once.
static void remove_connection(connection_builder_t *b, uint64_t key) {
  established_conn_t *e = find_established(b, key);
  if (e) {
    // Unlinked before it is closed: should closing call back into on_established_closed, the
    // lookup there no longer finds the key and the removal is not entered a second time.
    list_del(&e->node);
    list_add_tail(&e->node, &b->free_established_connections_);
    established_conn_close(e);
  }
  dangling_connection_t *d = find_dangling(b, key);
  if (d) {
    list_del(&d->node);
    list_add_tail(&d->node, &b->free_dangling_connectons_);
  }
  connection_ctx_t *c, *n;
  list_for_each_entry_safe(c, n, &b->connection_ctxs_, node) {
    if (c->connection_key != key) continue;
    list_del_init(&c->node);
    // Gives up the builder's hold only. A dangling connection raised ref_count for itself and
    // makes its own connection_ctx_destroy call when it is freed.
    connection_ctx_destroy(c);
  }
}

// Tells the peer and then forgets the key. With a cause, the reset repeats its version and
// connection id and carries ACK; without one it is a bare reset. A failed serialization costs only
// the datagram, as the key is removed all the same.
static void builder_reset(connection_builder_t *b, const kosu_sk_addr_t *remote,
                          const initial_packet_t *cause, uint64_t key) {
  initial_packet_t *r = init_pkt_create(0, cause ? cause->fixed_part_.version : 0,
                                        cause ? cause->fixed_part_.acked_pkt_no : 0);
  if (!r) {
    RTC_LOGE(LM_BEX, "Create reset packet failed\n");
    return;
  }
  init_pkt_set_rst(r);
  if (cause) {
    if (init_pkt_has_connection_id(cause)) init_pkt_set_connection_id(r, cause->connection_id_);
    init_pkt_set_ack(r);
  }
  RTC_LOGW(LM_BEX, "[%s] send rst\n", bname(b));
  if (init_pkt_serialize_to(r) == 0) cb_send(b, remote, &r->serialized_cache_);
  init_pkt_destroy(r);
  remove_connection(b, key);
}

// The window opens with the first reset granted, not on a clock second. With the first at 5000,
// seven more may follow up to 5999, a ninth is refused, and 6000 opens a new window. A clock that
// stepped back also opens one, which keeps the subtraction from running below zero.
static bool stray_reset_allowed(connection_builder_t *b) {
  const kosu_ts_t now = b->clock_ ? *b->clock_ : kosu_tick_now();
  if (b->stray_resets_ == 0 || now < b->stray_reset_second_ ||
      now - b->stray_reset_second_ >= 1000) {
    b->stray_reset_second_ = now;
    b->stray_resets_ = 0;
  }
  if (b->stray_resets_ >= BEX_STRAY_DATA_RESETS_PER_SEC) return false;
  b->stray_resets_++;
  return true;
}

// Entries join at the tail, so the head is the oldest. With only_oldest set, at most one entry
// leaves each of the two lists; otherwise both are emptied.
static void free_parked(connection_builder_t *b, bool only_oldest) {
  while (!list_empty(&b->free_dangling_connectons_)) {
    dangling_connection_t *d =
        list_first_entry(&b->free_dangling_connectons_, dangling_connection_t, node);
    list_del(&d->node);
    dangling_connection_destroy(d);
    if (only_oldest) break;
  }
  while (!list_empty(&b->free_established_connections_)) {
    established_conn_t *e =
        list_first_entry(&b->free_established_connections_, established_conn_t, node);
    list_del(&e->node);
    established_conn_destroy(e);
    if (only_oldest) break;
  }
}

// Called from inside d, which is why d is parked and not destroyed. The visitor comes last and d
// is not read after it: a handler that starts a new connect drains the parked lists, this entry
// included.
static void on_dangling_error(void *ctx, dangling_connection_t *d, const kosu_sk_addr_t *remote,
                              error_event_type_e event) {
  connection_builder_t *b = (connection_builder_t *)ctx;
  RTC_LOGE(LM_BEX, "[%s] dan_con_on_handshake_error\n", bname(b));
  list_del(&d->node);
  list_add_tail(&d->node, &b->free_dangling_connectons_);
  if (b->visitor_.on_handshake_error)
    b->visitor_.on_handshake_error(b->context, remote, event, d->ctx_);
}

// Runs on behalf of es itself, so es has to survive the call; remove_connection parks it.
static void on_established_error(void *ctx, established_conn_t *es, const kosu_sk_addr_t *,
                                 error_event_type_e ev) {
  connection_builder_t *b = (connection_builder_t *)ctx;
  RTC_LOGE(LM_BEX, "[%s] est_con_established_error, event[%d]\n", bname(b), (int)ev);
  remove_connection(b, es->connection_id_);
}

static void on_established_closed(void *ctx, established_conn_t *es) {
  connection_builder_t *b = (connection_builder_t *)ctx;
  RTC_LOGE(LM_BEX, "[%s] est_con_connection_closed\n", bname(b));
  // During remove_connection the entry is already off the list, so this test fails and the nested
  // call does nothing.
  if (find_established(b, es->connection_id_)) remove_connection(b, es->connection_id_);
}

// Turns a finished handshake into an established connection: create the connection from the keys
// and sequence numbers, apply both configs, wrap and list it, announce it, replay held data, then
// retire the dangling entry. The early data and both handshake packets are borrowed for the call;
// the key pair is handed over.
static void on_dangling_finished(void *ctx, const kosu_sk_addr_t *local,
                                 const kosu_sk_addr_t *remote, initial_info_t *info,
                                 bex_config *remote_config, wev_bytes_t *,
                                 wev_bytes_t *peer_early_data,
                                 initial_packet_t *local_last_response,
                                 initial_packet_t *peer_last_response, crypter_pair_t *pair,
                                 uintptr_t) {
  connection_builder_t *b = (connection_builder_t *)ctx;
  RTC_LOGN(LM_BEX, "[%s] dan_con_handshake_finished\n", bname(b));
  // The same choice as for incoming datagrams: the connection id if there is one, else the hash of
  // the remote address.
  uint64_t key = info->connection_id ? info->connection_id : bex_connection_key_from_addr(remote);
  dangling_connection_t *d = find_dangling(b, key);
  if (!d) {
    RTC_LOGE(LM_BEX, "Cannot find dangling_conn failed\n");
    // Ownership of the pair came with the call, so leaving here has to destroy it.
    crypter_pair_destroy(pair);
    return;
  }
  connection_cfg_t cc = {};
  cc.conn_ctx = d->conn_ctx_;
  cc.init_info = *info;
  cc.crypter_pair_pp = &pair;
  cc.local = local;
  cc.remote = remote;
  cc.need_cc = b->need_cc;
  cc.clock = b->clock_;
  cc.writer.context = b;
  cc.writer.send = conn_write;
  cc.writer.local = local;
  cc.writer.remote = remote;
  connection_t *conn = connection_create(&cc);
  crypter_pair_destroy(pair);  // left over only when the connection did not take it
  if (!conn) {
    RTC_LOGE(LM_BEX, "Create connection failed\n");
    return;
  }
  RTC_LOGD(LM_BEX, "Set from local config\n");
  // Local settings go in first and the peer's second, so the peer's are applied to a connection
  // that already holds ours.
  connection_set_from_config(conn, &b->bex_config_);
  RTC_LOGD(LM_BEX, "Set from remote conifg\n");
  connection_set_from_config(conn, remote_config);
  established_connection_config_t ec = {};
  ec.conn_ctx = d->conn_ctx_;
  ec.context = b;
  ec.delegate = &b->established_visitor;
  ec.network = b->network_;
  ec.send = b->send_;
  ec.send_ctx = b->send_ctx_;
  ec.remote = remote;
  established_conn_t *es =
      established_conn_create(&ec, local_last_response, peer_last_response, conn);
  if (!es) {
    RTC_LOGE(LM_BEX, "Create established connection failed\n");
    // Until an established connection has been created around it, the connection belongs to this
    // function.
    connection_destroy(conn);
    return;
  }
  es->connection_key = es->connection_id_ = key;
  // Listed before the visitor runs, so the key already resolves while on_connection_accepted is
  // executing. Replay waits until after that call, so the visitor knows the connection before any
  // held data reaches it.
  list_add_tail(&es->node, &b->established_connections_);
  if (b->visitor_.on_connection_accepted)
    b->visitor_.on_connection_accepted(b->context, conn, peer_early_data);
  for (size_t i = 0; i < d->cached_count_; i++) {
    wev_bytes_t *p = &d->cached_data_packets_[i];
    if (established_conn_process_data_pkt(es, b->network_, local, remote, (uint8_t *)p->values,
                                          p->count) != 0) {
      b->error_stats_[kFailToParseDataPacket].count++;
      RTC_LOGI(LM_BEX, "Parse data packet fail, response reset.\n");
      // The reset removes the key, which parks and closes es; the break keeps the remaining
      // packets away from it.
      builder_reset(b, remote, peer_last_response, key);
      break;
    }
  }
  dangling_destroy_cached_data_pkt(d);
  // Out of whichever list holds it (a reset above may have parked it) before the oldest go.
  list_del_init(&d->node);
  // Each finished handshake frees at most one entry per list and adds d at the tail. d must
  // outlive this callback because its own code made the call.
  free_parked(b, true);
  list_add_tail(&d->node, &b->free_dangling_connectons_);
}

// Copies the config and the visitor but keeps the network, hook context, clock and session builder
// as pointers, so those must outlive the builder. Connections are given the addresses of the two
// delegate tables inside the builder, so it must not be moved in memory either.
connection_builder_t *connection_builder_create(const connection_builder_cfg_t *cfg) {
  if (!cfg || !cfg->bex_config_) return nullptr;
  connection_builder_t *b = (connection_builder_t *)kosu_calloc(1, sizeof(*b));
  if (!b) {
    RTC_LOGE(LM_BEX, "Malloc failed\n");
    return nullptr;
  }
  b->context = cfg->context_;
  b->session_builder = cfg->session_builder;
  b->visitor_ = cfg->visitor_;
  b->bex_config_ = *cfg->bex_config_;
  b->need_cc = cfg->need_cc;
  b->network_ = cfg->network;
  b->send_ = cfg->send;
  b->send_ctx_ = cfg->send_ctx;
  b->clock_ = cfg->clock;
  INIT_LIST_HEAD(&b->connection_ctxs_);
  INIT_LIST_HEAD(&b->established_connections_);
  INIT_LIST_HEAD(&b->dangling_connections_);
  INIT_LIST_HEAD(&b->free_established_connections_);
  INIT_LIST_HEAD(&b->free_dangling_connectons_);
  b->dangling_conn_visitor.on_handshake_error = on_dangling_error;
  b->dangling_conn_visitor.on_handshake_finished = on_dangling_finished;
  b->established_visitor.on_established_error = on_established_error;
  b->established_visitor.on_connection_closed = on_established_closed;
  // Established connections draw on the same budget as the builder's own stray resets, so the cap
  // covers both together.
  b->established_visitor.may_reset = [](void *ctx, established_conn_t *) {
    return stray_reset_allowed((connection_builder_t *)ctx);
  };
  return b;
}

// Starts a client handshake and links it only once the hello has been built. The reply is handled
// by a later call on the same thread, so linking after sending loses nothing. The early data in
// params is taken over and cleared, even if starting then fails.
int connection_builder_connect(connection_builder_t *b, const kosu_sk_addr_t *remote,
                               connect_params_t *params) {
  if (!b || !remote || !params) {
    RTC_LOGE(LM_BEX, "Invalid args\n");
    return -1;
  }
  free_parked(b, false);
  // The random addend lets several connections to one address have different keys. The sum wraps
  // modulo 2^64 and travels in the packets as the connection id.
  uint64_t key = bex_connection_key_from_addr(remote) + rand_uint64();
  connection_ctx_t *ctx = connection_ctx_create();
  if (!ctx) return -1;
  ctx->connection_key = key;
  ctx->session_builder = b->session_builder;
  dangling_connection_config_t dc = {};
  dc.conn_ctx = ctx;
  dc.ctx = b;
  dc.visitor = &b->dangling_conn_visitor;
  dc.bex_cfg = &b->bex_config_;
  dc.connection_key = key;
  dc.network = b->network_;
  dc.send = b->send_;
  dc.send_ctx = b->send_ctx_;
  dangling_connection_t *d = dangling_connection_create(&dc);
  if (!d) {
    RTC_LOGE(LM_BEX, "Create dangling connection failed\n");
    connection_ctx_destroy(ctx);
    return -1;
  }
  if (dangling_connection_connect(d, remote, params) != 0) {
    RTC_LOGE(LM_BEX, "Dangling connection connect failed\n");
    // The dangling connection goes first, because its destroy unregisters the timer through the
    // context. Both calls are needed, as it counted itself into that context.
    dangling_connection_destroy(d);
    connection_ctx_destroy(ctx);
    return -1;
  }
  // Clears an older holder of the key while the new entry and context are still unlinked, so they
  // are not swept away with it.
  remove_connection(b, key);
  list_add(&d->node, &b->dangling_connections_);
  list_add(&ctx->node, &b->connection_ctxs_);
  RTC_LOGD(LM_BEX, "Create dangling connection key[%llu]\n", (unsigned long long)key);
  return 0;
}

// Finds the key, checks the sender, then splits on bit 0 of the first byte: set means data, clear
// means handshake. Data that cannot be routed may draw a reset, while a malformed datagram is only
// counted and dropped.
void connection_builder_on_packet_received(connection_builder_t *b, const kosu_sk_addr_t *local,
                                           const kosu_sk_addr_t *remote, const uint8_t *data,
                                           size_t len) {
  if (!b || !remote || !data) return;
  if (len <= 7) {
    b->error_stats_[kFailToParseNetworkPacket].count++;
    RTC_LOGW(LM_BEX, "buffer size not enough, size[%zu]\n", len);
    return;
  }
  uint64_t key;
  // Bit 1 says that an 8-byte connection id follows the 4-byte header; without it the sender's
  // address is the key. A first byte of 0x03 is thus data with an id. Such a packet needs 13
  // bytes, id plus at least one more, and a shorter one gets key 0 and is dropped below.
  if (!(data[0] & 0x02))
    key = bex_connection_key_from_addr(remote);
  else
    key = len < 13 ? 0 : bex_load_u64(data + 4);
  if (!key) {
    b->error_stats_[kFailToParseNetworkPacket].count++;
    RTC_LOGE(LM_BEX, "Buffer size not enough\n");
    return;
  }
  RTC_LOGD(LM_BEX, "Connection key[%llu], packet type[%d], packet num[%u]\n",
           (unsigned long long)key, data[0] & 1, (unsigned)(bex_load_u32(data) >> 8));
  if (!b->session_builder) {
    RTC_LOGE(LM_BEX, "Session builder is NULL\n");
    return;
  }
  established_conn_t *e = find_established(b, key);
  dangling_connection_t *d = find_dangling(b, key);
  // The key alone is not enough: a peer whose address or port changes is not followed, and its
  // datagrams are counted and dropped without a reply.
  if ((e && !from_peer(remote, &e->remote_addr)) || (d && !from_peer(remote, &d->remote_addr))) {
    b->error_stats_[data[0] & 1 ? kInvalidDataPacket : kInvalidHandshake].count++;
    RTC_LOGW(LM_BEX, "[%s] Datagram for key[%llu] not from its peer, drop\n", bname(b),
             (unsigned long long)key);
    return;
  }
  if (data[0] & 1) {
    if (e) {
      RTC_LOGD(LM_BEX, "Connected connection key[%llu]\n", (unsigned long long)key);
      // The connection opens packets in place: hand it a private copy.
      uint8_t buf[2048];
      if (len > sizeof(buf)) return;
      memcpy(buf, data, len);
      established_conn_process_data_pkt(e, b->network_, local, remote, buf, len);
      return;
    }
    if (d) {
      RTC_LOGD(LM_BEX, "Dangling connection key[%llu]\n", (unsigned long long)key);
      dangling_process_data_pkt(d, b->network_, local, remote, data, len);
      return;
    }
    // The source of such data is unproven: a bounded trickle of resets tells a peer that lost
    // us, and no flood of them reaches a victim whose address was forged.
    if (!stray_reset_allowed(b)) {
      b->error_stats_[kInvalidDataPacket].count++;
      RTC_LOGD(LM_BEX, "[%s] Unconnected connection, reset budget spent, drop\n", bname(b));
      return;
    }
    RTC_LOGW(LM_BEX, "[%s] Unconnected connection, send rst\n", bname(b));
    builder_reset(b, remote, nullptr, key);
    return;
  }
  initial_packet_t *p = init_pkt_create(0, 0, 0);
  if (!p) {
    RTC_LOG(LM_BEX, RTC_LOG_EMERG, "[%s] Create init packet failed\n", bname(b));
    return;
  }
  if (init_pkt_serialize_from(p, data, len) != 0) {
    b->error_stats_[kFailToParseNetworkPacket].count++;
    RTC_LOGE(LM_BEX, "[%s] Serialize from data failed\n", bname(b));
  } else if (p->fixed_part_.version != 0 || (data[0] & 0xF8)) {
    // Version 0 with the top five bits of the first byte clear is the only form accepted. A first
    // byte of 0x08 has reserved value 1 and is refused.
    if (p->fixed_part_.version != 0)
      RTC_LOGE(LM_BEX, "BEX version is %u\n", p->fixed_part_.version);
    else
      RTC_LOGE(LM_BEX, "BEX reserved is %u\n", (unsigned)(data[0] >> 3));
    RTC_LOGE(LM_BEX, "[%s] Initial packet version is not accepted\n", bname(b));
    b->error_stats_[kUnsupportedInitialPacket].count++;
  } else if (d) {
    // Comes ahead of the reset branch because a dangling connection checks a reset itself, against
    // the number of its own hello.
    dangling_process_init_pkt(d, b->network_, local, remote, p);
  } else if (init_pkt_is_rst_packet(p)) {
    RTC_LOGE(LM_BEX, "[%s] Receive RST\n", bname(b));
    remove_connection(b, key);
  } else if (e) {
    if (established_conn_process_init_pkt(e, b->network_, local, remote, p) != 0)
      b->error_stats_[kInvalidHandshake].count++;
  } else {
    // Only logged: no state is created from a hello whose key is unknown.
    RTC_LOGI(LM_BEX, "New client hello\n");
  }
  // Freed here whichever branch ran, so the handlers have the packet on loan and must copy what
  // they keep.
  init_pkt_destroy(p);
}

// Frees the parked entries, then the live ones, unlinking each before its destroy.
void connection_builder_destroy(connection_builder_t *b) {
  if (!b) return;
  free_parked(b, false);
  while (!list_empty(&b->dangling_connections_)) {
    dangling_connection_t *d =
        list_first_entry(&b->dangling_connections_, dangling_connection_t, node);
    list_del(&d->node);
    dangling_connection_destroy(d);
  }
  while (!list_empty(&b->established_connections_)) {
    established_conn_t *e =
        list_first_entry(&b->established_connections_, established_conn_t, node);
    list_del(&e->node);
    established_conn_destroy(e);
  }
  // Contexts go last, since destroying a dangling connection still uses its context to unregister
  // the timer.
  while (!list_empty(&b->connection_ctxs_)) {
    connection_ctx_t *c = list_first_entry(&b->connection_ctxs_, connection_ctx_t, node);
    list_del_init(&c->node);
    connection_ctx_destroy(c);
  }
  kosu_free(b);
}
