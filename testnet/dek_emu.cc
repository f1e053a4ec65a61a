// Edge-server emulator of the local test network.
#include "dek_emu.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dek_scramble.h"
#include "dek_uplink.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "netc.h"
#include "wev_dek_audio.h"
#include "wev_dek_presence.h"
#include "wev_dek_session.h"
#include "wev_dek_stream.h"
#include "wev_dek_video.h"

namespace {

// Plays an edge server in memory: it takes datagrams, keeps channel membership and hands back the
// datagrams to send. input() checks the envelope, stops frozen senders and splits by uri: routed
// uris go through relay() and relay_from(), where test rules drop, double or delay copies, and the
// others go to session(), which writes its answer into reply. Outgoing entries hold pointers to
// the request or to buffers kept here, so they are good only until the next call. An entry point
// that can queue output locks mu and runs begin() first.
constexpr uint16_t kDek = 1;
// Stream ids with this bit carry account announcements, not application messages.
constexpr uint16_t kAccountStream = 0x2000;

// One user in one channel. The address is where relayed datagrams go and also what relay() checks
// a sender against; logins and pings refresh it.
struct Member {
  uint32_t uid;
  std::string ip;
  uint16_t port;
  uint32_t version;  // the member's subscription version, 1 until its first sync
  // Set for this channel only and without an end time, unlike the emulator's frozen list, which
  // goes by uid in any channel and lapses.
  bool frozen;
  bool synthetic = false;  // made by a test: no address, its messages made here
  uint32_t seq = 0;        // the synthetic member's last stream-message seq
};

// Where a relayed uri goes. Every one of them starts its body with cid and
// sender uid; the directed ones name their target in the next u32.
enum class Route { kNone, kChannel, kTarget };

struct RouteEntry {
  uint16_t uri;
  Route route;
};

// A uri missing here gets kNone and is handed to session(), so a new relayed message needs an
// entry to reach other members.
constexpr RouteEntry kRoutes[] = {
    {URI_PBroadcastPacket, Route::kChannel},
    {URI_PBroadcastPacket3, Route::kChannel},
    {URI_PStreamMessage, Route::kChannel},
    {URI_PStreamMessageRexferred, Route::kChannel},
    {URI_PStreamMessageSync, Route::kChannel},
    {URI_PStreamMessageUnreliable, Route::kChannel},
    {URI_PAudioData_v3, Route::kChannel},
    {URI_PAudioRexferRes_v4, Route::kChannel},
    {URI_PVideoData4, Route::kChannel},
    {URI_PVideo4RexferRes, Route::kChannel},
    // A NAK goes only to the stream's owner (`source`): every user's first
    // reliable stream has the same id, so others would resend too.
    {URI_PStreamMessageNak, Route::kTarget},
    {URI_PAudioRexferReq_v2, Route::kTarget},
    {URI_PAudioRexferReq_v3, Route::kTarget},
    {URI_PVideoRexferReq4, Route::kTarget},
    {URI_PVideoRtcpFeedback, Route::kTarget},
};

Route route_of(uint16_t uri) {
  for (const RouteEntry &e : kRoutes)
    if (e.uri == uri) return e.route;
  return Route::kNone;
}

// Reads little-endian byte by byte, so the pointer needs no alignment. Neither reader checks a
// length; callers do that first.
uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

template <typename T>
using Msg = kosu_typed_obj<T>;

// Marshals header and body straight into the caller's buffer, which keeps the datagram after the
// psb is freed. Returns its length, or a value of 0 or less when nothing usable was written.
ssize_t emit(uint16_t uri, const kosu_type_info_t *type, const void *msg, uint8_t *out,
             size_t cap) {
  kosu_psb_t *psb = kosu_alloc_user_psb(out, cap);
  if (!psb) return -1;
  ssize_t n = netc_marshal_typed_data(psb, kDek, uri, type, msg);
  kosu_free_psb_list(psb);
  return n;
}

// A rule with its running state. Each rule keeps its own counters, so two rules for one receiver
// count independently, and it can hold back one datagram at a time.
struct Rule {
  dek_emu_rule_t r;
  uint32_t count = 0;      // stream messages seen toward r.uid
  uint32_t rdt_count = 0;  // reliable-data datagrams seen toward r.uid, counted apart
  bool holding = false;
  std::string ip;
  uint16_t port = 0;
  uint64_t since = 0;
  size_t len = 0;
  // A copy, because the request belongs to the caller and may be gone when the datagram is
  // released.
  std::array<uint8_t, DEK_EMU_MAX_DATAGRAM> held;
};

// An entry of either timed list, frozen or withheld. It holds while now is below until: with until
// 500 it still applies at 499 and has lapsed at 500.
struct Frozen {
  uint32_t uid;
  uint64_t until;
};

// Whether uid has an entry in force; a lapsed one is removed.
bool in_force(std::vector<Frozen> &v, uint32_t uid, uint64_t now) {
  for (auto f = v.begin(); f != v.end(); ++f)
    if (f->uid == uid) {
      if (now < f->until) return true;
      v.erase(f);
      return false;
    }
  return false;
}

// Sets, moves or (until 0) removes uid's entry. 0, or -1 when the table is full.
int set_until(std::vector<Frozen> &v, uint32_t uid, uint64_t until) {
  for (auto f = v.begin(); f != v.end(); ++f)
    if (f->uid == uid) {
      if (until)
        f->until = until;
      else
        v.erase(f);
      return 0;
    }
  if (!until) return 0;
  // Only a new uid needs room; an existing entry was already updated above, even in a full table.
  if (v.size() >= DEK_EMU_MAX_FROZEN) return -1;
  v.push_back(Frozen{uid, until});
  return 0;
}

// The fixed start of a relayed stream message: cid, uid, stream id, seq.
constexpr size_t kStreamPrefix = 14;

}  // namespace

