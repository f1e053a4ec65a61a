// Established connections: data to the connection, repeated handshake packets answered.
#include "bex_established_connection.h"

#include "kosu_mm.h"
#include "rtc_log.h"

static const char *name_of(const established_conn_t *es) {
  return connection_ctx_name(es->conn_ctx_);
}

// The packet behind b must already be serialized: both users run init_pkt_serialize_to first and
// come here only when it returns 0.
static int32_t es_send(established_conn_t *es, const kosu_sk_addr_t *remote, const wev_bytes_t *b) {
  return es->send_ ? es->send_(es->send_ctx_, remote, b->values, b->count)
                   : network_send_buffer(es->network_, remote, b->values, b->count);
}

// Runs with the lower context set in established_conn_create, hence the cast. Nothing is freed
// here; what happens to es is left to the delegate.
static void on_lower_closed(void *ctx, connection_t *) {
  established_conn_t *es = (established_conn_t *)ctx;
  if (es->delegate_ && es->delegate_->on_connection_closed)
    es->delegate_->on_connection_closed(es->context, es);
}

established_conn_t *established_conn_create(const established_connection_config_t *config,
                                            const initial_packet_t *local_last_response,
                                            const initial_packet_t *remote_last_response,
                                            connection_t *connection) {
  // On a nullptr return the connection has not been taken over, so the caller still owns it.
  if (!config || !connection) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return nullptr;
  }
  established_conn_t *es = (established_conn_t *)kosu_calloc(1, sizeof(*es));
  if (!es) return nullptr;
  INIT_LIST_HEAD(&es->node);
  es->conn_ctx_ = config->conn_ctx;
  // This object holds its own reference to the context, given back through connection_ctx_destroy
  // in established_conn_destroy.
  if (es->conn_ctx_) es->conn_ctx_->ref_count++;
  es->context = config->context;
  es->delegate_ = config->delegate;
  es->network_ = config->network;
  es->send_ = config->send;
  es->send_ctx_ = config->send_ctx;
  if (config->remote) es->remote_addr = *config->remote;
  es->connection_key = es->connection_id_ = es->conn_ctx_ ? es->conn_ctx_->connection_key : 0;
  // Either packet may be absent. Without the local one a resend request gets no answer; without
  // the remote one no packet counts as a repeat, so anything but a reset goes to
  // established_reset.
  es->local_last_response_ =
      local_last_response ? init_pkt_copy_create(local_last_response) : nullptr;
  es->remote_last_response_ =
      remote_last_response ? init_pkt_copy_create(remote_last_response) : nullptr;
  es->connection_ = connection;
  // The visitor is stored inside es and registered by address, so es must stay in place for as
  // long as the connection can call it.
  es->conn_event_visitor.on_connection_closed = on_lower_closed;
  connection_register_event_visitor(connection, &es->conn_event_visitor);
  connection_set_lower_context(connection, es);
  return es;
}

// Takes bits 8 to 15 of the tag's value, so 0x0205 gives 2. A null packet or a missing tag counts
// as piece 0.
static uint32_t piece_index(const initial_packet_t *p) {
  uint32_t v = 0;
  if (!p || init_pkt_get_tag_int(p, BEX_TAG_PEID, &v) != 0) return 0;
  return (v >> 8) & 0xFF;
}

// Answers a handshake packet that does not belong to this connection with a reset, then
// reports the connection invalid, which removes it. False when the reset budget is spent: then
// nothing is sent and the connection stays.
static bool established_reset(established_conn_t *es, const kosu_sk_addr_t *remote,
                              const initial_packet_t *cause) {
  // Asked before anything is built, so a refusal has no side effects.
  if (es->delegate_ && es->delegate_->may_reset && !es->delegate_->may_reset(es->context, es)) {
    RTC_LOGD(LM_BEX, "[%s] reset budget spent, initial pkt dropped\n", name_of(es));
    return false;
  }
  const initial_packet_t *mine = es->local_last_response_;
  initial_packet_t *r = init_pkt_create(0, mine ? mine->fixed_part_.version : 0,
                                        packet_header_pkt_no(cause->header_));
  if (!r) {
    RTC_LOGE(LM_BEX, "Create reset packet failed\n");
    return false;
  }
  if (mine && init_pkt_has_connection_id(mine)) init_pkt_set_connection_id(r, mine->connection_id_);
  init_pkt_set_rst(r);
  init_pkt_set_ack(r);
  // The report below does not depend on this send: if serializing fails, no reset goes out but the
  // connection is still reported invalid.
  if (init_pkt_serialize_to(r) == 0) es_send(es, remote, &r->serialized_cache_);
  init_pkt_destroy(r);
  // The delegate may remove es in this call, so r is released beforehand and neither this function
  // nor its callers touch es afterwards.
  if (es->delegate_ && es->delegate_->on_established_error)
    es->delegate_->on_established_error(es->context, es, remote, kInvalidHandshake);
  return true;
}

