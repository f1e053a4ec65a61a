/* Drives two reliable data sessions through their owner tables on a fake clock: a real peer and
 * hostile datagrams (raw ones, the peer's with bytes flipped, handshake packets with chosen
 * flags and numbers), between sends, clock steps and owner state changes. A session keeps no
 * stream outside an established handshake and its number rule; unless segments were tampered
 * with, each side delivers only whole messages of the peer, at most once and in order; and
 * when only handshake packets were forged, two sides (one at least with auto-connect) left
 * alone open again together and then deliver what they accept. */
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>

#include "fuzz/fuzz_block.h"
#include "kosu_mm.h"
#include "rdt_session.h"
#include "rtc_log.h"
#include "rtc_log_service.h"

namespace {

struct Side {
  rdt_session_t *s = nullptr;
  uint32_t uid = 0, peer_uid = 0;
  bool auto_connect = true, crypto = false, p2p = false, decrypt_fails = false;
  std::deque<std::string> out;  // datagrams toward the other side
  uint32_t sent[RDT_STREAM_COUNT] = {0, 0};
  int64_t last[RDT_STREAM_COUNT] = {-1, -1};  // last message index delivered from the peer
  uint32_t broken = 0;                        // restarts the owner was told of
};

Side g_side[2];
bool g_tampered;  // a segment (not only a handshake packet) was forged or flipped

Side *side(void *ctx) { return static_cast<Side *>(ctx); }

// Message i of a stream: its index and stream, then a fixed pattern the receiver checks.
const char *pattern() {
  static char p[RDT_DATA_MSG_MAX];
  static bool done;
  for (size_t k = 0; !done && k < sizeof(p); k++) p[k] = static_cast<char>(k * 7 + 3);
  done = true;
  return p;
}

std::string message(int stream, uint32_t i, size_t len) {
  std::string m(pattern(), len < 8 ? 8 : len);
  for (int k = 0; k < 4; k++) m[(size_t)k] = static_cast<char>(i >> (24 - 8 * k));
  m[4] = static_cast<char>(stream);
  return m;
}

void on_deliver(void *ctx, rdt_stream_type_e stream, rtc_bytes_t *msg) {
  Side *s = side(ctx);
  if (msg->count > RDT_RECV_BUFFER_SIZE) abort();
  if (!g_tampered) {
    if (stream != RDT_STREAM_CMD && stream != RDT_STREAM_DATA) abort();
    if (msg->count < 8 || msg->count > RDT_DATA_MSG_MAX) abort();
    const uint8_t *p = msg->values;
    const uint32_t i = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    if (p[4] != stream || memcmp(p + 5, pattern() + 5, msg->count - 5) != 0) abort();
    // At most once and in order: a restart may lose what the sender was told of, no more.
    if ((int64_t)i <= s->last[stream]) abort();
    s->last[stream] = i;
  }
  if (msg->allocated) kosu_free(msg->values);
  msg->allocated = 0;
}

const rdt_session_ops_t kOps = {
    [](void *ctx, const char *buf, int len) {
      if (side(ctx)->out.size() < 512) side(ctx)->out.emplace_back(buf, (size_t)len);
    },
    on_deliver,
    [](void *ctx, rdt_state_e st) {
      if (st == RDT_STATE_BROKEN) side(ctx)->broken++;
    },
    [](void *, rdt_event_e, const char *, kosu_ts_t) {},
    [](void *, int, const char *) {},
    [](void *ctx) { return side(ctx)->p2p; },
    [](void *ctx) { return side(ctx)->crypto; },
    [](void *, rtc_packet_t *) { return 0; },  // stands in for the cipher: bytes unchanged
    [](void *ctx, rtc_packet_t *) { return side(ctx)->decrypt_fails ? -1 : 0; },
    [](void *ctx) { return side(ctx)->uid; },
    [](void *) { return (uint32_t)200000; },
};

void feed(Side *to, const std::string &d, kosu_ts_t now) {
  fuzz::Block blk(d.data(), d.size());
  wev_bytes_t w;
  w.count = static_cast<uint16_t>(d.size());
  w.allocated = 0;
  w.values = blk.data();
  rdt_session_on_data(to->s, &w, now);
}

void check(const Side &sd) {
  const rdt_session_t *s = sd.s;
  const uint32_t want = s->host_UCF > s->peer_UCF ? s->host_UCF : s->peer_UCF;
  if (s->nego_UCF != want) abort();
  if (s->input_token_bucket > RDT_TOKEN_BUCKET_BYTES) abort();
  const bool est = rdt_session_is_connected(s);
  for (int k = 0; k < RDT_STREAM_COUNT; k++) {
    const ze_ikcpcb *kcp = s->streams[k];
    if (!kcp) continue;
    // Streams live only within one established incarnation.
    if (!est || kcp->conv != s->nego_UCF || kcp->msgtype != k) abort();
    if (kcp->nrcv_buf > kcp->rcv_wnd || kcp->nrcv_que > kcp->rcv_wnd) abort();
  }
}

// The longest wait a stream's resends have backed off to.
uint32_t longest_rto(const ze_ikcpcb *k) {
  uint32_t m = 0;
  for (const ze_IQUEUEHEAD *p = k->snd_buf.next; p != &k->snd_buf; p = p->next) {
    const uint32_t rto = reinterpret_cast<const ze_IKCPSEG *>(p)->rto;
    if (rto > m) m = rto;
  }
  return m;
}

void tick(kosu_ts_t now) {
  for (Side &sd : g_side) rdt_session_on_timer(sd.s, now);
}

void deliver_all(kosu_ts_t now) {
  for (int round = 0; round < 4; round++)
    for (int k = 0; k < 2; k++) {
      Side &from = g_side[k];
      Side &to = g_side[1 - k];
      // Only what is queued now: the answers wait for the next round.
      for (size_t n = from.out.size(); n > 0 && !from.out.empty(); n--) {
        const std::string d = std::move(from.out.front());
        from.out.pop_front();
        feed(&to, d, now);
      }
    }
}

int send(Side &sd, int stream, size_t len, kosu_ts_t now) {
  const std::string m = message(stream, sd.sent[stream], len);
  const int r =
      rdt_session_send_data(sd.s, static_cast<rdt_stream_type_e>(stream), m.data(), m.size(), now);
  if (r == 0) sd.sent[stream]++;
  return r;
}

// Every line is still formatted (format faults show), but goes nowhere.
void quiet_log_once() {
  static bool done;
  if (done) return;
  done = true;
  log_config_t lc;
  memset(&lc, 0, sizeof(lc));
  lc.log_level = RTC_LOG_DEBUG;
  lc.log_printf = [](const char *) { return 0; };
  service_init_log(&lc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quiet_log_once();
  if (size < 1) return 0;
  const uint8_t cfg = data[0];
  kosu_ts_t now = 5000000 + (cfg >> 4);
  g_tampered = false;
  for (int k = 0; k < 2; k++) {
    Side &sd = g_side[k];
    sd = Side();
    sd.uid = 1001 + (uint32_t)k;
    sd.peer_uid = 1002 - (uint32_t)k;
    sd.auto_connect = !(cfg & (1u << k));
    sd.crypto = cfg & 4;
    const rdt_session_config_t c = {&kOps, &sd, sd.peer_uid, (connection_id_t)(11 + k),
                                    sd.auto_connect};
    sd.s = rdt_session_create(&c, now);
    if (!sd.s) abort();
    now += 1 + (cfg & 8);
  }
  Side &self = g_side[0], &peer = g_side[1];
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t len = (static_cast<size_t>(data[at + 1]) << 8 | data[at + 2]) % 2048;
    at += 3;
    // Only datagrams take bytes from the input; for the other records len is a parameter.
    const bool carries = op % 9 == 0 || op % 9 == 1 || op % 9 == 5;
    const size_t take = !carries ? 0 : len < size - at ? len : size - at;
    const std::string bytes(reinterpret_cast<const char *>(data + at), take);
    Side &to = op & 0x80 ? peer : self;
    switch (op % 9) {
      case 0:  // a raw datagram
        if (bytes.size() != RDT_PACKET_HDR_SIZE || !(bytes[1] & RDT_FLAG_SYN)) g_tampered = true;
        feed(&to, bytes, now);
        break;
      case 1: {  // the other side's next datagram lost, or bytes xor-ed in at its start
        Side &from = &to == &self ? peer : self;
        if (from.out.empty()) break;
        std::string d = from.out.front();
        from.out.pop_front();
        if (op & 8) break;
        for (size_t i = 0; i < take && i < d.size(); i++) {
          if (bytes[i]) g_tampered = true;
          d[i] ^= bytes[i];
        }
        feed(&to, d, now);
        break;
      }
      case 2:  // a message of either stream
        send(to, (op >> 3) & 1, (op >> 3) & 1 ? len * 64 : len % 300, now);
        break;
      case 3:  // time passes in 20 ms timer steps
        for (size_t t = 0; t < len % 256 + 1; t++) tick(now += 20);
        break;
      case 4:
        deliver_all(now);
        break;
      case 5: {  // a handshake packet with chosen flags and one of the numbers in use
        const rdt_session_t *s = to.s;
        const uint32_t nums[4] = {s->host_UCF, s->peer_UCF, s->nego_UCF,
                                  take >= 4
                                      ? (uint32_t)data[at] << 24 | (uint32_t)data[at + 1] << 16 |
                                            (uint32_t)data[at + 2] << 8 | data[at + 3]
                                      : s->nego_UCF + 1};
        const uint32_t ucf = nums[(op >> 3) & 3];
        const uint8_t flags = static_cast<uint8_t>(RDT_FLAG_SYN | (take ? data[at] & 0x1D : 0));
        const std::string pkt = {RDT_VERSION,
                                 static_cast<char>(flags),
                                 0,
                                 0,
                                 static_cast<char>(ucf >> 24),
                                 static_cast<char>(ucf >> 16),
                                 static_cast<char>(ucf >> 8),
                                 static_cast<char>(ucf)};
        feed(&to, pkt, now);
        break;
      }
      case 6:  // the direct path comes or goes; decryption starts or stops failing
        to.p2p = op & 8;
        to.decrypt_fails = op & 16;  // such messages are dropped, the order stays
        break;
      case 7:  // the owner holds or reopens an established session
        if (rdt_session_is_connected(to.s))
          rdt_session_update_state(to.s, op & 8 ? RDT_STATE_PENDING : RDT_STATE_OPENED);
        break;
      case 8: {  // statistics and status
        rdt_stream_stat_t st[RDT_STREAM_COUNT];
        rdt_session_statistic(to.s, st, now);
        rdt_status_info_t info;
        if (rdt_session_get_status_info(to.s, &info) != 0) abort();
        break;
      }
    }
    at += take;
    check(self);
    check(peer);
  }
  // Left alone, two sides of which one auto-connects (each established or in a handshake of
  // less than 8 s, no resend backed off beyond 30 s) open again together and deliver.
  bool settle = !g_tampered && (self.auto_connect || peer.auto_connect);
  for (Side &sd : g_side) {
    settle = settle && (rdt_session_is_connected(sd.s) || now - sd.s->handshake_start_ts < 8000);
    for (const ze_ikcpcb *k : sd.s->streams) settle = settle && (!k || longest_rto(k) <= 30000);
  }
  if (settle) {
    for (Side &sd : g_side) {
      sd.p2p = true;
      sd.decrypt_fails = false;
      if (rdt_session_get_state(sd.s) == RDT_STATE_PENDING)
        rdt_session_update_state(sd.s, RDT_STATE_OPENED);
    }
    // One last message per side and stream, sent again after a restart.
    int64_t last_sent[2][RDT_STREAM_COUNT] = {{-1, -1}, {-1, -1}};
    uint32_t broken_at[2][RDT_STREAM_COUNT] = {};
    bool done = false;
    for (int t = 0; t < 4000 && !done; t++) {
      deliver_all(now);
      tick(now += 20);
      done = true;
      for (int k = 0; k < 2; k++)
        for (int st = 0; st < RDT_STREAM_COUNT; st++) {
          Side &sd = g_side[k];
          if ((last_sent[k][st] < 0 || broken_at[k][st] != sd.broken) &&
              send(sd, st, 20, now) == 0) {
            last_sent[k][st] = sd.sent[st] - 1;
            broken_at[k][st] = sd.broken;
          }
          done = done && last_sent[k][st] >= 0 && g_side[1 - k].last[st] == last_sent[k][st];
        }
    }
    if (!done || self.s->nego_UCF != peer.s->nego_UCF) abort();
  }
  for (Side &sd : g_side) {
    rdt_session_destroy(sd.s);
    sd.s = nullptr;
  }
  return 0;
}