// All state of one emulator. The methods don't lock: the extern "C" function that calls them holds
// mu for the whole call.
struct dek_emu {
  std::mutex mu;
  uint32_t login_code = 0;
  std::map<uint32_t, std::vector<Member>> channels;
  uint32_t logins = 0, quits = 0, pings = 0, relayed = 0, impaired = 0;
  std::vector<Frozen> frozen;
  std::vector<Frozen> withheld;
  std::vector<Rule> rules;
  std::array<uint8_t, DEK_EMU_MAX_DATAGRAM> reply;
  // Released held copies of the current call, so a new hold can't overwrite them.
  std::array<std::array<uint8_t, DEK_EMU_MAX_DATAGRAM>, DEK_EMU_MAX_RULES> released;
  size_t n_released = 0;

  // The caller's array, borrowed for one call; begin() sets it anew each time.
  dek_emu_out_t *outs = nullptr;
  size_t n_outs = 0, max_outs = 0;
  std::vector<std::vector<uint8_t>> synth_msgs;  // datagrams of synthetic members, this call
  // Uplink measurement per sender (cid, uid), and the reports of the current call.
  std::map<std::pair<uint32_t, uint32_t>, DekUplink> uplinks;
  std::array<std::array<uint8_t, 128>, 4> uplink_reports;
  size_t n_uplink_reports = 0;

  // The pointer goes into the channel's vector, so adding or removing a member of that channel
  // makes it stale.
  Member *find(uint32_t cid, uint32_t uid) {
    auto it = channels.find(cid);
    if (it == channels.end()) return nullptr;
    for (Member &m : it->second)
      if (m.uid == uid) return &m;
    return nullptr;
  }
  // A cid of 0 means any channel: the one with the lowest cid that holds uid is taken, and *cid is
  // set to it.
  Member *find_any(uint32_t *cid, uint32_t uid) {
    if (*cid) return find(*cid, uid);
    for (auto &c : channels)
      for (Member &m : c.second)
        if (m.uid == uid) {
          *cid = c.first;
          return &m;
        }
    return nullptr;
  }
  bool uid_frozen(uint32_t uid, uint64_t now) { return in_force(frozen, uid, now); }
  bool is_frozen(const Member &m, uint64_t now) { return m.frozen || uid_frozen(m.uid, now); }

  // Reuses the buffers of the previous call, so entries handed out then are no longer valid. A
  // null list gets room for none, which makes out() discard everything.
  void begin(dek_emu_out_t *o, size_t max) {
    outs = o;
    n_outs = 0;
    max_outs = o ? max : 0;
    n_released = 0;
    n_uplink_reports = 0;
  }
  // Stores the pointer, not the bytes: data must stay unchanged until the caller has sent it.
  void out(const std::string &ip, uint16_t port, const uint8_t *data, size_t len) {
    if (n_outs >= max_outs) return;  // the caller's list is full: lost like a full queue
    dek_emu_out_t &o = outs[n_outs++];
    snprintf(o.ip, sizeof(o.ip), "%s", ip.c_str());
    o.port = port;
    o.data = data;
    o.len = len;
  }
  // Sends the held datagram from a copy in released, because the same rule may take a new hold
  // later in this call and overwrite held while the entry still points at it.
  void release(Rule &rule) {
    if (!rule.holding) return;
    rule.holding = false;
    if (n_released >= released.size()) return;
    auto &buf = released[n_released++];
    memcpy(buf.data(), rule.held.data(), rule.len);
    out(rule.ip, rule.port, buf.data(), rule.len);
  }

