// The client side of the SYN / SYN+ACK / ACK handshake, with optional packet protection.
#include "bex_dangling_connection.h"

#include <string.h>

#include "bex_crypto_handshake_utils.h"
#include "bex_crypto_utils.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_log.h"

// Runs one client handshake attempt as a small state machine: a hello goes out, a timer repeats it
// with growing delays, and the server's SYN+ACK leads to key derivation, a final response and a
// call to the visitor. Packet numbers are 24 bits wide, and an answer counts only if it
// acknowledges the number of the current hello. Errors go through send_reset_packet, which stops
// the timer and reports to the visitor. The visitor may retire the attempt during its call, so the
// code leaves the object alone after reporting.
#define PKT_NO_MASK 0xFFFFFFu

static const char *name_of(const dangling_connection_t *d) {
  return connection_ctx_name(d->conn_ctx_);
}

static uint32_t pkt_no_of(const initial_packet_t *p) { return packet_header_pkt_no(p->header_); }

// Gives 150, 300, 600 and 1200 ms for retries 0 to 3, then 2000. The fourth doubling would be
// 2400, already over the cap, and the early return also keeps a large retry count from overflowing
// the shift.
kosu_ts_t dangling_hello_backoff(uint32_t retry_times) {
  if (retry_times >= 4) return 2000;
  kosu_ts_t d = (kosu_ts_t)150 << retry_times;
  return d < 2000 ? d : 2000;
}

// Sends the same bytes several times so that one lost datagram does not stall the handshake. A
// failed send does not stop the remaining copies; it only turns all_ok false.
static void send_copies(dangling_connection_t *d, const kosu_sk_addr_t *remote,
                        const wev_bytes_t *bytes, uint32_t copies, bool *all_ok) {
  bool ok = true;
  for (uint32_t i = 0; i < copies; i++) {
    int32_t r = d->send_ ? d->send_(d->send_ctx_, remote, bytes->values, bytes->count)
                         : network_send_buffer(d->network_, remote, bytes->values, bytes->count);
    if (r < 0) ok = false;
  }
  if (all_ok) *all_ok = ok;
}

// The timer carries the connection as its single argument, so the timer must be unregistered
// before the connection is freed.
static void on_dangling_timer(kosu_timer_t, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !now) return;
  dangling_connection_on_timer((dangling_connection_t *)argv[0], *now);
}

// Copies the config, keeps the visitor, network and hook context as pointers, and counts itself
// into the connection context. Nothing is sent until dangling_connection_connect.
dangling_connection_t *dangling_connection_create(const dangling_connection_config_t *config) {
  if (!config || !config->bex_cfg) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return nullptr;
  }
  dangling_connection_t *d = (dangling_connection_t *)kosu_calloc(1, sizeof(*d));
  if (!d) {
    RTC_LOGE(LM_BEX, "Malloc dangling_connection_t failed\n");
    return nullptr;
  }
  INIT_LIST_HEAD(&d->node);
  d->conn_ctx_ = config->conn_ctx;
  if (d->conn_ctx_) d->conn_ctx_->ref_count++;
  d->context = config->ctx;
  d->visitor_ = config->visitor;
  d->bex_config_ = *config->bex_cfg;
  d->network_ = config->network;
  d->send_ = config->send;
  d->send_ctx_ = config->send_ctx;
  d->connection_id_ = config->connection_key;
  d->state_ = STATE_UNCONNECTED;
  d->perspective_ = kClient;
  d->protection_rate_ = 3;
  if (d->bex_config_.handshake_protection_rate.is_set) {
    uint32_t r = d->bex_config_.handshake_protection_rate.value;
    // Clamped to 1..3 copies: a configured 0 still sends one, and 7 sends three. Three is also the
    // default when nothing is set.
    d->protection_rate_ = r < 1 ? 1 : r > 3 ? 3 : r;
    RTC_LOGD(LM_BEX, "Set handshake protection rate to %u\n", d->protection_rate_);
  }
  d->dangling_timer_ = bex_timer_register(d->conn_ctx_, DANGLING_TIMER_INTERVAL_MS,
                                          on_dangling_timer, false, 1, (uintptr_t)d);
  // An id of -1 marks a failed registration. The destroy call sees it, skips the unregister and
  // still returns the hold on the context.
  if (d->dangling_timer_ == (kosu_timer_t)-1) {
    RTC_LOGE(LM_BEX, "Create connection timer failed\n");
    dangling_connection_destroy(d);
    return nullptr;
  }
  RTC_LOGD(LM_BEX, "Create dangling_connection success\n");
  return d;
}

