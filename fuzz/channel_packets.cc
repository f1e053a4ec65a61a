/* Feeds hostile edge-server datagrams to a joined channel on a fake clock, through the
 * same entry the transport uses. The input is a list of records
 *   [op][sender][step][body length][body...]
 * the op picks the uri (and the inner kind of a broadcast), the sender picks the uid the
 * envelope names, the step advances the clock and runs the user or channel timers; the
 * harness builds valid envelopes around the fuzzed bodies so the handlers are reached.
 * The first input byte also picks numeric or string user ids. After each record the user
 * lists must stay within the cap, consistent with their counts and free of uid 0, and the
 * channel must still be joined unless it was fed a reset or a notice, or went silent.
 * A channel per user-id mode lives for the whole run and is reset between inputs (a channel
 * that left or began a rejoin is made anew). */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "fuzz/fuzz_block.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
#include "p2p.h"
#include "rtc_channel.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_data_stream.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_log_service.h"
#include "rtc_user.h"
#include "rtc_service.h"
#include "timer_proxy_manager.h"
#include "user_account_mgr.h"
#include "wev_dek_presence.h"
#include "wev_dek_session.h"
#include "wev_dek_stream.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"

namespace {

using fake_channel::kCid;
using fake_channel::kLocalUid;
constexpr size_t kMaxRecords = 64;
constexpr unsigned kMaxDatagrams = 256;  // per input, floods included: each input stays fast
unsigned g_budget;

std::atomic<uint64_t> &g_now_ms = fake_channel::now_ms;

// Events are queued and run on the callback thread; the handlers only have to exist.
void on_joined(connection_id_t, uint32_t uid, int) {
  if (uid == 0) abort();
}
void on_offline(connection_id_t, uint32_t uid, int) {
  if (uid == 0) abort();
}
// The account arrives NUL-terminated within its buffer, never for uid 0.
void check_user(const user_info_t *u) {
  if (!u || u->uid == 0 || !memchr(u->user_account, '\0', sizeof(u->user_account))) abort();
}
void on_joined_account(connection_id_t, const user_info_t *u, int) { check_user(u); }
void on_offline_account(connection_id_t, const user_info_t *u, int) { check_user(u); }
void on_info_updated(connection_id_t, const user_info_t *u) { check_user(u); }
void on_text(connection_id_t, int, const char *msg) {
  if (msg && strlen(msg) > 65536) abort();
}
void on_token(connection_id_t, const char *token) {
  if (!token) abort();
}
void on_conn(connection_id_t) {}
void on_mute(connection_id_t, uint32_t, bool) {}
void on_ctrl(connection_id_t, uint32_t, const void *, size_t) {}
void on_stream(connection_id_t, uint32_t, int, const char *, size_t, uint64_t) {}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}
// Holds the callback thread while an input runs: its events queue up and are delivered (and
// checked) at the end, instead of waking the thread for each one. An input's few events per
// datagram stay far below the queue's bound.
std::atomic<bool> g_parked{false};
void park(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) { g_parked.wait(true); }

int g_sent;
int capture(rtc_channel_t *, uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
            const void *msg, int) {
  // Marshal what is sent: a message the channel cannot encode is a fault too.
  static uint8_t buf[4096];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  ssize_t n = netc_marshal_typed_data(psb, server_type, uri, type, msg);
  kosu_free_psb_list(psb);
  g_sent++;
  return n < 0 ? -1 : static_cast<int>(n);
}

// Lives for the whole run: the fuzzer exits without tearing the service down. Every log line
// is formatted.
rtc_service_t *g_svc;
kosu_psb_t *g_rx;