  void report_uplink(const Member &sender, uint32_t cid, const uint8_t *body, size_t body_len,
                     uint64_t now);
  void relay(const char *src_ip, uint16_t src_port, uint16_t uri, Route route, const uint8_t *req,
             size_t len, const uint8_t *body, size_t body_len, uint64_t now);
  void relay_from(uint32_t cid, uint32_t uid, uint16_t uri, Route route, const uint8_t *req,
                  size_t len, const uint8_t *body, size_t body_len, uint64_t now);
  int synthetic(uint32_t uid, uint32_t first_uid, uint32_t count, uint32_t messages, uint64_t now);
  ssize_t session(const char *src_ip, uint16_t src_port, const wev_header_t &hdr, kosu_psb_t *psb,
                  uint64_t now_ms);
  ssize_t input(const char *src_ip, uint16_t src_port, const uint8_t *req, size_t len,
                uint64_t now_ms, bool relays);
};

void dek_emu::relay(const char *src_ip, uint16_t src_port, uint16_t uri, Route route,
                    const uint8_t *req, size_t len, const uint8_t *body, size_t body_len,
                    uint64_t now) {
  // cid and uid take 8 bytes, and a directed message needs 4 more for its target. The upper limit
  // keeps a held copy within its fixed buffer.
  if (body_len < (route == Route::kTarget ? 12u : 8u) || len > DEK_EMU_MAX_DATAGRAM) return;
  const uint32_t cid = rd32(body), uid = rd32(body + 4);
  auto ch = channels.find(cid);
  if (ch == channels.end()) return;
  Member *sender = find(cid, uid);
  // Only a member speaks for itself: the uid must have logged in from this address.
  if (!sender || sender->port != src_port || sender->ip != src_ip) return;
  // Measured before the rules run, so the report describes the sender's own uplink and not the
  // losses made up for receivers.
  if (uri == URI_PVideoData4) report_uplink(*sender, cid, body, body_len, now);
  relay_from(cid, uid, uri, route, req, len, body, body_len, now);
}