int established_conn_process_init_pkt(established_conn_t *es, network_handle_t *network,
                                      const kosu_sk_addr_t *, const kosu_sk_addr_t *remote,
                                      initial_packet_t *packet) {
  if (!es || !remote || !packet) return -1;
  if (network) es->network_ = network;
  // A reset is handled before the comparison with the stored hello and is never answered with
  // another reset, so two ends cannot keep resetting each other.
  if (init_pkt_is_rst_packet(packet)) {
    if (es->delegate_ && es->delegate_->on_established_error)
      es->delegate_->on_established_error(es->context, es, remote, kResetByPeer);
    return -1;
  }
  const initial_packet_t *hello = es->remote_last_response_;
  bool repeat = false;
  if (hello) {
    // A repeat has the same packet number minus piece index as the stored hello. Each index is
    // added to the other side to avoid subtracting, and the mask lets numbers wrap at 32 bits.
    // With the hello at number 100, piece 0, a packet at 102, piece 2 matches (102 + 0 == 100 +
    // 2), while 102, piece 1 does not. A hello at 0xFFFFFFFF, piece 0 and a packet at 0, piece 1
    // both give 0 and match.
    uint32_t p = piece_index(packet), q = piece_index(hello);
    repeat = ((packet_header_pkt_no(packet->header_) + q) & 0xFFFFFFFFu) ==
                 ((packet_header_pkt_no(hello->header_) + p) & 0xFFFFFFFFu) &&
             init_pkt_is_ack_packet(packet) == init_pkt_is_ack_packet(hello) &&
             packet->fixed_part_.acked_pkt_no == hello->fixed_part_.acked_pkt_no;
  }
  // A server that lost the association starts its handshake again: the reset tells it at once
  // instead of after the remote timeout. Only the peer's address reaches here, and the resets
  // share the builder's per-second budget; past it the packet is dropped and the connection kept.
  if (!repeat) {
    RTC_LOGI(LM_BEX, "Initial pkt from established connection, response rst\n");
    return established_reset(es, remote, packet) ? 0 : -1;
  }
  // Only a repeat gets this far, which also means hello is not null here.
  if (init_pkt_is_syn_packet(packet) && !init_pkt_is_syn_packet(hello)) {
    RTC_LOGI(LM_BEX, "Invalid initial pkt from established connection, response rst\n");
    established_reset(es, remote, packet);
    return -1;
  }
  // Only the tag's presence matters, so no value is fetched. The response is serialized once and
  // the same bytes go out three times, so losing one or two datagrams still leaves an answer.
  if (init_pkt_get_tag(packet, BEX_TAG_REXF, nullptr) == 0) {
    RTC_LOGN(LM_BEX, "[%s] peer request rexfer last response\n", name_of(es));
    if (es->local_last_response_ && init_pkt_serialize_to(es->local_last_response_) == 0)
      for (int i = 0; i < 3; i++) es_send(es, remote, &es->local_last_response_->serialized_cache_);
  } else {
    RTC_LOGI(LM_BEX, "duplicate last response, ignore\n");
  }
  return 0;
}

int established_conn_process_data_pkt(established_conn_t *es, network_handle_t *network,
                                      const kosu_sk_addr_t *local, const kosu_sk_addr_t *remote,
                                      uint8_t *data, size_t len) {
  if (!es || !es->connection_ || (!network && !es->network_ && !es->send_)) return -1;
  // The latest handle replaces the stored one, so later answers use it; a null argument keeps the
  // old one.
  if (network) es->network_ = network;
  return connection_on_pkt_recv(es->connection_, local, remote, data, len);
}

// Acts on the connection only; es and its packet copies stay allocated until
// established_conn_destroy.
void established_conn_close(established_conn_t *es) {
  if (es && es->connection_) connection_destroy_from_lower(es->connection_);
}

// The connection goes first and es last, because the connection holds pointers to es and to the
// visitor inside it. The list node is not unlinked here, so an owner that keeps es in a list must
// take it out beforehand.
void established_conn_destroy(established_conn_t *es) {
  if (!es) return;
  connection_destroy(es->connection_);
  init_pkt_destroy(es->local_last_response_);
  init_pkt_destroy(es->remote_last_response_);
  connection_ctx_destroy(es->conn_ctx_);
  kosu_free(es);
}