void setup_once() {
  g_svc = &fake_channel::service(RTC_LOG_DEBUG, capture)->svc;
  g_svc->handler.on_user_joined = on_joined;
  g_svc->handler.on_user_offline = on_offline;
  g_svc->handler.on_user_mute_audio = on_mute;
  g_svc->handler.on_user_mute_video = on_mute;
  g_svc->handler.on_media_ctrl_msg = on_ctrl;
  g_svc->handler.on_stream_message = on_stream;
  g_svc->handler.on_user_joined_with_user_account = on_joined_account;
  g_svc->handler.on_user_offline_with_user_account = on_offline_account;
  g_svc->handler.on_user_info_updated = on_info_updated;
  g_svc->handler.on_error = on_text;
  g_svc->handler.on_token_privilege_will_expire = on_token;
  g_svc->handler.on_reconnecting = on_conn;
  g_svc->handler.on_connection_lost = on_conn;
  g_rx = kosu_alloc_user_psb(nullptr, 0);
  if (!g_rx) abort();
}

void free_bytes(wev_bytes_t *b) {
  if (b->allocated) kosu_free(b->values);
  kosu_dynamic_array_init(b);
}

// The channel record as service_create_channel and the join fields leave it, before its
// parts are made: what a reset copies back.
struct Kept {
  rtc_channel_t *ch = nullptr;
  rtc_channel_t fresh;
  bool listed = false;  // only the channel of the running input is in the service's list
};
Kept g_kept[2];

// The parts a joined channel has: its edge server, timers, data streams and accounts.
void make_parts(rtc_channel_t *ch, bool string_uid) {
  fake_channel::make_parts(ch);
  if (string_uid) {
    ch->join.uname = kosu_strdup("me");
    ch->join.ua_mgr = user_account_mgr_create(ch);
    if (!ch->join.uname || !ch->join.ua_mgr ||
        user_account_mgr_add_user(ch->join.ua_mgr, "me", kLocalUid) < 0)
      abort();
  }
}

// A joined channel as the login answer leaves it, without sockets.
rtc_channel_t *make_channel(bool string_uid) {
  rtc_channel_t *ch = fake_channel::new_joined_record(g_svc);
  Kept &k = g_kept[string_uid];
  k.ch = ch;
  k.listed = true;
  memcpy(static_cast<void *>(&k.fresh), ch, sizeof(*ch));
  make_parts(ch, string_uid);
  return ch;
}

void drop_channel(rtc_channel_t *ch) {
  rtc_list_del(&g_svc->channels, &ch->node);
  service_delete_channel(g_svc, ch);
}

// Left, rejoining or with sockets: only a new record is as fresh.
bool needs_new_record(const rtc_channel_t *ch) {
  return ch->join.state != cst_joined || ch->join.trans || ch->join.mabe_client ||
         ch->join.crypt_mgr || ch->join.crypt_obj || KOSU_ID_VALID(ch->join.timer) ||
         !list_empty(&ch->node2) || (ch->join.flags & RTC_CHANNEL_F_REJOIN_QUEUED);
}

// Back to what make_channel left: every part the input could have filled is freed by its own
// module (in channel_cleanup's order), then the record is copied back from when it was new
// (all its numbers, flags and times) and its parts are made again. A part this misses shows
// as a leak.
void reset_channel(bool string_uid) {
  Kept &k = g_kept[string_uid];
  rtc_channel_t *ch = k.ch;
  if (needs_new_record(ch)) {
    drop_channel(ch);
    make_channel(string_uid);
    return;
  }
  channel_statistic_fini(&ch->stats.stat);
  free_bytes(&ch->mabe.app_cert);
  free_bytes(&ch->join.token);
  free_bytes(&ch->dek.renewing_token);
  kosu_free(ch->join.name);
  kosu_free(ch->join.uname);
  channel_destroy_all_rtc_users(ch);
  data_stream_mgr_destroy(ch->join.dsm);
  user_account_mgr_destroy(ch->join.ua_mgr);
  p2p_controller_destroy(ch->join.p2p_controller);
  timer_proxy_mgr_destroy(ch->join.timer_mgr);
  channel_cleanup_dek_servers(ch);
  const list_head node = ch->node;  // its place in the service's list
  memcpy(static_cast<void *>(ch), &k.fresh, sizeof(*ch));
  ch->node = node;
  make_parts(ch, string_uid);
}

