// The report server of the local test network: decode, count, acknowledge.
#include "testnet_report.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <tuple>

#include "compiled/counter.pb-c.h"
#include "compiled/hempi_report_items.pb-c.h"
#include "compiled/jusp.pb-c.h"
#include "compiled/mivo.pb-c.h"
#include "compiled/payload.pb-c.h"

namespace {

// The shortest datagram accepted, the offset of the protobuf envelope, and the size of an
// acknowledgement.
constexpr size_t kHeader = 20;  // u16 length, type, qos, seq, sent_ts, vid, cid

// Ties an envelope id to the descriptor that unpacks its message. name appears in the statistics
// and in the malformed log line.
struct Kind {
  int id;
  const char *name;
  const ProtobufCMessageDescriptor *desc;
  // Set it only for messages whose struct starts with base and then sid: head_ok reads sid through
  // a cast and would take another field for a pointer.
  bool hempi;  // opens with the common head (sid first)
};

// testnet_report_handle treats ids 1, 2 and 5 specially by number. The others are unpacked,
// checked for their head where flagged, and counted.
const Kind kKinds[] = {
    {1, "CounterCompact", &io__zeltu__pb__counter_compact__descriptor, false},
    {2, "JuspInfo", &io__zeltu__pb__jusp_info__descriptor, false},
    {3, "Session", &io__zeltu__pb__hempi__session__descriptor, true},
    {4, "Quit", &io__zeltu__pb__hempi__quit__descriptor, true},
    {5, "Mabe", &io__zeltu__pb__hempi__mabe__descriptor, true},
    {6, "Dek", &io__zeltu__pb__hempi__dek__descriptor, true},
    {7, "FirstAudioPacketSent", &io__zeltu__pb__hempi__first_audio_packet_sent__descriptor, true},
    {8, "FirstAudioPacketReceived", &io__zeltu__pb__hempi__first_audio_packet_received__descriptor,
     true},
    {9, "AudioSendingStopped", &io__zeltu__pb__hempi__audio_sending_stopped__descriptor, true},
    {12, "FirstVideoPacketSent", &io__zeltu__pb__hempi__first_video_packet_sent__descriptor, true},
    {13, "FirstVideoPacketReceived", &io__zeltu__pb__hempi__first_video_packet_received__descriptor,
     true},
    {14, "VideoSendingStopped", &io__zeltu__pb__hempi__video_sending_stopped__descriptor, true},
    {17, "PeerOnlineStatus", &io__zeltu__pb__hempi__peer_online_status__descriptor, true},
    {18, "PeerOfflineStatus", &io__zeltu__pb__hempi__peer_offline_status__descriptor, true},
    {19, "AudioMutePeerStatus", &io__zeltu__pb__hempi__audio_mute_peer_status__descriptor, true},
    {20, "VideoMutePeerStatus", &io__zeltu__pb__hempi__video_mute_peer_status__descriptor, true},
    {21, "AudioMuteAllStatus", &io__zeltu__pb__hempi__audio_mute_all_status__descriptor, true},
    {22, "VideoMuteAllStatus", &io__zeltu__pb__hempi__video_mute_all_status__descriptor, true},
    {23, "RenewToken", &io__zeltu__pb__hempi__renew_token__descriptor, true},
    {24, "RenewTokenRes", &io__zeltu__pb__hempi__renew_token_res__descriptor, true},
    {94, "P2pStunLoginSuccess", &io__zeltu__pb__hempi__p2p_stun_login_success__descriptor, true},
    {95, "P2pStunLoginFailed", &io__zeltu__pb__hempi__p2p_stun_login_failed__descriptor, true},
    {96, "P2pPeerTryTouch", &io__zeltu__pb__hempi__p2p_peer_try_touch__descriptor, true},
    {97, "P2pPeerConnected", &io__zeltu__pb__hempi__p2p_peer_connected__descriptor, true},
    {98, "P2pPeerDisconnected", &io__zeltu__pb__hempi__p2p_peer_disconnected__descriptor, true},
    {99, "P2pStart", &io__zeltu__pb__hempi__p2p_start__descriptor, true},
    {100, "P2pStop", &io__zeltu__pb__hempi__p2p_stop__descriptor, true},
    {114, "Event", &io__zeltu__pb__event__descriptor, false},
    {136, "FirstVideoFrameDecoded", &io__zeltu__pb__hempi__first_video_frame_decoded__descriptor,
     true},
    {137, "FirstVideoFrameDrawed", &io__zeltu__pb__hempi__first_video_frame_drawed__descriptor,
     true},
};

const Kind *kind_of(int32_t id) {
  for (const Kind &k : kKinds)
    if (k.id == id) return &k;
  return nullptr;
}

// Low byte first: 0x14 0x00 gives 20.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// The common head's sid is the 32-character session id of the join.
bool head_ok(const ProtobufCMessage *m) {
  // Every hempi message struct starts with base, then sid.
  const char *sid = reinterpret_cast<const Io__Zeltu__Pb__Hempi__Quit *>(m)->sid;
  return sid && strlen(sid) == 32;
}

constexpr int32_t kTagErrorCode = 6;
constexpr int32_t kFirstOf2s = 521;   // video uplink cost: the 2-second channel group
constexpr int32_t kFirstOf6s = 4000;  // task queue length: in the 6-second service group

// Every item complete and tagged; the session id of the join.
bool counters_ok(const Io__Zeltu__Pb__CounterCompact *c) {
  // A report without items is refused as well.
  if (!c->sid || strlen(c->sid) != 32 || c->n_items == 0) return false;
  for (size_t i = 0; i < c->n_items; i++) {
    const Io__Zeltu__Pb__Item *it = c->items[i];
    // A stream id may be absent but not an explicit 0, because take_counters files items without a
    // stream under 0.
    if (!it || !it->has_lts || !it->has_id || !it->has_value || !it->has_tagerrorcode ||
        it->tagerrorcode != kTagErrorCode || (it->has_streamid && it->streamid == 0))
      return false;
  }
  return true;
}

}  // namespace