// Delivers to the channel without checking the sender's address; synthetic() calls it directly
// because its members have none.
void dek_emu::relay_from(uint32_t cid, uint32_t uid, uint16_t uri, Route route, const uint8_t *req,
                         size_t len, const uint8_t *body, size_t body_len, uint64_t now) {
  auto ch = channels.find(cid);
  if (ch == channels.end()) return;

  const bool stream_uri = uri == URI_PStreamMessage || uri == URI_PStreamMessageUnreliable ||
                          uri == URI_PStreamMessageRexferred;
  // The prefix is 4 + 4 + 2 + 4 = 14 bytes, which the two reads below depend on.
  if (stream_uri && body_len < kStreamPrefix) return;
  const uint16_t stream_id = stream_uri ? rd16(body + 8) : 0;
  const uint32_t seq = stream_uri ? rd32(body + 10) : 0;
  // Here the rule's uid is the sender, while in the loop below it is the receiver. Resends match
  // too, so the chosen message reaches nobody while the rule stands, and each attempt counts once
  // however many members the channel has.
  if (stream_uri)
    for (const Rule &rule : rules)
      if (rule.r.kind == DEK_EMU_DROP_SEQ && rule.r.uid == uid && rule.r.stream_id == stream_id &&
          rule.r.seq == seq) {
        impaired++;
        return;
      }
  // Originals only: resends are what the receiver asked for.
  const bool counted =
      (stream_uri && uri != URI_PStreamMessageRexferred && !(stream_id & kAccountStream)) ||
      uri == URI_PAudioData_v3 || uri == URI_PVideoData4;
  // Reliable-data datagrams ride in feedback messages with inner uri 201 after cid, uid and
  // peer uid; their own retransmissions are new datagrams and count as such.
  const bool rdt = uri == URI_PVideoRtcpFeedback && body_len >= 14 &&
                   rd16(body + 12) == VIDEO_FEEDBACK_RDT_PACKET;
  // Bytes 8 to 11 are known to exist, since relay() asked for 12 on this route.
  const uint32_t target = route == Route::kTarget ? rd32(body + 8) : 0;

  for (Member &m : ch->second) {
    if (m.uid == uid || (route == Route::kTarget && m.uid != target)) continue;
    // Frozen and synthetic receivers are passed over without counting as impaired; withheld ones
    // below do count.
    if (m.synthetic || is_frozen(m, now)) continue;
    if (in_force(withheld, m.uid, now)) {
      impaired++;
      continue;
    }
    bool drop = false, hold = false;
    int copies = 1;
    Rule *reorder = nullptr;
    if (counted || rdt)
      for (Rule &rule : rules) {
        if (rule.r.uid != m.uid || rule.r.kind == DEK_EMU_DROP_SEQ) continue;
        // Stream, audio and video messages share count, while reliable data has its own, so
        // traffic of one sort doesn't shift the pattern of the other.
        const uint32_t seen = counted ? ++rule.count : ++rule.rdt_count;
        // With n = 3 the 3rd, 6th and 9th messages are hits; n = 0 never hits and also avoids the
        // division by zero.
        const bool hit = rule.r.n && seen % rule.r.n == 0;
        if (rule.r.kind == DEK_EMU_DROP_EVERY && hit) drop = true;
        if (rule.r.kind == DEK_EMU_DUP_EVERY && hit) copies = 2;
        if (rule.r.kind == DEK_EMU_REORDER_EVERY) {
          reorder = &rule;
          // While one datagram is held, a further hit is not held but sent, and so lets the held
          // one go.
          hold = hit && !rule.holding;
        }
      }
    // A drop wins over a hold or a duplicate from another rule, and it leaves a datagram that is
    // already held where it is.
    if (drop) {
      impaired++;
      continue;
    }
    if (hold) {
      reorder->holding = true;
      reorder->ip = m.ip;
      reorder->port = m.port;
      reorder->since = now;
      reorder->len = len;
      memcpy(reorder->held.data(), req, len);
      continue;
    }
    for (int i = 0; i < copies; i++) {
      out(m.ip, m.port, req, len);
      relayed++;
    }
    // The held datagram follows the one that overtook it: with n = 4 the receiver gets 1, 2, 3, 5,
    // 4. If no further message comes, dek_emu_tick releases it.
    if (reorder) release(*reorder);
  }
}

// What a real edge server tells each video sender about its uplink (uri 115).
void dek_emu::report_uplink(const Member &sender, uint32_t cid, const uint8_t *body,
                            size_t body_len, uint64_t now) {
  dek_uplink_pkt_t pkt;
  if (!dek_uplink_parse_video(body, body_len, &pkt)) return;
  std::vector<std::vector<uint8_t>> reports;
  // The first packet of a sender creates its measurement, which then lives across calls until the
  // sender quits.
  uplinks[{cid, sender.uid}].on_packet(pkt, now, &reports);
  for (const auto &r : reports) {
    // Reports beyond the fixed buffers of this call are dropped, because a buffer already queued
    // can't be reused.
    if (n_uplink_reports >= uplink_reports.size()) return;
    Msg<PZeltuRTCPToClient> msg(&PZeltuRTCPToClient_struct_type);
    msg.m.cid = cid;
    msg.m.uid = sender.uid;
    if (kosu_dynamic_bytes_copy_data(&msg.m.payload, r.data(), r.size()) != 0) return;
    auto &buf = uplink_reports[n_uplink_reports];
    ssize_t n = emit(URI_PZeltuRTCPToClient, msg.type, &msg.m, buf.data(), buf.size());
    if (n <= 0) return;
    // The buffer is claimed only once it holds a whole report, so a failed emit leaves it free.
    n_uplink_reports++;
    out(sender.ip, sender.port, buf.data(), (size_t)n);
  }
}