// Steps back to the start without touching the hello, the retry count or the crypto material, so
// callers decide what to carry over.
static void reset_state(dangling_connection_t *d) {
  d->state_ = STATE_UNCONNECTED;
  d->perspective_ = kClient;
}

// Builds a hello when there is none or refresh is set; otherwise it repeats the stored bytes.
// Repeats keep their packet number, so an answer to whichever copy got through still matches.
static int send_client_hello(dangling_connection_t *d, const kosu_sk_addr_t *remote, bool refresh,
                             kosu_ts_t now) {
  d->state_ = STATE_SYN_SENT;
  if (!d->client_hello_ || refresh) {
    // The packet number is the low 24 bits of the clock: a time of 16777221 gives 5.
    initial_packet_t *h = init_pkt_create((uint32_t)(now & PKT_NO_MASK), d->protocol_version_, 0);
    if (!h) {
      RTC_LOGE(LM_BEX, "Create initial packet[client hello] failed\n");
      return -1;
    }
    if (d->connection_id_) {
      init_pkt_set_connection_id(h, d->connection_id_);
      RTC_LOGD(LM_BEX, "Initial packet set connection id[%llu]\n",
               (unsigned long long)d->connection_id_);
    }
    init_pkt_set_syn(h);
    if (d->crypto_config_) {
      wev_string_t nonce = {};
      if (!crypto_utils_generate_nonce(now, nullptr, &nonce)) {
        RTC_LOGE(LM_BEX, "crypto_utils_generate_nonce failed\n");
        init_pkt_destroy(h);
        return -1;
      }
      // The nonce has to be in the config before the crypto info is written into the hello from
      // it. The local copy is released whichever way the call went.
      bool ok = crypto_client_config_set_nonce(d->crypto_config_, &nonce);
      bex_bytes_free(&nonce);
      if (!ok) {
        RTC_LOGE(LM_BEX, "set nonce for crypto_client_config failed\n");
        init_pkt_destroy(h);
        return -1;
      }
      if (!crypto_handshake_utils_fill_crypto_info(&d->crypto_config_->cipher_config_, h)) {
        RTC_LOGE(LM_BEX, "crypto_handshake_utils_fill_crypto_info failed\n");
        init_pkt_destroy(h);
        return -1;
      }
    } else if (d->early_data_.count) {
      // Only a hello without crypto carries early data. With crypto there are no keys yet, so the
      // data waits for maybe_establish, which seals it into the response.
      init_pkt_set_early_data(h, &d->early_data_);
    }
    if (d->serialized_remote_config_.count) {
      init_pkt_set_opt(h, &d->serialized_remote_config_);
      RTC_LOGD(LM_BEX, "Set opt\n");
    }
    if (init_pkt_serialize_to(h) != 0) {
      init_pkt_destroy(h);
      return -1;
    }
    // Replaced only after the new hello has been serialized, so a failure above leaves the old one
    // in place.
    init_pkt_destroy(d->client_hello_);
    d->client_hello_ = h;
  }
  // Set by the first hello and left alone by repeats, so the handshake delay reported later
  // includes the time spent on retries.
  if (!d->handshake_begin_time_) {
    d->handshake_begin_time_ = now;
    RTC_LOGD(LM_BEX, "Handshake begin time[%llu]\n", (unsigned long long)now);
  }
  send_copies(d, remote, &d->client_hello_->serialized_cache_, d->protection_rate_, nullptr);
  RTC_LOGN(LM_BEX, "[%s] Start %uth connect, send client hello\n", name_of(d), d->retry_times_);
  d->next_client_hello_should_at_ = now + dangling_hello_backoff(d->retry_times_);
  return 0;
}

