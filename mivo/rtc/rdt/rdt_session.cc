// Reliable data sessions: handshake, the two KCP streams, sending and delivering messages.
#include "rdt_session.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"

namespace {

// The feedback message and its envelope around a session datagram.
constexpr int kMtuReserve = 78;
constexpr uint8_t kSynAck = RDT_FLAG_SYN | RDT_FLAG_ACK;
constexpr uint8_t kConfirmReq = RDT_FLAG_SYN | RDT_FLAG_CFM;
constexpr uint8_t kConfirmRes = RDT_FLAG_SYN | RDT_FLAG_CFM | RDT_FLAG_ACK;
static_assert(RDT_PACKET_HDR_SIZE == 8 && ze_IKCP_OVERHEAD >= RDT_PACKET_HDR_SIZE,
              "a KCP segment starts with the session header");
static_assert(RDT_RECV_BUFFER_SIZE == RDT_DATA_MSG_MAX + 42,
              "largest message plus cipher overhead");

const char *const kStateNames[] = {"CLOSED", "OPENED", "BLOCKED", "PENDING", "BROKEN"};
const char *const kHandshakeNames[] = {"CLOSED", "SYN_SENT", "SYN_RCVD", "ESTABLISHED", "CONFIRM"};
const char *const kEventNames[] = {"TryConnect", "Connected", "Disconnected"};

uint32_t uid_of(const rdt_session_t *s) { return s->peer_uid; }

bool p2p_ready(const rdt_session_t *s) { return s->ops->p2p_ready(s->ctx); }

bool own_crypto(const rdt_session_t *s) { return s->ops->crypto_on(s->ctx); }

uint32_t get_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void rdt_session_output(rdt_session_t *self, const char *buf, int len) {
  if (len <= 0 || len > 0xFFFF) return;
  self->ops->send(self->ctx, buf, len);
}

int rdt_session_kcp_output(const char *buf, int len, ze_ikcpcb *, void *user) {
  rdt_session_output(static_cast<rdt_session_t *>(user), buf, len);
  return 0;
}

void rdt_session_kcp_writelog(const char *log, ze_ikcpcb *kcp, void *user) {
  RTC_LOG(LM_RDT, RTC_LOG_DEBUG, "uid=%u kcp[%u] %s\n", uid_of(static_cast<rdt_session_t *>(user)),
          kcp ? kcp->msgtype : 0u, log);
}

void send_handshake(rdt_session_t *self, uint8_t flags) {
  const uint32_t uid = uid_of(self);
  if (flags == RDT_FLAG_SYN)
    RTC_LOG(LM_RDT, RTC_LOG_INFO, "send syn to uid=%u\n", uid);
  else if (flags == kSynAck)
    RTC_LOG(LM_RDT, RTC_LOG_INFO, "send syn+ack to uid=%u\n", uid);
  else
    RTC_LOG(LM_RDT, RTC_LOG_INFO, "send confirm-%s to uid=%u\n",
            flags == kConfirmReq ? "req" : "res", uid);
  char pkt[RDT_PACKET_HDR_SIZE] = {RDT_VERSION,
                                   static_cast<char>(flags),
                                   0,
                                   0,
                                   static_cast<char>(self->host_UCF >> 24),
                                   static_cast<char>(self->host_UCF >> 16),
                                   static_cast<char>(self->host_UCF >> 8),
                                   static_cast<char>(self->host_UCF)};
  rdt_session_output(self, pkt, sizeof(pkt));
}

// Every SYN+ACK an established session sends may come back once from a peer that answers
// each one; the next one heard is then taken for that echo.
void send_established_synack(rdt_session_t *self) {
  self->synack_echo_due = true;
  send_handshake(self, kSynAck);
}

void release_streams(rdt_session_t *self) {
  for (ze_ikcpcb *&k : self->streams) {
    ze_ikcp_release(k);
    k = nullptr;
  }
}

ze_ikcpcb *rdt_session_create_kcp(rdt_session_t *self, int type) {
  if (type != RDT_STREAM_CMD && type != RDT_STREAM_DATA) {
    RTC_LOG(LM_RDT, RTC_LOG_WARNING, "not support\n");
    return nullptr;
  }
  ze_ikcpcb *kcp = ze_ikcp_create(self->nego_UCF, self);
  if (!kcp) return nullptr;
  kcp->version = RDT_VERSION;
  kcp->msgtype = static_cast<IUINT8>(type);
  if (type == RDT_STREAM_CMD) {
    ze_ikcp_nodelay(kcp, 1, 20, 2, 1);
  } else {
    ze_ikcp_nodelay(kcp, 0, 20, 2, 0);
    kcp->rx_minrto = 1000;
    kcp->nsnd_bytes_max = self->ops->queue_bytes_max(self->ctx);
  }
  ze_ikcp_wndsize(kcp, 128, 256);
  const rtc_global_priv_cfg_t *g = rtc_global_priv_cfg_get();
  const int net_mtu = g && g->zeltu_net_mtu >= 576 ? g->zeltu_net_mtu : 1400;
  ze_ikcp_setmtu(kcp, net_mtu - kMtuReserve);
  kcp->output = rdt_session_kcp_output;
  kcp->writelog = rdt_session_kcp_writelog;
  return kcp;
}

ze_ikcpcb *get_stream(rdt_session_t *self, int type) {
  if (type != RDT_STREAM_CMD && type != RDT_STREAM_DATA) {
    RTC_LOG(LM_RDT, RTC_LOG_WARNING, "not support\n");
    return nullptr;
  }
  if (!self->streams[type]) self->streams[type] = rdt_session_create_kcp(self, type);
  return self->streams[type];
}

void report_event(rdt_session_t *self, rdt_event_e event, const char *reason, kosu_ts_t now) {
  const unsigned e = static_cast<unsigned>(event);
  RTC_LOG(LM_RDT, RTC_LOG_INFO, "uid=%u event=%s reason=%s\n", uid_of(self),
          e < 3 ? kEventNames[e] : "?", reason ? reason : "");
  self->ops->event(self->ctx, event, reason, now);
}

void rdt_session_handshake_update_state(rdt_session_t *self, rdt_handshake_state_e state,
                                        uint32_t peer_UCF, kosu_ts_t now) {
  if (state == self->handshake_state && peer_UCF == self->peer_UCF) {
    RTC_LOG(LM_RDT, RTC_LOG_DEBUG, "handshake state need not update in %s\n",
            rdt_handshake_state_name(state));
    return;
  }
  const bool to_progress = state == RDT_HANDSHAKE_STATE_SYN_SENT ||
                           state == RDT_HANDSHAKE_STATE_SYN_RCVD ||
                           state == RDT_HANDSHAKE_STATE_CONFIRM;
  const bool from_rest = self->handshake_state == RDT_HANDSHAKE_STATE_CLOSED ||
                         self->handshake_state == RDT_HANDSHAKE_STATE_ESTABLISHED;
  if (to_progress && from_rest) self->handshake_start_ts = now;
  if (to_progress && self->handshake_period != RDT_HANDSHAKE_PERIOD_MS) {
    self->handshake_period = RDT_HANDSHAKE_PERIOD_MS;
    self->next_handshake_at = now + RDT_HANDSHAKE_PERIOD_MS;
  }
  RTC_LOG(LM_RDT, RTC_LOG_INFO, "uid=%u handshake %s => %s, peer_UCF=%u\n", uid_of(self),
          rdt_handshake_state_name(self->handshake_state), rdt_handshake_state_name(state),
          peer_UCF);
  self->handshake_state = state;
  self->peer_UCF = peer_UCF;
  self->nego_UCF = self->host_UCF > peer_UCF ? self->host_UCF : peer_UCF;
  if (state == RDT_HANDSHAKE_STATE_ESTABLISHED) {
    self->synack_echo_due = false;
    rdt_session_update_state(self, RDT_STATE_OPENED);
    report_event(self, RDT_EVENT_CONNECTED, "", now);
  }
}

void rdt_session_handshake_start(rdt_session_t *self, kosu_ts_t now) {
  if (self->rdt_auto_connect) {
    send_handshake(self, RDT_FLAG_SYN);
    rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_SYN_SENT, 0, now);
    report_event(self, RDT_EVENT_TRY_CONNECT, "Sent-Syn", now);
  } else {
    send_handshake(self, kConfirmReq);
    rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_CONFIRM, 0, now);
  }
}