// ---- envelope building ----
struct Writer {
  std::vector<uint8_t> b;
  Writer() { b.reserve(512); }  // one allocation a datagram, not one per doubling
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(v & 0xFF), u8(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
  void raw(const uint8_t *p, size_t n) { b.insert(b.end(), p, p + n); }
  void bytes(const uint8_t *p, size_t n) { u16(static_cast<uint16_t>(n)), raw(p, n); }
};

// [length][server type][uri] + body; the length is the whole envelope's.
std::vector<uint8_t> envelope(uint16_t server_type, uint16_t uri,
                              const std::vector<uint8_t> &body) {
  Writer w;
  w.u16(static_cast<uint16_t>(WEV_HEADER_SIZE + body.size()));
  w.u16(server_type);
  w.u16(uri);
  w.raw(body.data(), body.size());
  return w.b;
}

// Reads fuzz bytes in order; zeros once they run out.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() {
    const uint8_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    const uint16_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
};

// Names that collide often: a handful of short ones, or fuzzed bytes.
void account_string(Writer &w, Reader &r) {
  static const char *const kNames[] = {"me", "bob", "alice", "carol", "", "bob\0x"};
  const uint8_t pick = r.u8();
  if (pick < 0xC0) {
    const char *s = kNames[pick % 6];
    const size_t len = pick % 6 == 5 ? 5 : strlen(s);
    w.bytes(reinterpret_cast<const uint8_t *>(s), len);
    return;
  }
  const size_t len = pick == 0xFF ? 256 + r.u8() : pick - 0xC0;  // past the name limit too
  std::vector<uint8_t> s(len);
  for (size_t i = 0; i < len; i++) s[i] = r.u8();
  w.bytes(s.data(), s.size());
}

// The account pairs carried by a stream-0x2000 message, from the fuzz bytes.
// [length of it all][count][{kind, name}...]
std::vector<uint8_t> account_pairs(Reader &r) {
  Writer w;
  w.u16(0);
  const uint16_t count = r.u8() % 12;
  w.u16(count);
  for (uint16_t i = 0; i < count; i++) {
    const uint8_t k = r.u8();
    w.u32(k < 0xF0 ? static_cast<uint32_t>(k % 3) : r.u32());
    account_string(w, r);
  }
  if (r.u8() != 0xFF) {  // else the length stays wrong
    w.b[0] = static_cast<uint8_t>(w.b.size());
    w.b[1] = static_cast<uint8_t>(w.b.size() >> 8);
  }
  return w.b;
}

uint32_t sender_of(uint8_t s) {
  static const uint32_t kOdd[] = {0,    kLocalUid, 0xFFFFFFFFu, 0x80000000u, 1, 2, 3, 1000, 1001,
                                  1002, 65535,     65536,       4000000000u, 6, 7, 8};
  return s < 240 ? 1000 + s : kOdd[s - 240];
}

constexpr uint32_t kInnerKinds[][2] = {
    {INNER_PPeerState_B, INNER_URI_PPeerState_B},
    {INNER_AUDIO_MUTED, 0},
    {INNER_AUDIO_UNMUTED, 0},
    {INNER_VIDEO_MUTED, 0},
    {INNER_VIDEO_UNMUTED, 0},
    {INNER_QUIT, 0},
    {INNER_PUnsupportedAudioCodec, 0},
    {INNER_PMediaPublishStat, 0},
    {INNER_PCustomMsg, 0},
    {3, 0},
    {8, 0},
    {11, 0},
};
constexpr size_t kInnerKindCount = sizeof(kInnerKinds) / sizeof(kInnerKinds[0]);

enum Op : uint8_t {
  kOpBroadcast,   // uri 31
  kOpBroadcast3,  // uri 97
  kOpStream,      // 119
  kOpNak,         // 120
  kOpRexferred,   // 121
  kOpSync,        // 122
  kOpUnreliable,  // 135, a data stream
  kOpAccounts,    // 135 on the account stream
  kOpPong,        // 147
  kOpRenewRes,    // 158
  kOpExpire,      // 156
  kOpNotice,      // 106
  kOpQuitRes,     // 4
  kOpLoginRes,    // 75
  kOpSubRes,      // 95
  kOpReset,       // 0xFFFF
  kOpRaw,         // a whole datagram of fuzz bytes, its length fixed up
  kOpRawUri,      // any uri with a fuzzed body
  kOpFlood,       // many senders at once (their accounts first), to reach the caps
  kOpCount
};