// Sends a single reset, stops the timer and reports the event. With a cause, the reset
// acknowledges that packet's number. Passing kErrorEventTypeCount means no event: the visitor is
// not told, and the caller can carry on with the attempt.
static void send_reset_packet(dangling_connection_t *d, const kosu_sk_addr_t *remote,
                              const initial_packet_t *cause, error_event_type_e event) {
  initial_packet_t *r = init_pkt_create(0, d->protocol_version_, cause ? pkt_no_of(cause) : 0);
  if (!r) {
    RTC_LOGE(LM_BEX, "Create reset initial packet failed\n");
  } else {
    if (d->connection_id_) init_pkt_set_connection_id(r, d->connection_id_);
    init_pkt_set_rst(r);
    if (cause) init_pkt_set_ack(r);
    if (init_pkt_serialize_to(r) == 0) send_copies(d, remote, &r->serialized_cache_, 1, nullptr);
    init_pkt_destroy(r);
  }
  bex_timer_enable(d->conn_ctx_, d->dangling_timer_, false);
  RTC_LOGN(LM_BEX, "[%s] Send reset packet, error_event=%d\n", name_of(d), (int)event);
  if (event < kErrorEventTypeCount) {
    RTC_LOGE(LM_BEX, "On handshake error error_event=%d\n", (int)event);
    // Last step on purpose: the visitor may park the connection or, by starting another connect,
    // have it freed.
    if (d->visitor_ && d->visitor_->on_handshake_error)
      d->visitor_->on_handshake_error(d->context, d, remote, event);
  }
}

// Takes over the early data, prepares crypto if the config asks for it, sends the first hello and
// only then starts the timer.
int dangling_connection_connect(dangling_connection_t *d, const kosu_sk_addr_t *remote,
                                connect_params_t *params) {
  if (!d || !remote || !params) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return -1;
  }
  reset_state(d);
  if (d->bex_config_.crypto_config_is_set) {
    const crypto_config_t *c = &d->bex_config_.crypto_config;
    // An algorithm left unset falls back to AESG for the cipher and P256 for the key exchange.
    bex_tag_t aead = c->authenticated_encryption_algorithm.is_set
                         ? c->authenticated_encryption_algorithm.value
                         : BEX_TAG_AESG;
    bex_tag_t kexs =
        c->key_exchange_algorithm.is_set ? c->key_exchange_algorithm.value : BEX_TAG_P256;
    crypto_client_config_destroy(d->crypto_config_);
    d->crypto_config_ = crypto_client_config_create(kexs, aead);
    if (!d->crypto_config_) {
      // Protection was asked for: never go on in clear.
      RTC_LOGE(LM_BEX, "crypto_client_config_create failed\n");
      return -1;
    }
  } else {
    RTC_LOGI(LM_BEX, "crypto_config is not set\n");
  }
  bex_bytes_free(&d->early_data_);
  d->early_data_ = params->early_data;
  // The buffer now belongs to the connection; clearing the caller's copy prevents a second free.
  memset(&params->early_data, 0, sizeof(params->early_data));
  bex_bytes_free(&d->serialized_remote_config_);
  // Kept in serialized form because each newly built hello carries it as its option block.
  bex_config_serialize_to(&params->remote_config, &d->serialized_remote_config_);
  d->retry_times_ = 0;
  d->remote_addr = *remote;
  d->ctx_ = (uintptr_t)params->ctx;
  kosu_ts_t now = kosu_tick_now();
  if (send_client_hello(d, remote, false, now) != 0) return -1;
  bex_timer_enable(d->conn_ctx_, d->dangling_timer_, true);
  d->next_client_hello_should_at_ = now + dangling_hello_backoff(d->retry_times_);
  return 0;
}