// A restart is sound only when both ends drop their streams together. A request carrying our
// own number, or an established peer's current one, is a replay, a reflection or a late
// duplicate: acting on it would reset one end only and stall the streams for good.
bool is_stale_request(const rdt_session_t *self, uint32_t ucf) {
  return self->handshake_state == RDT_HANDSHAKE_STATE_ESTABLISHED &&
         (ucf == self->peer_UCF || ucf == self->host_UCF);
}

// Leaves an established session for a new handshake. The new own number lies above the
// numbers in use, so the peer sees a restart in every handshake packet we send and drops its
// streams too (whichever side started), and no segment of the old streams fits the new ones.
// Both sides may restart from the same numbers: a parity taken from the uids keeps their new
// numbers apart, as a peer's number equal to our own would be taken for a reflection. For the
// same reason it is never `seen`, the number just heard: a session opened on a forged number
// does not know the peer's own, and the peer's first answer may carry just that one.
void restart_streams(rdt_session_t *self, uint32_t seen) {
  release_streams(self);
  rdt_session_update_state(self, RDT_STATE_BROKEN);
  const uint32_t parity = self->ops->local_uid(self->ctx) > self->peer_uid ? 1 : 0;
  uint32_t next = self->nego_UCF + 1;
  if ((next & 1) != parity) next++;
  if (next <= self->nego_UCF) next = 2 | parity;  // wrapped; 0 means "unknown"
  if (next == seen) next = next + 2 > next ? next + 2 : 2 | parity;
  self->host_UCF = next;
  self->last_synack_answer_at = 0;
  self->synack_echo_due = false;
}