struct Outcome {
  bool may_leave = false;  // fed something that may end the join
};

std::vector<uint8_t> datagram(uint8_t op, uint32_t sender, Reader body, Outcome &out) {
  Writer w;
  auto rest = [&]() { w.raw(body.p, body.n); };
  auto head = [&](uint32_t uid) { w.u32(body.u8() < 0xF8 ? kCid : body.u32()), w.u32(uid); };
  switch (op % kOpCount) {
    case kOpBroadcast:
    case kOpBroadcast3: {
      const uint8_t k = body.u8();
      Writer inner;
      std::vector<uint8_t> ib(body.p, body.p + body.n);
      if (k < 0xF0) {
        inner.b = envelope(static_cast<uint16_t>(kInnerKinds[k % kInnerKindCount][0]),
                           static_cast<uint16_t>(kInnerKinds[k % kInnerKindCount][1]), ib);
      } else if (k < 0xF8) {
        Reader r = body;
        const uint16_t st = r.u16(), uri = r.u16();
        inner.b = envelope(st, uri, std::vector<uint8_t>(r.p, r.p + r.n));
      } else {
        inner.b = ib;  // no envelope of our making
      }
      w.u32(kCid);
      w.u32(sender);
      if (op % kOpCount == kOpBroadcast3) w.u16(static_cast<uint16_t>(sender)), w.u16(0);
      w.bytes(inner.b.data(), inner.b.size());
      return envelope(
          1, op % kOpCount == kOpBroadcast ? URI_PBroadcastPacket : URI_PBroadcastPacket3, w.b);
    }
    case kOpStream:
    case kOpUnreliable:
    case kOpRexferred:
    case kOpSync: {
      head(sender);
      const uint16_t sid = body.u16();
      w.u16(op % kOpCount == kOpUnreliable ? sid & ~DATA_STREAM_F_ACCOUNT : sid);
      rest();
      static const uint16_t kUris[] = {URI_PStreamMessage, URI_PStreamMessageUnreliable,
                                       URI_PStreamMessageRexferred, URI_PStreamMessageSync};
      const int i = op % kOpCount == kOpStream       ? 0
                    : op % kOpCount == kOpUnreliable ? 1
                    : op % kOpCount == kOpRexferred  ? 2
                                                     : 3;
      return envelope(1, kUris[i], w.b);
    }
    case kOpNak:
      head(sender);
      rest();
      return envelope(1, URI_PStreamMessageNak, w.b);
    case kOpAccounts: {
      head(sender);
      w.u16(static_cast<uint16_t>(DATA_STREAM_F_ACCOUNT | (body.u8() & 0x0F)));
      w.u32(body.u32());  // seq
      w.u32(body.u32());  // sent ts
      std::vector<uint8_t> pairs = account_pairs(body);
      w.bytes(pairs.data(), pairs.size());
      return envelope(1, URI_PStreamMessageUnreliable, w.b);
    }
    case kOpPong:
      head(kLocalUid);
      rest();
      return envelope(1, URI_PPong1_v7, w.b);
    case kOpRenewRes:
    case kOpQuitRes:
    case kOpSubRes:
    case kOpLoginRes: {
      w.u32(body.u8() < 0xC0 ? 0 : body.u32());  // code
      head(kLocalUid);
      rest();
      const uint8_t o = op % kOpCount;
      return envelope(1,
                      o == kOpRenewRes  ? URI_PRenewTokenRes_v2
                      : o == kOpQuitRes ? URI_PQuitDekRes
                      : o == kOpSubRes  ? URI_PStreamSubscriptionRes
                                        : URI_PLoginEncryptionDekRes_v4,
                      w.b);
    }
    case kOpExpire:
      rest();
      return envelope(1, URI_PPrivilegeWillExpireRes_v2, w.b);
    case kOpNotice:
      out.may_leave = true;
      rest();
      return envelope(1, URI_PUserNotificationRes, w.b);
    case kOpReset:
      out.may_leave = true;
      head(kLocalUid);
      rest();
      return envelope(1, URI_PConnectionReset, w.b);
    case kOpRaw: {
      // Only the length is made right; a reset or notice may be among them.
      out.may_leave = true;
      std::vector<uint8_t> d(body.p, body.p + body.n);
      if (d.size() >= 2 && d[0] != 0xFF) {
        d[0] = static_cast<uint8_t>(d.size());
        d[1] = static_cast<uint8_t>(d.size() >> 8);
      }
      return d;
    }
    default: {
      const uint16_t uri = body.u16();
      out.may_leave |= uri == URI_PConnectionReset || uri == URI_PUserNotificationRes;
      rest();
      return envelope(1, uri, w.b);
    }
  }
}