// Does nothing before the deadline, however often the timer fires. With steady retries, hellos go
// out no earlier than 0, 150, 450, 1050 and 2250 ms after the start, then 2000 ms apart.
void dangling_connection_on_timer(dangling_connection_t *d, kosu_ts_t now) {
  if (!d || now < d->next_client_hello_should_at_) return;
  if (d->state_ == STATE_SYN_SENT) {
    d->retry_times_++;
    send_client_hello(d, &d->remote_addr, false, now);
  } else if (d->state_ == STATE_UNCONNECTED) {
    // Reached after dangling_process_data_pkt has backed off. A new hello with a new number is
    // built, and the retry count is not raised here because that function already did so.
    send_client_hello(d, &d->remote_addr, true, now);
  }
}

// Completes the handshake from the server's hello: derive keys, send the response, collect the
// peer's config and early data, then hand everything to the visitor. Returns -1 if the keys cannot
// be derived or the peer's early data cannot be opened, and the caller answers that with a reset.
static int maybe_establish(dangling_connection_t *d, const kosu_sk_addr_t *local,
                           const kosu_sk_addr_t *remote, initial_packet_t *server_hello,
                           initial_packet_t *peer_last_response, bool need_response) {
  kosu_ts_t now = kosu_tick_now();
  if (d->crypto_config_ && !d->crypter_pair_) {
    d->crypter_pair_ = crypto_handshake_utils_derive_crypto_pair_for_client(
        d->crypto_config_->key_exchange_, &d->crypto_config_->cipher_config_, server_hello,
        kClient);
    if (!d->crypter_pair_) {
      RTC_LOGE(LM_BEX, "Derive crypto pair for client failed\n");
      return -1;
    }
  }
  uint32_t client_no = pkt_no_of(d->client_hello_);
  uint32_t server_no = pkt_no_of(server_hello);
  if (need_response) {
    // The response reuses the number of our hello and acknowledges the server's.
    initial_packet_t *r = init_pkt_create(client_no, d->protocol_version_, server_no);
    if (!r) {
      RTC_LOGE(LM_BEX, "Create client response packet failed\n");
    } else {
      bool ok = true;
      if (d->connection_id_) init_pkt_set_connection_id(r, d->connection_id_);
      init_pkt_set_ack(r);
      // SYN is added only if the server's hello carried no ACK. The one caller passes a SYN+ACK,
      // so its response is a plain ACK.
      if (!init_pkt_is_ack_packet(server_hello)) init_pkt_set_syn(r);
      if (d->early_data_.count) {
        RTC_LOGD(LM_BEX, "Set client response early data\n");
        if (d->crypter_pair_ && d->crypter_pair_->encrypter) {
          // Early data goes out sealed whenever an encrypter exists. If sealing fails, the
          // response is dropped instead of being sent with the data in clear.
          wev_bytes_t sealed = {};
          if (!crypto_handshake_utils_encrypt_early_data(d->crypter_pair_, client_no,
                                                         &d->early_data_, &sealed)) {
            RTC_LOGE(LM_BEX, "crypto_handshake_utils_encrypt_early_data failed\n");
            ok = false;
          } else {
            init_pkt_set_early_data(r, &sealed);
          }
          bex_bytes_free(&sealed);
        } else {
          init_pkt_set_early_data(r, &d->early_data_);
        }
      }
      if (ok && init_pkt_is_syn_packet(r) && d->crypto_config_ &&
          !crypto_handshake_utils_fill_crypto_info(&d->crypto_config_->cipher_config_, r)) {
        RTC_LOGE(LM_BEX, "crypto_handshake_utils_fill_crypto_info failed\n");
        ok = false;
      }
      if (ok && init_pkt_serialize_to(r) == 0) {
        bool all = false;
        send_copies(d, remote, &r->serialized_cache_, d->protection_rate_, &all);
        RTC_LOGN(LM_BEX, "[%s] Send client response, pkt_no=%u res=%d\n", name_of(d), client_no,
                 all ? 1 : 0);
        init_pkt_destroy(d->client_response_);
        // Kept because the visitor receives it as our last handshake packet.
        d->client_response_ = r;
      } else {
        init_pkt_destroy(r);
      }
    }
  }
  d->retry_times_ = 0;
  // The server has answered, so no further hello may go out.
  bex_timer_enable(d->conn_ctx_, d->dangling_timer_, false);
  initial_info_t info = {};
  // The hellos used up one number on each side, so data starts one higher: with hello numbers 5
  // and 40, we send from 6 and expect 41.
  info.remote_initial_sequence = server_no + 1;
  info.local_initial_sequence = client_no + 1;
  info.handshake_delay = now - d->handshake_begin_time_;
  info.connection_id = d->connection_id_;
  info.perspective = d->perspective_;
  bex_config remote_config;
  memset(&remote_config, 0, sizeof(remote_config));
  if (server_hello->opt_.count)
    bex_config_serialize_from(&remote_config, (const uint8_t *)server_hello->opt_.values,
                              server_hello->opt_.count);
  wev_bytes_t peer_early = {};
  if (server_hello->early_data_.count) {
    // The peer's early data takes the path that matches the keys: decrypted with a pair, copied as
    // it is without one.
    if (d->crypter_pair_ && d->crypter_pair_->decrypter) {
      if (!crypto_handshake_utils_decrypt_early_data(d->crypter_pair_, client_no,
                                                     &server_hello->early_data_, &peer_early)) {
        RTC_LOGE(LM_BEX, "decrypt early data failed\n");
        return -1;
      }
    } else {
      bex_bytes_assign(&peer_early, server_hello->early_data_.values,
                       server_hello->early_data_.count);
    }
  }
  // Cleared before the call because ownership of the pair moves to the visitor; otherwise
  // destroying this connection would free the pair again.
  crypter_pair_t *pair = d->crypter_pair_;
  d->crypter_pair_ = nullptr;
  if (d->visitor_ && d->visitor_->on_handshake_finished) {
    d->visitor_->on_handshake_finished(d->context, local, remote, &info, &remote_config,
                                       &d->early_data_, &peer_early, d->client_response_,
                                       peer_last_response, pair, d->ctx_);
  } else {
    crypter_pair_destroy(pair);
  }
  // Freed once the visitor returns, so the visitor must copy what it wants to keep. Only locals
  // are touched from here on.
  bex_bytes_free(&peer_early);
  return 0;
}