// A peer that streams to us under numbers we do not run holds a view of the session we do
// not share, and a closed side never speaks by itself: tell it our number, at most once a
// period. A peer that runs the same numbers only answers; one that does not restarts.
void send_notice(rdt_session_t *self, uint8_t flags, kosu_ts_t now) {
  if (self->last_synack_answer_at && now - self->last_synack_answer_at < RDT_HANDSHAKE_PERIOD_MS)
    return;
  self->last_synack_answer_at = now;
  if (flags == kSynAck && self->handshake_state == RDT_HANDSHAKE_STATE_ESTABLISHED)
    send_established_synack(self);
  else
    send_handshake(self, flags);
}

void on_confirm(rdt_session_t *self, bool ack, uint32_t ucf, kosu_ts_t now) {
  RTC_LOG(LM_RDT, RTC_LOG_INFO, "confirm: uid=%u peer_UCF=%u ack=%d\n", uid_of(self), ucf,
          ack ? 1 : 0);
  if (ack) {
    if (self->handshake_state == RDT_HANDSHAKE_STATE_CONFIRM)
      rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_CLOSED, ucf, now);
    return;
  }
  if (self->handshake_state != RDT_HANDSHAKE_STATE_ESTABLISHED) {
    send_handshake(self, kConfirmRes);
    return;
  }
  if (is_stale_request(self, ucf)) {
    // A side without auto-connect asks with its number until it is answered; taken as open
    // (by a SYN+ACK of that number, which anyone could forge) we would leave it asking for
    // ever. So the answer goes, and a SYN+ACK that lets it open, at most once a period.
    if (ucf == self->peer_UCF && ucf != self->host_UCF &&
        (!self->last_synack_answer_at ||
         now - self->last_synack_answer_at >= RDT_HANDSHAKE_PERIOD_MS)) {
      self->last_synack_answer_at = now;
      send_handshake(self, kConfirmRes);
      send_established_synack(self);
      return;
    }
    RTC_LOG_RATELIMITED(LM_RDT, RTC_LOG_WARNING, 1000, 3,
                        "uid=%u confirm of a running session (%u) ignored\n", uid_of(self), ucf);
    return;
  }
  restart_streams(self, ucf);
  // Both kinds start over rather than wait closed, so the peer hears of the restart.
  RTC_LOG(LM_RDT, RTC_LOG_INFO, "confirm to restart handshake with %u\n", uid_of(self));
  report_event(self, RDT_EVENT_DISCONNECTED, self->rdt_auto_connect ? "Confirm-1" : "Confirm-0",
               now);
  rdt_session_handshake_start(self, now);
}