void feed(rtc_channel_t *ch, std::vector<uint8_t> &d) {
  if (g_budget == 0) return;
  g_budget--;
  fuzz::Block blk(d.data(), d.size());
  fake_channel::feed(ch, g_rx, blk.data(), blk.size());
}

// Up to 32 senders from the given one on: an account each (in string mode), then a
// state broadcast, a stream message or a quit each.
void flood(rtc_channel_t *ch, uint8_t first, Reader body) {
  const unsigned n = body.u8() % 33;
  const uint8_t how = body.u8();
  for (unsigned i = 0; i < n; i++) {
    const uint32_t uid = sender_of(static_cast<uint8_t>((first + i) % 240));
    Writer w;
    if (ch->join.uname) {
      char name[16];
      const int len = snprintf(name, sizeof(name), "u%u", how & 1 ? uid : uid % 7);
      Writer pairs;
      pairs.u16(static_cast<uint16_t>(2 + 2 + 4 + 2 + len));
      pairs.u16(1);
      pairs.u32(USER_ACCOUNT_PAIR_INFO);
      pairs.bytes(reinterpret_cast<const uint8_t *>(name), static_cast<size_t>(len));
      w.u32(kCid), w.u32(uid), w.u16(DATA_STREAM_F_ACCOUNT), w.u32(i + 1), w.u32(0);
      w.bytes(pairs.b.data(), pairs.b.size());
      std::vector<uint8_t> d = envelope(1, URI_PStreamMessageUnreliable, w.b);
      feed(ch, d);
      w.b.clear();
    }
    switch ((how >> 1) % 3) {
      case 0: {
        Writer inner;
        inner.u32(body.u8() % 2 ? 0x110 : 0x111), inner.u8(0), inner.u8(0);
        std::vector<uint8_t> ie = envelope(INNER_PPeerState_B, INNER_URI_PPeerState_B, inner.b);
        w.u32(kCid), w.u32(uid), w.u16(static_cast<uint16_t>(i)), w.u16(0);
        w.bytes(ie.data(), ie.size());
        std::vector<uint8_t> d = envelope(1, URI_PBroadcastPacket3, w.b);
        feed(ch, d);
        break;
      }
      case 1: {
        const uint8_t text[] = {'h', 'i'};
        w.u32(kCid), w.u32(uid), w.u16(1), w.u32(i + 1), w.u32(0), w.bytes(text, 2);
        std::vector<uint8_t> d = envelope(1, URI_PStreamMessageUnreliable, w.b);
        feed(ch, d);
        break;
      }
      default: {
        std::vector<uint8_t> ie = envelope(INNER_QUIT, 0, {});
        w.u32(kCid), w.u32(uid), w.bytes(ie.data(), ie.size());
        std::vector<uint8_t> d = envelope(1, URI_PBroadcastPacket, w.b);
        feed(ch, d);
        break;
      }
    }
  }
}

size_t walk(const rtc_list_t &l) {
  size_t n = 0;
  rtc_user_t *u;
  list_for_each_entry(u, &l.head, node) {
    if (u->uid == 0 || u->ch == nullptr) abort();
    if (++n > RTC_USER_MAX_PER_CHANNEL + 1) abort();
  }
  return n;
}