// Feeds one handshake packet to the state machine. The packet stays the caller's. A reset returns
// -1, and the other outcomes return 0 even when they ended in a reset of our own.
int dangling_process_init_pkt(dangling_connection_t *d, network_handle_t *network,
                              const kosu_sk_addr_t *local, const kosu_sk_addr_t *remote,
                              initial_packet_t *packet) {
  if (!d || !remote || !packet) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return -1;
  }
  if (network) d->network_ = network;
  uint32_t acked = packet->fixed_part_.acked_pkt_no;
  if (init_pkt_is_rst_packet(packet)) {
    // A reset counts only if it acknowledges the number of the current hello. Others are logged
    // and ignored, and the attempt goes on.
    if (init_pkt_is_ack_packet(packet) && d->client_hello_ &&
        acked == pkt_no_of(d->client_hello_)) {
      RTC_LOGW(LM_BEX, "Receive valid RST, reset connection\n");
      reset_state(d);
      bex_timer_enable(d->conn_ctx_, d->dangling_timer_, false);
      if (d->visitor_ && d->visitor_->on_handshake_error)
        d->visitor_->on_handshake_error(d->context, d, remote, kResetByPeer);
    } else {
      RTC_LOGI(LM_BEX, "Recive invalid RTS: acked_pkt_no[%u], pkt_no[%u]\n", acked,
               pkt_no_of(packet));
    }
    return -1;
  }
  bool syn = init_pkt_is_syn_packet(packet), ack = init_pkt_is_ack_packet(packet);
  // A state change may need the same packet looked at again. SYN+ACK takes two rounds, SYN_SENT to
  // SYN_RCVD and then completion; a repeated bare SYN takes two as well, back to SYN_SENT and
  // forward again.
  for (int round = 0; round < 3; round++) {
    RTC_LOGN(LM_BEX, "[%s] Process init packet, state=%d\n", name_of(d), (int)d->state_);
    if (d->state_ == STATE_SYN_SENT) {
      if (!syn && !ack) {
        RTC_LOGI(LM_BEX, "Invalid initial pkt, send rst\n");
        send_reset_packet(d, remote, packet, kInvalidHandshake);
        return 0;
      }
      if (!syn) {
        RTC_LOGI(LM_BEX, "Not in STATE_SYN_RECD and recv ack\n");
        send_reset_packet(d, remote, packet, kInvalidHandshake);
        return 0;
      }
      d->state_ = STATE_SYN_RCVD;
      RTC_LOGN(LM_BEX, "[%s] State from SYN_SENT to SYNC_RCVD\n", name_of(d));
      bool ours = d->crypto_config_ != nullptr;
      bool theirs = init_pkt_get_tag(packet, BEX_TAG_CPTO, nullptr) == 0;
      // Both sides must want crypto or neither. If we ask for it and the server's hello lacks the
      // tag, the attempt ends here instead of going on unprotected.
      if (ours != theirs) {
        RTC_LOGW(LM_BEX, "the demand for crypto at the remote end is different from ours, %d:%d.\n",
                 ours ? 1 : 0, theirs ? 1 : 0);
        send_reset_packet(d, remote, packet, kInvalidHandshake);
        return 0;
      }
      if (init_pkt_get_tag(packet, BEX_TAG_PDMD, nullptr) == 0) {
        RTC_LOGW(LM_BEX, "remote demand proof but it is not supported, reply rst.\n");
        send_reset_packet(d, remote, packet, kInvalidProofDemand);
        return 0;
      }
      if (!ack) {
        RTC_LOGI(LM_BEX, "New syn from remote, start handshake\n");
        return 0;
      }
      // SYN and ACK arrived together, so the next round handles this packet as SYN_RCVD.
      continue;
    }
    if (d->state_ == STATE_SYN_RCVD) {
      if (!syn) {
        RTC_LOGI(LM_BEX, "Not syn or ack, invalid initial pkt, send rst\n");
        send_reset_packet(d, remote, packet, kInvalidHandshake);
        return 0;
      }
      if (!ack) {
        RTC_LOGW(LM_BEX, "It is syn pkt, not ack pkt, reset to sync_sent\n");
        reset_state(d);
        // reset_state leaves UNCONNECTED, which would ignore the packet; SYN_SENT lets the next
        // round read it as a new SYN.
        d->state_ = STATE_SYN_SENT;
        d->next_client_hello_should_at_ = kosu_tick_now() + dangling_hello_backoff(d->retry_times_);
        continue;
      }
      RTC_LOGD(LM_BEX, "It is an ack pkt\n");
      // After a refreshed hello, an answer to the earlier one fails here: with the hello now
      // numbered 900, a SYN+ACK for 5 is answered with a reset and ends the attempt.
      if (!d->client_hello_ || acked != pkt_no_of(d->client_hello_)) {
        RTC_LOGW(LM_BEX, "Ack pkt no[%u] not match syn pkt no[%u]\n", acked,
                 d->client_hello_ ? pkt_no_of(d->client_hello_) : 0);
        send_reset_packet(d, remote, packet, kInvalidHandshake);
        return 0;
      }
      // A pair that cannot be derived ends the attempt: never on in clear, never silent.
      if (maybe_establish(d, local, remote, packet, packet, true) != 0)
        send_reset_packet(d, remote, packet, kInvalidHandshake);
      return 0;
    }
    // UNCONNECTED: nothing was asked, nothing to answer.
    return 0;
  }
  return 0;
}