void on_syn(rdt_session_t *self, bool ack, uint32_t ucf, kosu_ts_t now) {
  switch (self->handshake_state) {
    case RDT_HANDSHAKE_STATE_CLOSED:
      rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
      send_handshake(self, kSynAck);
      report_event(self, RDT_EVENT_TRY_CONNECT, "Recv-Sync", now);
      break;
    case RDT_HANDSHAKE_STATE_SYN_SENT:
      // A SYN+ACK with our own number may be our SYN reflected: it only starts the exchange
      // (a peer that really holds the same number still establishes on the next round).
      if (ack && ucf != self->host_UCF) {
        rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_ESTABLISHED, ucf, now);
      } else {
        rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
        send_handshake(self, kSynAck);
      }
      break;
    case RDT_HANDSHAKE_STATE_SYN_RCVD:
      if (ucf == self->peer_UCF) {
        if (ack)
          rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_ESTABLISHED, ucf, now);
        else
          send_handshake(self, kSynAck);
      } else {
        RTC_LOG(LM_RDT, RTC_LOG_INFO, "peer ucf change %u => %u\n", self->peer_UCF, ucf);
        rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
        send_handshake(self, kSynAck);
        report_event(self, RDT_EVENT_TRY_CONNECT, "UCF-Change-0", now);
      }
      break;
    case RDT_HANDSHAKE_STATE_ESTABLISHED:
      if (ucf == self->peer_UCF) {
        if (!ack) {
          send_established_synack(self);
          break;
        }
        // A peer still waiting retries every period, so one answer per period reaches it;
        // answering every SYN+ACK would let two established sides ping-pong for ever. A peer
        // that answers each SYN+ACK returns ours a round trip later, and with a round trip of
        // a period or more the period alone lets one pair circulate for good: so the SYN+ACK
        // after each answer is taken for its echo. A waiting peer loses one retry to that,
        // and the circulating pairs end, as no answer follows an echo.
        if (self->synack_echo_due) {
          self->synack_echo_due = false;
          break;
        }
        if (self->last_synack_answer_at &&
            now - self->last_synack_answer_at < RDT_HANDSHAKE_PERIOD_MS)
          break;
        self->last_synack_answer_at = now;
        send_established_synack(self);
      } else if (is_stale_request(self, ucf)) {
        RTC_LOG_RATELIMITED(LM_RDT, RTC_LOG_WARNING, 1000, 3,
                            "uid=%u syn with the own number %u ignored\n", uid_of(self), ucf);
      } else {
        restart_streams(self, ucf);
        rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
        send_handshake(self, kSynAck);
        report_event(self, RDT_EVENT_DISCONNECTED, "UCF-Change-1", now);
        report_event(self, RDT_EVENT_TRY_CONNECT, "UCF-Change-1", now);
      }
      break;
    case RDT_HANDSHAKE_STATE_CONFIRM:
      break;
  }
}

void deliver(rdt_session_t *self, ze_ikcpcb *kcp, int len, int encrypted) {
  const bool own = own_crypto(self);
  if ((encrypted != 0) != own) {
    RTC_LOG(LM_RDT, RTC_LOG_WARNING, "encryption different(%d, %d), drop pkt\n", encrypted,
            own ? 1 : 0);
    self->ops->error(self->ctx, ERR_DECRYPTION_FAILED, "rdt: diff err");
    return;
  }
  rtc_bytes_t out = {static_cast<uint32_t>(len), 0, reinterpret_cast<uint8_t *>(self->buffer)};
  if (own) {
    rtc_packet_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.type = RTC_PACKET_TYPE_RDT;
    pkt.uid = uid_of(self);
    pkt.rtc_payload = out;
    if (self->ops->decrypt(self->ctx, &pkt) < 0) {
      RTC_LOG(LM_RDT, RTC_LOG_WARNING, "decrypt failed\n");
      self->ops->error(self->ctx, ERR_DECRYPTION_FAILED, "rdt: decrypt err");
      return;
    }
    out = pkt.rtc_payload;
  }
  self->ops->deliver(self->ctx, static_cast<rdt_stream_type_e>(kcp->msgtype), &out);
  if (out.allocated) kosu_free(out.values);
}