// Handles the messages meant for the server itself. Returns the length of the answer in reply, 0
// when there is none, as for an unknown uri, or a negative value when the body can't be read.
ssize_t dek_emu::session(const char *src_ip, uint16_t src_port, const wev_header_t &hdr,
                         kosu_psb_t *psb, uint64_t now_ms) {
  uint8_t *o = reply.data();
  const size_t cap = reply.size();
  ssize_t r = 0;
  if (hdr.uri == URI_PLoginEncryptionDek_v8) {
    Msg<PLoginEncryptionDek_v8> in(&PLoginEncryptionDek_v8_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) return -1;
    logins++;
    Msg<PLoginEncryptionDekRes_v4> res(&PLoginEncryptionDekRes_v4_struct_type);
    res.m.res_code = login_code;
    res.m.cid = in.m.cid;
    res.m.uid = in.m.uid;
    res.m.server_ts = now_ms;
    // With any other code the answer still goes out and carries that code, but nobody is added to
    // the channel.
    if (login_code == 0) {
      Member *m = find(in.m.cid, in.m.uid);
      if (!m) {
        auto it = channels.find(in.m.cid);
        // A full server or channel stays silent, so the client sees no answer rather than a
        // refusal. The test comes before the lookup below, which would create the channel.
        if (it == channels.end() && channels.size() >= DEK_EMU_MAX_CHANNELS) return 0;
        auto &v = channels[in.m.cid];
        if (v.size() >= DEK_EMU_MAX_MEMBERS) return 0;
        v.push_back(Member{in.m.uid, src_ip, src_port, 1, false});
      } else {
        m->ip = src_ip;  // a rejoin logs in again from new ports
        m->port = src_port;
      }
    }
    // Detail 1: the client's address as this server sees it, scrambled as the client expects.
    uint8_t block[DEK_EMU_DETAIL_MAX];
    // A result of 0 means the block didn't fit; the answer then goes out without the detail.
    const size_t n = dek_emu_details_block(1, src_ip, block, sizeof(block));
    if (n) kosu_dynamic_bytes_copy_data(&res.m.details_encrypted, block, n);
    r = emit(URI_PLoginEncryptionDekRes_v4, res.type, &res.m, o, cap);
  } else if (hdr.uri == URI_PPing1_v7) {
    Msg<PPing1_v7> in(&PPing1_v7_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) return -1;
    // A ping from someone who isn't a member gets no pong. For a member it also moves the address,
    // so relaying goes on after a port change without a new login.
    if (Member *m = find(in.m.cid, in.m.uid)) {
      pings++;
      m->ip = src_ip;
      m->port = src_port;
      Msg<PPong1_v7> pong(&PPong1_v7_struct_type);
      pong.m.cid = in.m.cid;
      pong.m.uid = in.m.uid;
      pong.m.seq = in.m.seq;
      pong.m.version = m->version;
      pong.m.ts = in.m.ts;
      pong.m.server_ts = now_ms;
      r = emit(URI_PPong1_v7, pong.type, &pong.m, o, cap);
    }
  } else if (hdr.uri == URI_PSynchronizeStatus) {
    Msg<PSynchronizeStatus> in(&PSynchronizeStatus_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) return -1;
    // Sends no answer of its own; the new version shows in the next pong.
    if (Member *m = find(in.m.cid, in.m.uid)) m->version = in.m.version;
  } else if (hdr.uri == URI_PRenewTokenReq_v2) {
    Msg<PRenewTokenReq_v2> in(&PRenewTokenReq_v2_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) return -1;
    if (find(in.m.cid, in.m.uid)) {
      Msg<PRenewTokenRes_v2> res(&PRenewTokenRes_v2_struct_type);
      res.m.cid = in.m.cid;
      res.m.uid = in.m.uid;
      res.m.ts = now_ms;
      kosu_dynamic_bytes_copy(&res.m.token, &in.m.token);  // echoed still scrambled
      r = emit(URI_PRenewTokenRes_v2, res.type, &res.m, o, cap);
    }
  } else if (hdr.uri == URI_PQuitDek) {
    Msg<PQuitDek> in(&PQuitDek_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) return -1;
    quits++;
    // The answer below goes out even if the member or channel is already gone, so a client that
    // repeats its quit still gets one.
    auto it = channels.find(in.m.cid);
    if (it != channels.end()) {
      auto &v = it->second;
      for (auto m = v.begin(); m != v.end(); ++m)
        if (m->uid == in.m.uid) {
          // Erasing makes the iterator stale, so the loop has to end here.
          v.erase(m);
          uplinks.erase({in.m.cid, in.m.uid});
          break;
        }
      // Frees a place under the channel limit.
      if (v.empty()) channels.erase(it);
    }
    Msg<PQuitDekRes> res(&PQuitDekRes_struct_type);
    res.m.cid = in.m.cid;
    res.m.uid = in.m.uid;
    r = emit(URI_PQuitDekRes, res.type, &res.m, o, cap);
  }
  return r;
}