// Handles data that arrives before the handshake is complete. Each path returns -1 and sends a
// reset; the state decides whether the attempt is retried or ended.
int dangling_process_data_pkt(dangling_connection_t *d, network_handle_t *network,
                              const kosu_sk_addr_t *, const kosu_sk_addr_t *remote,
                              const uint8_t *data, size_t len) {
  if (!d || !remote || (!data && len)) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return -1;
  }
  if (network) d->network_ = network;
  RTC_LOGN(LM_BEX, "[%s] Process data packet, state=%d\n", name_of(d), (int)d->state_);
  kosu_ts_t now = kosu_tick_now();
  if (d->state_ == STATE_UNCONNECTED || d->state_ == STATE_SYN_SENT) {
    // The peer is sending data for a connection we do not have yet. The reset tells it so, and
    // since no event is reported, this attempt stays alive for another hello.
    send_reset_packet(d, remote, nullptr, kErrorEventTypeCount);
    reset_state(d);
    uint32_t shift = d->retry_times_ < 15 ? d->retry_times_ : 15;
    kosu_ts_t delay = ((now % 100) + 200) << shift;
    // The result lies between 1200 and 2000 ms. With now % 100 equal to 50, retry 0 gives 250 and
    // so 1250, retry 1 gives 1500, and from retry 2 on it is 2000. The clock's last two digits
    // spread out clients that would otherwise retry together.
    delay = delay <= 1000 ? delay + 1000 : 2000;
    d->retry_times_++;
    d->next_client_hello_should_at_ = now + delay;
    // Has to follow send_reset_packet, which switched the timer off.
    bex_timer_enable(d->conn_ctx_, d->dangling_timer_, true);
    return -1;
  }
  if (d->cached_count_ < DANGLING_MAX_CACHED_DATA_PKTS) {
    if (!d->cached_data_packets_)
      d->cached_data_packets_ = (wev_bytes_t *)kosu_calloc(DANGLING_MAX_CACHED_DATA_PKTS,
                                                           sizeof(*d->cached_data_packets_));
    if (d->cached_data_packets_ &&
        bex_bytes_assign(&d->cached_data_packets_[d->cached_count_], data, len) == 0)
      d->cached_count_++;
  }
  // Only the server's hello establishes the connection: data before it is refused.
  RTC_LOGE(LM_BEX, "Receive invalid data pkt, state[%u], fail to establish connection\n",
           (unsigned)d->state_);
  // This one names a real event, so the visitor is told; the builder then parks the attempt.
  send_reset_packet(d, remote, nullptr, kInvalidDataPacket);
  return -1;
}