void check(rtc_channel_t *ch, bool may_leave) {
  const size_t on = walk(ch->users.rtc_users), off = walk(ch->users.rtc_users_offline);
  if (on != ch->users.rtc_users.count || off != ch->users.rtc_users_offline.count) abort();
  if (on + off > RTC_USER_MAX_PER_CHANNEL) abort();
  if (!may_leave && ch->join.state != cst_joined) abort();
  if (!ch->join.ua_mgr) return;
  // Accounts: ours stays, uid 0 has none, and no user is online without one. (The map
  // may have moved on from a user's name: an announcement whose last pair is refused
  // stores its earlier pairs without telling the channel.)
  if (user_account_mgr_get_uid(ch->join.ua_mgr, "me") != kLocalUid) abort();
  if (user_account_mgr_get_uname(ch->join.ua_mgr, 0)) abort();
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    if (!u->uname) abort();
  }
}

}  // namespace

// Each input reaches thousands of features that stay below libFuzzer's default rarity
// threshold (255 hits); it keeps them all in a list it scans for every feature of every run,
// most of the run's time. A lower threshold keeps the list to the rarest hundred. An
// -entropic option given on the command line wins.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  static std::vector<char *> args;
  for (int i = 0; i < *argc; i++) {
    if (strncmp((*argv)[i], "-entropic", 9) == 0) return 0;
    args.push_back((*argv)[i]);
  }
  static char threshold[] = "-entropic_feature_frequency_threshold=16";
  args.insert(args.begin() + (args.empty() ? 0 : 1), threshold);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup_once(), true);
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  const bool string_uid = data[0] & 1;
  g_svc->use_string_uid = string_uid;
  g_svc->is_banned = false;
  Kept &other = g_kept[!string_uid], &kept = g_kept[string_uid];
  if (other.listed) rtc_list_del(&g_svc->channels, &other.ch->node), other.listed = false;
  if (!kept.ch) make_channel(string_uid);
  if (!kept.listed) rtc_list_add_tail(&g_svc->channels, &kept.ch->node), kept.listed = true;
  rtc_channel_t *ch = kept.ch;
  // Joined just now, as far as the timers can tell.
  ch->join.last_joined_ts = g_now_ms.load();
  ch->dek.dek_timeout_at = g_now_ms + ch->join.dek_timeout;
  ch->dek.next_ping_should_at = g_now_ms + 1000;
  g_parked = true;
  if (kosu_mpq_queue(g_svc->cb_q, -1, -1, "park", park, 0) != 0) abort();
  Reader in{data + 1, size - 1};
  bool may_leave = false;
  g_budget = kMaxDatagrams;
  for (size_t rec = 0; rec < kMaxRecords && in.n >= 4 && g_budget; rec++) {
    const uint8_t op = in.u8(), sender = in.u8(), step = in.u8(), len = in.u8();
    const size_t blen = len < in.n ? len : in.n;
    Reader body{in.p, blen};
    in.p += blen, in.n -= blen;

    Outcome out;
    if (op % kOpCount == kOpFlood) {
      flood(ch, sender, body);
    } else {
      std::vector<uint8_t> d = datagram(op, sender_of(sender), body, out);
      feed(ch, d);
    }
    may_leave |= out.may_leave;

    // Up to 31 steps of 20 ms or up to 32 s at once, then the user or the channel timers.
    const uint8_t t = step & 0x3F;
    g_now_ms += t < 32 ? t * 20u : (t - 31u) * 1000u;
    const kosu_ts_t now = g_now_ms.load();
    if (step & 0x40) {
      if (ch->join.state == cst_joined && ch->dek.dek_timeout_at && now > ch->dek.dek_timeout_at)
        may_leave = true;  // the edge server went silent
      channel_on_timer(ch, now);
    } else if (ch->join.timer_mgr) {
      timer_proxy_mgr_check(ch->join.timer_mgr, &now);
    }
    check(ch, may_leave);
  }
  reset_channel(string_uid);
  // The callback thread delivers this input's events before the next input begins, so a
  // failing check stays with the input that caused it.
  g_parked = false;
  g_parked.notify_one();
  if (kosu_mpq_call(g_svc->cb_q, -1, "flush", noop, 0) != 0) abort();
  return 0;
}