void read_stream(rdt_session_t *self, ze_ikcpcb *kcp) {
  // Each turn takes one message off the queue, so the loop ends with the queue.
  for (;;) {
    int encrypted = 0;
    const int n =
        ze_ikcp_recv(kcp, self->buffer, static_cast<int>(sizeof(self->buffer)), &encrypted);
    if (n == -3) {
      const int size = ze_ikcp_discard(kcp);
      RTC_LOG(LM_RDT, RTC_LOG_WARNING, "uid=%u stream %u message of %d bytes too large, dropped\n",
              uid_of(self), kcp->msgtype, size);
      if (size < 0) break;
      continue;
    }
    if (n < 0) break;
    deliver(self, kcp, n, encrypted);
  }
}

// Sends what a stream holds now rather than at its next interval tick. The update moves the
// stream's clock to now, so the segments carry the time they leave; it flushes by itself when
// the tick is due, and a new stream's first flush only opens its congestion window.
void flush_now(ze_ikcpcb *kcp, kosu_ts_t now) {
  ze_ikcp_update(kcp, static_cast<IUINT32>(now));
  if (kcp->nsnd_que || kcp->ackcount || kcp->probe) ze_ikcp_flush(kcp);
}

void release_block(rdt_session_t *self, ze_ikcpcb *kcp) {
  if (kcp->msgtype == RDT_STREAM_DATA && self->state == RDT_STATE_BLOCKED &&
      ze_ikcp_can_release_block(kcp))
    rdt_session_update_state(self, RDT_STATE_OPENED);
}

void stat_stream(rdt_session_t *self, int i, rdt_stream_stat_t *out, kosu_ts_t now) {
  ze_ikcpcb *kcp = self->streams[i];
  rdt_stream_stat_t *st = &self->stats[i];
  if (!st->inter.is_set) {
    st->inter.is_set = true;
    st->inter.last_cal_ts = now;
  } else {
    const kosu_ts_t dt = now - st->inter.last_cal_ts;
    st->inter.last_cal_ts = now;
    if (dt >= 1 && dt <= 50000) {
      const ze_ikcpstat &k = kcp->stat;
      const auto kbps = [dt](uint32_t bytes) {
        return static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 8 / dt);
      };
      st->input_pkts = k.input_pkts;
      st->input_bytes = k.input_bytes;
      st->input_kbps = kbps(k.input_bytes);
      st->send_pkts = k.send_pkts;
      st->send_bytes = k.send_bytes;
      st->send_kbps = kbps(k.send_bytes);
      st->recv_pkts = k.recv_pkts;
      st->recv_bytes = k.recv_bytes;
      st->recv_kbps = kbps(k.recv_bytes);
      st->deli_pkts = k.deli_pkts;
      st->deli_bytes = k.deli_bytes;
      st->deli_kbps = kbps(k.deli_bytes);
      st->send_retx_pkts = k.send_retx_pkts;
      st->recv_retx_pkts = k.recv_retx_pkts;
      st->send_loss = k.send_retx_pkts < k.send_pkts
                          ? static_cast<uint16_t>(static_cast<uint64_t>(k.send_retx_pkts) * 100 /
                                                  (k.send_pkts - k.send_retx_pkts))
                          : 0;
      st->send_srtt = static_cast<uint32_t>(kcp->rx_srtt);
      st->send_cwnd = kcp->cwnd;
      if (out) *out = *st;
      RTC_LOG(LM_RDT, RTC_LOG_INFO,
              "[stream-%d][send] input %u/%u %ukbps, send %u/%u %ukbps, retx %u loss %u%% "
              "srtt %u cwnd %u\n",
              i, st->input_pkts, st->input_bytes, st->input_kbps, st->send_pkts, st->send_bytes,
              st->send_kbps, st->send_retx_pkts, st->send_loss, st->send_srtt, st->send_cwnd);
      RTC_LOG(LM_RDT, RTC_LOG_INFO,
              "[stream-%d][recv] recv %u/%u %ukbps, deli %u/%u %ukbps, retx %u\n", i, st->recv_pkts,
              st->recv_bytes, st->recv_kbps, st->deli_pkts, st->deli_bytes, st->deli_kbps,
              st->recv_retx_pkts);
    }
  }
  ze_ikcp_stat_reset(kcp);
  const auto keep = st->inter;
  memset(st, 0, sizeof(*st));
  st->inter = keep;
}

}  // namespace