// Clears the pointer and the count as well, so it can run again: the builder calls it after
// replaying the packets, and destroy calls it once more.
void dangling_destroy_cached_data_pkt(dangling_connection_t *d) {
  if (!d) return;
  for (size_t i = 0; i < d->cached_count_; i++) bex_bytes_free(&d->cached_data_packets_[i]);
  kosu_free(d->cached_data_packets_);
  d->cached_data_packets_ = nullptr;
  d->cached_count_ = 0;
}

// Does not unlink the node, so the owner must take the connection off its list first. The visitor
// is not called.
void dangling_connection_destroy(dangling_connection_t *d) {
  if (!d) return;
  // The timer goes first, so it can no longer fire with a pointer to freed memory, and while the
  // context it is registered with is still held.
  if (d->dangling_timer_ != (kosu_timer_t)-1 && d->conn_ctx_)
    bex_timer_unregister(d->conn_ctx_, d->dangling_timer_);
  dangling_destroy_cached_data_pkt(d);
  init_pkt_destroy(d->client_hello_);
  init_pkt_destroy(d->client_response_);
  crypto_client_config_destroy(d->crypto_config_);
  crypter_pair_destroy(d->crypter_pair_);
  bex_bytes_free(&d->opt_);
  bex_bytes_free(&d->early_data_);
  bex_bytes_free(&d->serialized_remote_config_);
  // Gives back the hold taken at creation, after the last use of the context.
  connection_ctx_destroy(d->conn_ctx_);
  kosu_free(d);
}