int dek_emu::synthetic(uint32_t uid, uint32_t first_uid, uint32_t count, uint32_t messages,
                       uint64_t now) {
  uint32_t cid = 0;
  if (!find_any(&cid, uid)) return -1;
  auto &v = channels[cid];
  int added = 0;
  // Counts the uids that are really new before adding any, so a refusal leaves the channel as it
  // was. First uid 100 and count 3 with 101 present gives 2.
  for (uint32_t i = 0; i < count; i++)
    if (!find(cid, first_uid + i)) added++;
  // uid 0 is refused, and so is a range that wraps: 0xFFFFFFFF with count 1 sums to 0, which is
  // below the first uid.
  if (v.size() + (size_t)added > DEK_EMU_MAX_MEMBERS || first_uid == 0 ||
      first_uid + count < first_uid)
    return -1;
  for (uint32_t i = 0; i < count; i++)
    if (!find(cid, first_uid + i)) v.push_back(Member{first_uid + i, "", 0, 1, false, true, 0});
  // Frees the datagrams of the previous call here rather than in begin(), so entries from an
  // earlier call of this kind are stale from now on.
  synth_msgs.clear();
  synth_msgs.reserve((size_t)count * messages);
  for (uint32_t i = 0; i < count; i++) {
    for (uint32_t k = 0; k < messages; k++) {
      Member *m = find(cid, first_uid + i);
      // A uid in the range may belong to a real member, for whom nothing is sent.
      if (!m || !m->synthetic) break;
      // A 4-byte little-endian counter first, as the demo sends, then who sent it.
      char text[64];
      const uint32_t counter = m->seq + 1;
      for (int b = 0; b < 4; b++) text[b] = (char)(counter >> (8 * b));
      // The longest text, with a ten-digit uid, is 27 characters, so 31 bytes with the counter: it
      // fits, and snprintf's result is the length written. The counter holds zero bytes, so the
      // length can't come from strlen.
      const int tl = 4 + snprintf(text + 4, sizeof(text) - 4, "synthetic member %u", m->uid);
      Msg<PStreamMessage> msg(&PStreamMessage_struct_type);
      msg.m.cid = cid;
      msg.m.uid = m->uid;
      msg.m.stream_id = 1;
      msg.m.seq = ++m->seq;
      msg.m.sent_ts = (uint32_t)now;
      if (kosu_dynamic_bytes_copy_data(&msg.m.payload, text, (size_t)tl) != 0) return -1;
      // The relayed copies point into the datagram until the next call.
      synth_msgs.emplace_back(256);
      std::vector<uint8_t> &buf = synth_msgs.back();
      const ssize_t n =
          emit(URI_PStreamMessageUnreliable, msg.type, &msg.m, buf.data(), buf.size());
      if (n <= 0) return -1;
      // These messages pass the same rules as real ones, so drops, duplicates and reordering apply
      // to them too.
      relay_from(cid, m->uid, URI_PStreamMessageUnreliable, Route::kChannel, buf.data(), (size_t)n,
                 buf.data() + WEV_HEADER_SIZE, (size_t)n - WEV_HEADER_SIZE, now);
    }
  }
  return added;
}

// Returns the length of an answer in reply, 0 when the datagram was taken without one, or a
// negative value when it was refused.
ssize_t dek_emu::input(const char *src_ip, uint16_t src_port, const uint8_t *req, size_t len,
                       uint64_t now_ms, bool relays) {
  wev_header_t hdr;
  if (!src_ip || netc_check_envelope(req, len, &hdr, nullptr) != NETC_ENVELOPE_OK) return -1;
  if (hdr.server_type != kDek) return -1;
  const uint8_t *body = req + WEV_HEADER_SIZE;
  // Relies on the envelope check having refused anything shorter than the header; otherwise the
  // subtraction would wrap.
  const size_t body_len = len - WEV_HEADER_SIZE;
  // Everything a client sends starts with its cid and uid: a frozen member's
  // datagrams are taken in and go no further.
  if (body_len >= 8) {
    const uint32_t cid = rd32(body), uid = rd32(body + 4);
    // Stands before both paths, so a frozen uid gets no pong or login answer either, and looks
    // like a dead link to its client.
    if (uid_frozen(uid, now_ms)) return 0;
    if (Member *m = find(cid, uid); m && m->frozen) return 0;
  }
  const Route route = route_of(hdr.uri);
  if (route != Route::kNone) {
    if (relays) relay(src_ip, src_port, hdr.uri, route, req, len, body, body_len, now_ms);
    return 0;
  }
  kosu_psb_t *psb = kosu_alloc_user_psb(const_cast<uint8_t *>(req), len);
  if (!psb) return -1;
  kosu_psb_put(psb, len);
  // Marks the whole datagram as filled, then steps past the header, so session() unmarshals from
  // the first body byte.
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  ssize_t r = session(src_ip, src_port, hdr, psb, now_ms);
  kosu_free_psb_list(psb);
  return r;
}