extern "C" {

const char *rdt_state_name(rdt_state_e state) {
  const unsigned s = static_cast<unsigned>(state);
  return s < 5 ? kStateNames[s] : "?";
}

const char *rdt_handshake_state_name(rdt_handshake_state_e state) {
  const unsigned s = static_cast<unsigned>(state);
  return s < 5 ? kHandshakeNames[s] : "?";
}

rdt_session_t *rdt_session_create(const rdt_session_config_t *config, kosu_ts_t now) {
  if (!config || !config->ops) return nullptr;
  auto *self = static_cast<rdt_session_t *>(kosu_calloc(1, sizeof(rdt_session_t)));
  if (!self) return nullptr;
  self->ops = config->ops;
  self->ctx = config->ctx;
  self->peer_uid = config->peer_uid;
  self->conn_id = config->conn_id;
  self->rdt_auto_connect = config->rdt_auto_connect;
  self->state = RDT_STATE_CLOSED;
  self->handshake_state = RDT_HANDSHAKE_STATE_CLOSED;
  self->handshake_period = RDT_HANDSHAKE_PERIOD_MS;
  self->handshake_start_ts = now;
  self->host_UCF = static_cast<uint32_t>(now);
  self->input_token_bucket = RDT_TOKEN_BUCKET_BYTES;
  ze_ikcp_allocator(kosu_malloc_impl, kosu_free_impl);
  rdt_session_handshake_start(self, now);
  return self;
}

void rdt_session_destroy(rdt_session_t *self) {
  if (!self) {
    RTC_LOG(LM_RDT, RTC_LOG_WARNING, "destroy a NULL rdt session\n");
    return;
  }
  release_streams(self);
  kosu_free(self);
}

bool rdt_session_is_connected(const rdt_session_t *self) {
  return self && self->handshake_state == RDT_HANDSHAKE_STATE_ESTABLISHED;
}

bool rdt_session_is_established(const rdt_session_t *self) {
  return rdt_session_is_connected(self);
}

rdt_state_e rdt_session_get_state(const rdt_session_t *self) {
  return self ? self->state : RDT_STATE_CLOSED;
}

rdt_handshake_state_e rdt_session_get_handshake_state(const rdt_session_t *self) {
  return self ? self->handshake_state : RDT_HANDSHAKE_STATE_CLOSED;
}

void rdt_session_update_state(rdt_session_t *self, rdt_state_e state) {
  if (!self || self->state == state) return;
  RTC_LOG(LM_RDT, RTC_LOG_CRIT, "uid=%u update state %s => %s\n", uid_of(self),
          rdt_state_name(self->state), rdt_state_name(state));
  self->state = state;
  self->ops->state_changed(self->ctx, state);
}

void rdt_session_on_data(rdt_session_t *self, const wev_bytes_t *bytes, kosu_ts_t now) {
  if (!self || !bytes) return;
  if (!bytes->values || bytes->count < RDT_PACKET_HDR_SIZE) {
    RTC_LOG_RATELIMITED(LM_RDT, RTC_LOG_WARNING, 1000, 3, "uid=%u short rdt packet %u dropped\n",
                        uid_of(self), static_cast<unsigned>(bytes->count));
    return;
  }
  const auto *p = static_cast<const uint8_t *>(bytes->values);
  const uint8_t flags = p[1];
  const uint32_t ucf = get_be32(p + 4);
  const bool syn = flags & RDT_FLAG_SYN, ack = flags & RDT_FLAG_ACK, cfm = flags & RDT_FLAG_CFM;
  if (syn && cfm) {
    on_confirm(self, ack, ucf, now);
    return;
  }
  if (syn && (flags & RDT_FLAG_KEP)) return;
  if (syn) {
    on_syn(self, ack, ucf, now);
    return;
  }
  if (self->handshake_state != RDT_HANDSHAKE_STATE_ESTABLISHED) {
    RTC_LOG(LM_RDT, RTC_LOG_DEBUG, "uid=%u data in handshake state %s dropped\n", uid_of(self),
            rdt_handshake_state_name(self->handshake_state));
    if (self->handshake_state == RDT_HANDSHAKE_STATE_CLOSED) send_notice(self, kConfirmReq, now);
    return;
  }
  if (ucf != self->nego_UCF) {
    RTC_LOG_RATELIMITED(LM_RDT, RTC_LOG_CRIT, 1000, 3, "uid=%u error ucf\n", uid_of(self));
    send_notice(self, kSynAck, now);
    return;
  }
  const int type = p[2] & 0x0F;
  ze_ikcpcb *kcp = get_stream(self, type);
  if (!kcp) return;
  // The stream's clock moves first, so the acknowledgements in this datagram time the
  // round trip to now.
  ze_ikcp_update(kcp, static_cast<IUINT32>(now));
  const int r = ze_ikcp_input(kcp, static_cast<const char *>(bytes->values), bytes->count);
  if (r < 0)
    RTC_LOG_RATELIMITED(LM_RDT, RTC_LOG_WARNING, 1000, 3, "uid=%u kcp input error=%d\n",
                        uid_of(self), r);
  // What completed is handed on at once, and the acknowledgements (with what the peer's
  // acknowledgements let into the window) leave now: waiting for the tick would add up to
  // an interval each way.
  read_stream(self, kcp);
  release_block(self, kcp);
  flush_now(kcp, now);
}

void rdt_session_on_timer(rdt_session_t *self, kosu_ts_t now) {
  if (!self || self->handshake_state == RDT_HANDSHAKE_STATE_CLOSED) return;
  if (self->handshake_state != RDT_HANDSHAKE_STATE_ESTABLISHED) {
    if (now >= self->next_handshake_at) {
      if (now - self->handshake_start_ts >= RDT_HANDSHAKE_TIMEOUT_MS) {
        RTC_LOG(LM_RDT, RTC_LOG_WARNING, "timeout stop handshake with uid=%u\n", uid_of(self));
        rdt_session_handshake_update_state(self, RDT_HANDSHAKE_STATE_CLOSED, 0, now);
        return;
      }
      if (now - self->handshake_start_ts > RDT_HANDSHAKE_BACKOFF_AFTER_MS) {
        self->handshake_period *= 2;
        if (self->handshake_period > RDT_HANDSHAKE_PERIOD_MAX_MS)
          self->handshake_period = RDT_HANDSHAKE_PERIOD_MAX_MS;
      }
      self->next_handshake_at = now + self->handshake_period;
      if (self->handshake_state == RDT_HANDSHAKE_STATE_CONFIRM)
        send_handshake(self, kConfirmReq);
      else if (self->handshake_state == RDT_HANDSHAKE_STATE_SYN_RCVD)
        send_handshake(self, kSynAck);
      else
        send_handshake(self, RDT_FLAG_SYN);
    }
  } else {
    for (int i = 0; i < RDT_STREAM_COUNT; i++) {
      ze_ikcpcb *kcp = self->streams[i];
      if (!kcp) continue;
      ze_ikcp_update(kcp, static_cast<IUINT32>(now));
      release_block(self, kcp);
      read_stream(self, kcp);
    }
  }
  if (self->handshake_state != RDT_HANDSHAKE_STATE_CLOSED && now >= self->next_tb_upd_at) {
    self->next_tb_upd_at = now + 1000;
    self->input_token_bucket = RDT_TOKEN_BUCKET_BYTES;
  }
}

int rdt_session_send_data(rdt_session_t *self, rdt_stream_type_e type, const void *msg,
                          size_t length, kosu_ts_t now) {
  if (!self || length > RDT_DATA_MSG_MAX || (length && !msg)) return -1;
  if (type == RDT_STREAM_CMD) {
    if (self->state != RDT_STATE_OPENED && self->state != RDT_STATE_BLOCKED) return -1;
  } else if (type == RDT_STREAM_DATA) {
    if (self->state != RDT_STATE_OPENED) return -1;
  } else {
    return -1;
  }
  ze_ikcpcb *kcp = get_stream(self, type);
  if (!kcp) {
    RTC_LOG(LM_RDT, RTC_LOG_ERROR, "Check (%s) error\n", "kcp");
    return -1;
  }
  const uint32_t len = static_cast<uint32_t>(length);
  if (type == RDT_STREAM_CMD) {
    if (now - self->last_cmd_check_at >= 1000) {
      self->last_cmd_check_at = now;
      self->last_cmd_check_cnt = 1;
    } else if (self->last_cmd_check_cnt >= RDT_CMD_PER_SECOND && !p2p_ready(self)) {
      return -3;
    } else {
      self->last_cmd_check_cnt++;
    }
  } else if (self->input_token_bucket < static_cast<int32_t>(len) && !p2p_ready(self)) {
    return -5;
  }
  const char *data = static_cast<const char *>(msg);
  int wire_len = static_cast<int>(len);
  rtc_packet_t pkt;
  memset(&pkt, 0, sizeof(pkt));
  bool encrypted = false;
  if (own_crypto(self)) {
    pkt.type = RTC_PACKET_TYPE_RDT;
    pkt.uid = self->ops->local_uid(self->ctx);
    pkt.rtc_payload.count = len;
    pkt.rtc_payload.values = static_cast<uint8_t *>(const_cast<void *>(msg));
    if (self->ops->encrypt(self->ctx, &pkt) < 0) {
      RTC_LOG(LM_RDT, RTC_LOG_WARNING, "encrypt rdt data failed\n");
      return -4;
    }
    data = reinterpret_cast<const char *>(pkt.rtc_payload.values);
    wire_len = static_cast<int>(pkt.rtc_payload.count);
    encrypted = true;
  }
  const int r = ze_ikcp_send(kcp, data, wire_len, encrypted ? 1 : 0);
  int result = 0;
  if (r == 0) {
    // A message on an idle stream leaves now, not at the next interval tick.
    flush_now(kcp, now);
  } else if (r == -ze_IKCP_ERR_QUEUE_FULL) {
    rdt_session_update_state(self, RDT_STATE_BLOCKED);
    result = -2;
  } else if (r < 0) {
    RTC_LOG(LM_RDT, RTC_LOG_WARNING, "uid=%u kcp_send err=%d\n", uid_of(self), r);
    result = -1;
  }
  if (type == RDT_STREAM_DATA) self->input_token_bucket -= static_cast<int32_t>(len);
  if (pkt.rtc_payload.allocated) kosu_free(pkt.rtc_payload.values);
  return result;
}

int rdt_session_get_status_info(rdt_session_t *self, rdt_status_info_t *info) {
  if (!self || !info) return -1;
  memset(info, 0, sizeof(*info));
  info->conn_id = self->conn_id;
  info->peer_uid = uid_of(self);
  info->state = self->state;
  for (int i = 0; i < RDT_STREAM_COUNT; i++) {
    const ze_ikcpcb *k = self->streams[i];
    if (!k) continue;
    info->send_queue_size[i] = static_cast<int>(k->nsnd_que + k->nsnd_buf);
    info->recv_queue_size[i] = static_cast<int>(k->nrcv_que + k->nrcv_buf);
  }
  return 0;
}

void rdt_session_statistic(rdt_session_t *self, rdt_stream_stat_t stats[RDT_STREAM_COUNT],
                           kosu_ts_t now) {
  if (!self || self->handshake_state != RDT_HANDSHAKE_STATE_ESTABLISHED) return;
  for (int i = 0; i < RDT_STREAM_COUNT; i++)
    if (self->streams[i]) stat_stream(self, i, stats ? &stats[i] : nullptr, now);
}

}  // extern "C"