// What the accepted reports leave behind: totals, plus the latest values by key.
// testnet_report_handle fills it and the query functions read it. Nothing is removed before the
// whole object is destroyed.
struct testnet_report {
  uint32_t passes_2s = 0;
  uint32_t passes_6s = 0;
  // The stream is ignored here, so items of two streams with the same peer and id overwrite each
  // other; stream_counters keeps them apart.
  std::map<std::pair<uint32_t, int32_t>, int32_t> counters;  // (peer, id) -> last value
  std::map<std::tuple<uint32_t, int32_t, uint32_t>, int32_t> stream_counters;  // + stream id
  void take_counters(const Io__Zeltu__Pb__CounterCompact *c) {
    // Peer 0 stands for a report that names no peer.
    const uint32_t peer = c->has_peer ? (uint32_t)c->peer : 0;
    for (size_t i = 0; i < c->n_items; i++) {
      const Io__Zeltu__Pb__Item *it = c->items[i];
      const int32_t id = (int32_t)it->id;
      // The 2-second group counts only when its marker is the first item, while the 6-second
      // marker counts at any position. Reports about a peer count for neither.
      if (!c->has_peer && i == 0 && id == kFirstOf2s) passes_2s++;
      if (!c->has_peer && id == kFirstOf6s) passes_6s++;
      counters[{peer, id}] = it->value;
      stream_counters[{peer, id, it->has_streamid ? it->streamid : 0u}] = it->value;
    }
  }
  // A later report without a destIp leaves the earlier value in place, unlike the fields of Jusp,
  // which fall back to -1.
  std::map<uint32_t, int32_t> jusp_dest;  // speaker uid -> destIp of its last report with one
  bool ack = true;
  bool silent = false;
  uint32_t malformed = 0;
  uint32_t total = 0;
  std::map<int, uint32_t> by_id;
  std::string mabe_isp;  // of the last dispatch report
  // Tells "no dispatch report yet" from a report whose text was empty.
  bool any_mabe = false;
  struct Jusp {
    uint32_t count = 0;
    int64_t stream_id = -1;  // of the last one, -1 when it had none
    int64_t delay = -1;
  };
  std::map<std::pair<uint32_t, int32_t>, Jusp> jusps;  // (spkUid, name)
  void take_jusp(const Io__Zeltu__Pb__JuspInfo *j) {
    // Reports without a name are gathered under -1. The lookup creates the entry on first use,
    // with count 0.
    Jusp &e = jusps[{(uint32_t)j->spkuid, j->has_name ? (int32_t)j->name : -1}];
    e.count++;
    // Both fields describe the latest report alone, so one without a value erases what an earlier
    // one gave.
    e.stream_id = j->has_streamid ? (int64_t)j->streamid : -1;
    e.delay = j->stat && j->stat->has_delay ? j->stat->delay : -1;
  }
};