extern "C" {

size_t dek_emu_details_block(uint32_t key, const char *text, uint8_t *out, size_t cap) {
  const size_t len = text ? strlen(text) : 0;
  // Its own length, the pair count, then the pair: key, text length, text; little-endian.
  const size_t n = 2 + 2 + 4 + 2 + len;
  // The block's length is written in 16 bits, which sets the upper limit whatever cap allows.
  if (!out || n > cap || n > 0xFFFF) return 0;
  auto put = [](uint8_t *p, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
    return p + bytes;
  };
  // For key 1 and the text "abc" n is 13, and the bytes before scrambling are 0D 00, 01 00, 01 00
  // 00 00, 03 00, then the three letters.
  uint8_t *p = put(out, (uint32_t)n, 2);
  p = put(p, 1, 2);
  p = put(p, key, 4);
  p = put(p, (uint32_t)len, 2);
  if (len) memcpy(p, text, len);
  // Done last and in place, over the length and count fields as well.
  dek_scramble_bytes(out, n);
  return n;
}

dek_emu_t *dek_emu_create(void) { return new dek_emu(); }
// Takes no lock, so no other call on this emulator may still be running.
void dek_emu_destroy(dek_emu_t *emu) { delete emu; }

// Affects later logins only; members already in a channel stay.
void dek_emu_set_login_code(dek_emu_t *emu, uint32_t code) {
  std::lock_guard<std::mutex> g(emu->mu);
  emu->login_code = code;
}

// Does nothing for an unknown member. The flag survives a repeated login but goes away with the
// member on quit.
void dek_emu_set_frozen(dek_emu_t *emu, uint32_t cid, uint32_t uid, int frozen) {
  std::lock_guard<std::mutex> g(emu->mu);
  if (Member *m = emu->find(cid, uid)) m->frozen = frozen != 0;
}

// The uid need not be logged in, and it is silenced in both directions until until_ms; 0 lifts the
// freeze at once.
int dek_emu_freeze_uid(dek_emu_t *emu, uint32_t uid, uint64_t until_ms) {
  if (!emu) return -1;
  std::lock_guard<std::mutex> g(emu->mu);
  return set_until(emu->frozen, uid, until_ms);
}

// Stops only what is relayed to the uid: its own messages still reach others, and the server still
// answers it.
int dek_emu_withhold_uid(dek_emu_t *emu, uint32_t uid, uint64_t until_ms) {
  if (!emu) return -1;
  std::lock_guard<std::mutex> g(emu->mu);
  return set_until(emu->withheld, uid, until_ms);
}

// Replaces the whole set: counters start from zero and held datagrams are discarded. A null list
// clears the rules, and entries past DEK_EMU_MAX_RULES are ignored.
void dek_emu_set_rules(dek_emu_t *emu, const dek_emu_rule_t *rules, size_t count) {
  if (!emu) return;
  std::lock_guard<std::mutex> g(emu->mu);
  emu->rules.clear();
  for (size_t i = 0; rules && i < count && i < DEK_EMU_MAX_RULES; i++) {
    emu->rules.emplace_back();
    emu->rules.back().r = rules[i];
  }
}

// Returns how many entries of outs were filled. Relayed entries can point into req itself, so req
// must also stay unchanged until they are sent.
size_t dek_emu_input(dek_emu_t *emu, const char *src_ip, uint16_t src_port, const uint8_t *req,
                     size_t len, uint64_t now_ms, dek_emu_out_t *outs, size_t max) {
  if (!emu || !req) return 0;
  std::lock_guard<std::mutex> g(emu->mu);
  emu->begin(outs, max);
  ssize_t r = emu->input(src_ip, src_port, req, len, now_ms, true);
  if (r > 0) emu->out(src_ip, src_port, emu->reply.data(), (size_t)r);
  return emu->n_outs;
}

// Has to be called regularly, or a held datagram with no successor stays held. The age is an
// unsigned difference, so now_ms must use the clock given to dek_emu_input and not run behind it.
size_t dek_emu_tick(dek_emu_t *emu, uint64_t now_ms, dek_emu_out_t *outs, size_t max) {
  if (!emu) return 0;
  std::lock_guard<std::mutex> g(emu->mu);
  emu->begin(outs, max);
  for (Rule &rule : emu->rules)
    if (rule.holding && now_ms - rule.since >= DEK_EMU_HOLD_MS) emu->release(rule);
  return emu->n_outs;
}

ssize_t dek_emu_handle(dek_emu_t *emu, const char *src_ip, uint16_t src_port, const uint8_t *req,
                       size_t len, uint8_t *out, size_t cap, uint64_t now_ms) {
  if (!emu || !req || !out) return -1;
  std::lock_guard<std::mutex> g(emu->mu);
  // No output list: this variant returns the direct answer only, copied into the caller's buffer,
  // while logins, pings and quits still change the state.
  emu->begin(nullptr, 0);
  ssize_t r = emu->input(src_ip, src_port, req, len, now_ms, false);
  if (r <= 0) return r;
  if ((size_t)r > cap) return -1;
  memcpy(out, emu->reply.data(), (size_t)r);
  return r;
}

// Returns the number of members added, or -1. Entries queued before a failure halfway are still
// reported in n_outs.
int dek_emu_synthetic(dek_emu_t *emu, uint32_t uid, uint32_t first_uid, uint32_t count,
                      uint32_t messages, uint64_t now_ms, dek_emu_out_t *outs, size_t max,
                      size_t *n_outs) {
  if (n_outs) *n_outs = 0;
  if (!emu) return -1;
  std::lock_guard<std::mutex> g(emu->mu);
  emu->begin(outs, max);
  int r = emu->synthetic(uid, first_uid, count, messages, now_ms);
  if (n_outs) *n_outs = emu->n_outs;
  return r;
}

// Builds a message the server sends unasked, and gives the caller the member's address to send it
// to. Returns 0 without writing the address when no such member exists.
static ssize_t push(dek_emu_t *emu, uint32_t cid, uint32_t uid, bool reset, uint32_t code,
                    uint8_t *out, size_t cap, char *ip, size_t ip_cap, uint16_t *port) {
  std::lock_guard<std::mutex> g(emu->mu);
  Member *m = emu->find_any(&cid, uid);
  if (!m) return 0;
  snprintf(ip, ip_cap, "%s", m->ip.c_str());
  *port = m->port;
  if (reset) {
    Msg<PConnectionReset> msg(&PConnectionReset_struct_type);
    msg.m.cid = cid;
    msg.m.uid = uid;
    return emit(URI_PConnectionReset, msg.type, &msg.m, out, cap);
  }
  Msg<PUserNotificationRes> msg(&PUserNotificationRes_struct_type);
  msg.m.code = code;
  return emit(URI_PUserNotificationRes, msg.type, &msg.m, out, cap);
}

ssize_t dek_emu_connection_reset(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint8_t *out,
                                 size_t cap, char *ip, size_t ip_cap, uint16_t *port) {
  return emu ? push(emu, cid, uid, true, 0, out, cap, ip, ip_cap, port) : 0;
}

ssize_t dek_emu_notify(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint32_t code, uint8_t *out,
                       size_t cap, char *ip, size_t ip_cap, uint16_t *port) {
  return emu ? push(emu, cid, uid, false, code, out, cap, ip, ip_cap, port) : 0;
}

// Synthetic members are included, and an unknown channel counts as 0.
int dek_emu_member_count(dek_emu_t *emu, uint32_t cid) {
  std::lock_guard<std::mutex> g(emu->mu);
  auto it = emu->channels.find(cid);
  return it == emu->channels.end() ? 0 : static_cast<int>(it->second.size());
}

// Counts every login request that could be read, also those refused by the login code or by a full
// table.
uint32_t dek_emu_logins(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->logins;
}
uint32_t dek_emu_quits(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->quits;
}
uint32_t dek_emu_pings(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->pings;
}
// Counts copies per receiver: one message to three members adds 3, and a duplicated copy adds 2.
uint32_t dek_emu_relayed(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->relayed;
}
// Counts lost copies, not delayed or doubled ones.
uint32_t dek_emu_impaired(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->impaired;
}

}  // extern "C"