extern "C" {

testnet_report_t *testnet_report_create(void) { return new testnet_report(); }
void testnet_report_destroy(testnet_report_t *rep) { delete rep; }

void testnet_report_set(testnet_report_t *rep, int ack, int silent) {
  if (!rep) return;
  rep->ack = ack != 0;
  rep->silent = silent != 0;
}

// Returns the number of bytes to send back from out. 0 means no answer, whether the report was
// refused, taken silently or accepted with acknowledgements off.
ssize_t testnet_report_handle(testnet_report_t *rep, const uint8_t *in, size_t len, uint8_t *out,
                              size_t cap) {
  // In silent mode the datagram is not counted at all, not even as malformed.
  if (!rep || !in || rep->silent) return 0;
  auto reject = [&](const char *why) -> ssize_t {
    rep->malformed++;
    fprintf(stderr, "testnet report: malformed (%s), %zu bytes\n", why, len);
    return 0;
  };
  if (len < kHeader) return reject("short");
  // The datagram must be exactly one report: a 120-byte one starts with 0x78 0x00.
  if (le16(in) != len) return reject("length");
  if (in[2] != 3 && in[2] != 4) return reject("type");
  Io__Zeltu__Pb__Message *env =
      io__zeltu__pb__message__unpack(nullptr, len - kHeader, in + kHeader);
  if (!env) return reject("envelope");
  // An unknown id leaves k null, so msg stays null and whole becomes false. The error is raised
  // further down, after the envelope is freed.
  const Kind *k = env->has_id ? kind_of(env->id) : nullptr;
  ProtobufCMessage *msg = nullptr;
  if (k && env->has_msg)
    msg = protobuf_c_message_unpack(k->desc, nullptr, env->msg.len, env->msg.data);
  bool whole = msg && (!k->hempi || head_ok(msg));
  const int id = k ? k->id : 0;
  if (whole && id == 5) {
    const char *isp = reinterpret_cast<const Io__Zeltu__Pb__Hempi__Mabe *>(msg)->ispname;
    // Copied into a std::string because msg is freed below.
    rep->mabe_isp = isp ? isp : "";
    rep->any_mabe = true;
  }
  if (whole && id == 2) rep->take_jusp(reinterpret_cast<const Io__Zeltu__Pb__JuspInfo *>(msg));
  if (whole && id == 1) {
    const auto *c = reinterpret_cast<const Io__Zeltu__Pb__CounterCompact *>(msg);
    // Checked before anything is stored, so a single bad item discards the whole report and leaves
    // the counters as they were.
    whole = counters_ok(c);
    if (whole) rep->take_counters(c);
  }
  if (whole && id == 2) {
    const auto *j = reinterpret_cast<const Io__Zeltu__Pb__JuspInfo *>(msg);
    if (j->has_spkuid && j->has_destip) rep->jusp_dest[(uint32_t)j->spkuid] = j->destip;
  }
  // Both messages are freed before the remaining returns, so a rejected report leaks nothing. The
  // k->name used below lives in the static table, not in the message.
  if (msg) protobuf_c_message_free_unpacked(msg, nullptr);
  io__zeltu__pb__message__free_unpacked(env, nullptr);
  // Must come before the next test, which reads k->name.
  if (!k) return reject("unknown id");
  if (!whole) return reject(k->name);
  rep->total++;
  rep->by_id[id]++;
  // The report is already counted here, so turning acknowledgements off, or a short out buffer,
  // changes only the answer.
  if (!rep->ack || !out || cap < kHeader) return 0;
  // The acknowledgement is the report's own length-prefixed header.
  memcpy(out, in, kHeader);
  // Only the length changes, to 20 in low-byte-first order. The copied seq lets the sender match
  // the acknowledgement to its report.
  out[0] = (uint8_t)kHeader;
  out[1] = 0;
  return (ssize_t)kHeader;
}

// A negative id asks for the number of malformed reports. An id not met yet gives 0.
uint32_t testnet_report_count(const testnet_report_t *rep, int id) {
  if (!rep) return 0;
  if (id < 0) return rep->malformed;
  auto it = rep->by_id.find(id);
  return it == rep->by_id.end() ? 0 : it->second;
}

// On a miss it returns 0 and leaves *value alone. With peer 0 it finds values from reports that
// named no peer.
int testnet_report_counter(const testnet_report_t *rep, uint32_t peer, int32_t id, int32_t *value) {
  if (!rep) return 0;
  auto it = rep->counters.find({peer, id});
  if (it == rep->counters.end()) return 0;
  if (value) *value = it->second;
  return 1;
}

// Name -1 finds the reports that had no name. Each output pointer may be null.
int testnet_report_jusp(const testnet_report_t *rep, uint32_t spk_uid, int32_t name,
                        uint32_t *count, int64_t *stream_id, int64_t *delay) {
  if (!rep) return 0;
  auto it = rep->jusps.find({spk_uid, name});
  if (it == rep->jusps.end()) return 0;
  if (count) *count = it->second.count;
  if (stream_id) *stream_id = it->second.stream_id;
  if (delay) *delay = it->second.delay;
  return 1;
}

// Stream 0 finds the items that carried no stream id.
int testnet_report_stream_counter(const testnet_report_t *rep, uint32_t peer, int32_t id,
                                  uint32_t stream, int32_t *value) {
  if (!rep) return 0;
  auto it = rep->stream_counters.find({peer, id, stream});
  if (it == rep->stream_counters.end()) return 0;
  if (value) *value = it->second;
  return 1;
}

int testnet_report_jusp_dest(const testnet_report_t *rep, uint32_t speaker, int32_t *dest_ip) {
  if (!rep) return 0;
  auto it = rep->jusp_dest.find(speaker);
  if (it == rep->jusp_dest.end()) return 0;
  if (dest_ip) *dest_ip = it->second;
  return 1;
}

// The pointer belongs to rep and holds until the next dispatch report or testnet_report_destroy.
// An empty string means the report came without the text.
const char *testnet_report_mabe_isp(const testnet_report_t *rep) {
  return rep && rep->any_mabe ? rep->mabe_isp.c_str() : nullptr;
}

// buf ends in a zero byte even when the text is cut short.
void testnet_report_stats(const testnet_report_t *rep, char *buf, size_t cap) {
  if (!buf || cap == 0) return;
  buf[0] = 0;
  if (!rep) return;
  // snprintf returns the length it wanted, which can exceed cap. Every append therefore tests n
  // first; otherwise cap - n would wrap to a huge size.
  int n = snprintf(buf, cap, "reports %u malformed %u", rep->total, rep->malformed);
  if (n >= 0 && (size_t)n < cap && (rep->passes_2s || rep->passes_6s))
    n += snprintf(buf + n, cap - (size_t)n, " Counter2s=%u Counter6s=%u", rep->passes_2s,
                  rep->passes_6s);
  // The map is ordered, so kinds come out by ascending id, and only those received at least once.
  for (const auto &[id, count] : rep->by_id) {
    const Kind *k = kind_of(id);
    if (n < 0 || (size_t)n >= cap) break;
    n += snprintf(buf + n, cap - (size_t)n, " %s=%u", k ? k->name : "?", count);
  }
}

}  // extern "C"
