// A channel's audio messages on a fake clock: frames in through the edge-server dispatch,
// sent messages taken from the channel's send path. The resend request's cap, answers to
// such requests (members only, de-duplicated, capped, budgeted), the send gate and the mute
// status; the receive pipeline's own timing is tested on its face (tests/audio/).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "audio_mixer.h"
#include "crypt_obj.h"
#include "g711.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
#include "rtc_channel.h"
#include "rtc_channel_audio.h"
#include "rtc_channel_dek.h"
#include "rtc_user.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"
#include "tests/common/tone.h"
#include "tests/crypto/crypto_test_util.h"
#include "timer_proxy_manager.h"
#include "wev_dek_audio.h"

namespace {

using fake_channel::kCid;
using fake_channel::kLocalUid;
constexpr uint32_t kPeer = 1234;

std::atomic<uint64_t> &g_now_ms = fake_channel::now_ms;  // the fake clock

using fake_channel::capture;
using fake_channel::Sent;
std::vector<Sent> &g_sent = fake_channel::sent();

std::atomic<int> g_audio_frames{0};
void on_audio(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const audio_frame_info_t *) {
  g_audio_frames++;
}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}
std::atomic<int> g_joined{0};
void on_joined(connection_id_t, uint32_t, int) { g_joined++; }
using fake_channel::parse_body;

std::vector<uint16_t> seqs_of(const PAudioRexferReq_v2 &r) {
  const auto *p = static_cast<const uint16_t *>(r.seqs.values);
  return std::vector<uint16_t>(p, p + r.seqs.count);
}

class AudioChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1000000;
    g_sent.clear();
    g_audio_frames = 0;
    g_joined = 0;
    ASSERT_TRUE(rig.Start(fake, capture));
    svc.handler.on_audio_data = on_audio;
    ch = fake.NewChannel();
    ASSERT_NE(ch, nullptr);
    fake_channel::set_join(ch);
    ch->media.subscribed_streams = 7;
    ch->dek.ms_dek_rtt = 100;
    ASSERT_NE(fake_channel::add_edge(ch), nullptr);
    fake_channel::add_timers(ch);
    rtc_channel_options_t o;
    memset(&o, 0, sizeof(o));
    o.audio_codec_opt = {AUDIO_CODEC_TYPE_G711U, 8000, 1, 20};
    ch->opt.audio_codec_opt = o.audio_codec_opt;
    channel_media_prepare(ch, &o);
  }
  void TearDown() override { rig.Stop(fake); }
  // Every event raised so far has been delivered.
  void flush() { EXPECT_EQ(kosu_mpq_call(svc.cb_q, -1, "flush", noop, 0), 0); }
  kosu_ts_t now() const { return g_now_ms.load(); }

  void feed(uint16_t uri, const kosu_type_info_t *type, const void *msg) {
    std::vector<uint8_t> buf = fake_channel::envelope(1, uri, type, msg);
    ASSERT_GT(buf.size(), 0u);
    rig.Feed(ch, buf.data(), buf.size(), now());
  }
  // One frame of the peer; payload: the 3-byte header and `body` bytes.
  void frame(uint16_t seq, size_t body = 160, uint32_t from = kPeer) {
    frame_with(seq, std::vector<uint8_t>(body, 0x55), from);
  }
  void frame_with(uint16_t seq, const std::vector<uint8_t> &body, uint32_t from) {
    frame_raw(seq, with_header(body), from);
  }
  static std::vector<uint8_t> with_header(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> p(3, 0);
    p.insert(p.end(), body.begin(), body.end());
    p[0] = 0x00, p[1] = 0x27, p[2] = 0x10;
    return p;
  }
  // One frame of `from` whose payload is p as it is on the wire.
  void frame_raw(uint16_t seq, std::vector<uint8_t> p, uint32_t from) {
    PAudioFrame f;
    f.seq = seq;
    f.sent_ts = (uint16_t)now();
    f.len = (uint16_t)(p.size() + 7);
    f.codec = 0;
    f.ts = seq * 160u;
    kosu_dynamic_array_init_with(&f.payload, p.data(), (uint16_t)p.size());
    PAudioData_v3 m;
    memset(&m, 0, sizeof(m));
    m.cid = kCid;
    m.uid = from;
    m.ssrc = 7;
    m.seq = seq;
    kosu_dynamic_array_init_with(&m.frames, &f, 1);
    feed(URI_PAudioData_v3, &PAudioData_v3_struct_type, &m);
  }
  void request(uint32_t from, uint32_t to, std::vector<uint16_t> seqs) {
    PAudioRexferReq_v2 r;
    r.cid = kCid;
    r.uid = from;
    r.peer_uid = to;
    kosu_dynamic_array_init_with(&r.seqs, seqs.data(), (uint16_t)seqs.size());
    feed(URI_PAudioRexferReq_v2, &PAudioRexferReq_v2_struct_type, &r);
  }
  // Requests sent, one entry of numbers each.
  std::vector<std::vector<uint16_t>> requests() {
    std::vector<std::vector<uint16_t>> out;
    for (const Sent &s : g_sent) {
      if (s.uri != URI_PAudioRexferReq_v2) continue;
      PAudioRexferReq_v2 r;
      EXPECT_TRUE(parse_body(s.wire, &PAudioRexferReq_v2_struct_type, &r));
      out.push_back(seqs_of(r));
      kosu_fini_typed_obj(&PAudioRexferReq_v2_struct_type, &r);
    }
    g_sent.clear();
    return out;
  }
  size_t count(uint16_t uri) {
    size_t n = 0;
    for (const Sent &s : g_sent) n += s.uri == uri;
    return n;
  }
  rtc_user_t *peer() { return channel_find_rtc_user(ch, kPeer); }
  void send_local(int n) {
    for (int i = 0; i < n; i++) {
      kosu_dynamic_bytes_t b;
      uint8_t bytes[20] = {0x00, 0x27, 0x10};
      kosu_dynamic_array_init_with(&b, bytes, sizeof(bytes));
      kosu_ts_t t = now();
      channel_xfer_audio_packet2(ch, 0, &b, 160, 1, true, &t);
    }
  }

  FakeService fake;
  rtc_service_t &svc = fake.svc;
  rtc_channel_t *ch = nullptr;
  fake_channel::Rig rig;
};

// The peer's frame as its channel sends it: the header and body encrypted for its uid and seq.
std::vector<uint8_t> seal(rtc_crypt_obj_t *obj, uint32_t uid, uint16_t seq,
                          const std::vector<uint8_t> &plain, uint16_t sent_ts) {
  rtc_packet_t pkt;
  memset(&pkt, 0, sizeof(pkt));
  pkt.type = RTC_PACKET_TYPE_AUDIO;
  pkt.uid = uid;
  pkt.seq = seq;
  pkt.sent_ts = sent_ts;
  kosu_dynamic_array_init(&pkt.payload);
  kosu_dynamic_bytes_copy_data(&pkt.payload, plain.data(), plain.size());
  EXPECT_EQ(crypt_obj_encrypt_pkt(obj, &pkt), 0);
  const auto *b = static_cast<const uint8_t *>(pkt.payload.values);
  std::vector<uint8_t> out(b, b + pkt.payload.count);
  if (pkt.rtc_payload.allocated && pkt.rtc_payload.values != pkt.payload.values)
    kosu_free(pkt.rtc_payload.values);
  if (pkt.payload.allocated) kosu_free(pkt.payload.values);
  return out;
}

// On an encrypted channel a frame that does not decrypt is no one's: a real frame's copies
// under 1000 made-up uids make no user record and no join, and one that fails under a known
// user's uid does not mark it active; the real frame then makes its user, the one join and
// the user's audio window, and plays.
TEST_F(AudioChannelTest, EncryptedChannelFramesThatDoNotDecryptMakeNoUser) {
  test_config t(AES_128_GCM);
  t.cfg.call_context = ch;
  ch->join.crypt_obj = crypt_obj_create(&t.cfg);
  ASSERT_NE(ch->join.crypt_obj, nullptr);
  ASSERT_TRUE(channel_is_media_crypto(ch));
  svc.handler.on_user_joined = on_joined;
  const std::vector<uint8_t> real = seal(
      ch->join.crypt_obj, kPeer, 1, with_header(std::vector<uint8_t>(160, 0x55)), (uint16_t)now());
  for (uint32_t uid = 100000; uid < 101000; uid++) frame_raw(1, real, uid);
  EXPECT_EQ(ch->users.rtc_users.count + ch->users.rtc_users_offline.count, 0u);
  frame_raw(1, real, kPeer);
  rtc_user_t *u = peer();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(ch->users.rtc_users.count, 1u);
  ASSERT_NE(u->audio_stream, nullptr);
  EXPECT_NE(u->audio_stream->audio_frames_q.audio_frames, nullptr);
  flush();
  ASSERT_GE(g_joined.load(), 1);
  const kosu_ts_t active = u->last_active_at;
  g_now_ms += 5000;
  std::vector<uint8_t> forged = real;
  forged.back() ^= 1;
  frame_raw(2, forged, kPeer);
  EXPECT_EQ(u->last_active_at, active);
  kosu_ts_t n = now();
  rtc_user_on_timer(u, &n);
  flush();
  EXPECT_GE(g_audio_frames.load(), 1);
  EXPECT_EQ(g_joined.load(), 1);
}

// A user known by its presence alone holds no audio stream; the first frame makes it.
TEST_F(AudioChannelTest, UserAudioStreamIsMadeByItsFirstFrame) {
  rtc_user_t *u = channel_get_rtc_user(ch, kPeer);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->audio_stream, nullptr);
  EXPECT_LE(sizeof(rtc_user_t), 200u);
  kosu_ts_t n = now();
  rtc_user_on_timer(u, &n);
  rtc_send_audio_rexfer_req(ch, u, &n);
  frame(1);
  ASSERT_NE(u->audio_stream, nullptr);
  EXPECT_NE(u->audio_stream->audio_frames_q.audio_frames, nullptr);
  EXPECT_NE(u->audio_stream->current_net_rcv_quality, nullptr);
  rtc_user_on_timer(u, &n);
  flush();
  EXPECT_GE(g_audio_frames.load(), 1);
}

TEST_F(AudioChannelTest, LongGapIsAskedForAtMost101NumbersAtATime) {
  frame(1);
  // 150 frames of 20 ms lost on the way.
  g_now_ms += 151 * 20;
  frame(152);
  kosu_ts_t n = now();
  rtc_send_audio_rexfer_req(ch, peer(), &n);
  EXPECT_TRUE(requests().empty());
  g_now_ms += 50;
  n = now();
  rtc_send_audio_rexfer_req(ch, peer(), &n);
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), (size_t)RTC_AUDIO_REXFER_REQ_MAX);
  EXPECT_EQ(r[0].front(), 2);
  EXPECT_EQ(r[0].back(), 102);
}

TEST_F(AudioChannelTest, RequestsAreAnsweredOnlyForMembersOnceEachAndWithinLimits) {
  send_local(5);  // frames 1..5 held
  ASSERT_EQ(count(URI_PAudioData_v3), 5u);
  g_sent.clear();
  frame(1);  // the peer becomes an online member
  ASSERT_NE(channel_find_online_rtc_user(ch, kPeer), nullptr);
  struct Case {
    const char *what;
    uint32_t from, to;
    std::vector<uint16_t> seqs;
    size_t answers;
  } cases[] = {
      {"for another user", kPeer, 999, {1, 2}, 0},
      {"from a stranger", 4321, kLocalUid, {1, 2}, 0},
      {"duplicates and a gone frame", kPeer, kLocalUid, {2, 2, 3, 99, 3}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    request(c.from, c.to, c.seqs);
    EXPECT_EQ(count(URI_PAudioRexferRes_v4), c.answers);
    g_sent.clear();
  }
  // 300 numbers of held frames (the window keeps the newest 150: 56..205): only the first
  // 101 are looked at.
  send_local(200);
  g_sent.clear();
  std::vector<uint16_t> many;
  for (uint16_t s = 0; s < 300; s++) many.push_back((uint16_t)(60 + s % 140));
  request(kPeer, kLocalUid, many);
  EXPECT_EQ(count(URI_PAudioRexferRes_v4), (size_t)RTC_AUDIO_REXFER_REQ_MAX);
  g_sent.clear();
  // The rest of the requester's budget for this second (2 + 101 answers spent so far).
  for (int i = 0; i < 5; i++) request(kPeer, kLocalUid, many);
  EXPECT_EQ(count(URI_PAudioRexferRes_v4) + 2 + RTC_AUDIO_REXFER_REQ_MAX,
            (size_t)RTC_AUDIO_REXFER_ANSWERS_PER_SEC);
  g_sent.clear();
  g_now_ms += 1000;
  request(kPeer, kLocalUid, {100});
  EXPECT_EQ(count(URI_PAudioRexferRes_v4), 1u);
}

// An audience member is offline to us but still hears us: its requests are answered too.
TEST_F(AudioChannelTest, AudienceMembersGetResends) {
  send_local(5);
  frame(1);
  ASSERT_NE(peer(), nullptr);
  kosu_ts_t t = now();
  channel_offline_rtc_user(ch, peer(), USER_OFFLINE_BECOME_AUDIENCE, &t);
  ASSERT_EQ(channel_find_online_rtc_user(ch, kPeer), nullptr);
  g_sent.clear();
  request(kPeer, kLocalUid, {2, 3});
  EXPECT_EQ(count(URI_PAudioRexferRes_v4), 2u);
}

TEST_F(AudioChannelTest, FramesLeaveOnlyWhenJoinedAndUnmuted) {
  ch->join.state = cst_call;
  send_local(1);
  EXPECT_EQ(count(URI_PAudioData_v3), 0u);
  EXPECT_EQ(ch->media.audio_stream.frm_seq, 0u);
  ch->join.state = cst_joined;
  ch->media.local_mute |= RTC_CHANNEL_F_LOCAL_AUDIO_MUTED;
  send_local(1);
  EXPECT_EQ(count(URI_PAudioData_v3), 0u);
  ch->media.local_mute &= ~RTC_CHANNEL_F_LOCAL_AUDIO_MUTED;
  send_local(1);
  ASSERT_EQ(count(URI_PAudioData_v3), 1u);
  PAudioData_v3 m;
  ASSERT_TRUE(parse_body(g_sent[0].wire, &PAudioData_v3_struct_type, &m));
  EXPECT_EQ(m.uid, kLocalUid);
  EXPECT_EQ(m.ssrc, (uint16_t)ch->media.audio_stream.ssrc);
  ASSERT_EQ(m.frames.count, 1);
  EXPECT_EQ(static_cast<PAudioFrame *>(m.frames.values)[0].seq, 1);
  kosu_fini_typed_obj(&PAudioData_v3_struct_type, &m);
}

TEST_F(AudioChannelTest, MuteStatusLeavesTheRenewalMarkAlone) {
  // The mute bits live apart from the channel's flags, which share their low values.
  ch->join.flags = RTC_CHANNEL_F_RENEWING_TOKEN | 0x1u;
  ch->media.local_mute = RTC_CHANNEL_F_LOCAL_AUDIO_MUTED;
  EXPECT_EQ(channel_get_mute_status(ch), RTC_CHANNEL_F_LOCAL_AUDIO_MUTED);
  EXPECT_EQ(ch->join.flags, RTC_CHANNEL_F_RENEWING_TOKEN | 0x1u);
  channel_mute_local_audio(ch, false);
  channel_media_gate_t g;
  ASSERT_TRUE(channel_media_gate_find(ch->conn_id, &g));
  EXPECT_FALSE(g.audio_muted);
  EXPECT_TRUE(g.joined);
  EXPECT_EQ(channel_get_mute_status(ch), 0u);
  EXPECT_EQ(ch->join.flags, RTC_CHANNEL_F_RENEWING_TOKEN | 0x1u);
}

}  // namespace

namespace {

TEST_F(AudioChannelTest, JoinPreparationEstimatesBandwidthAndTargetsLeaveRoomForFec) {
  EXPECT_NE(ch->media.send_side_cc_, nullptr);
  EXPECT_TRUE(ch->media.bandwidth_est_opt.enable_bandwidth_est);
  struct {
    uint32_t target;
    uint8_t ratio;
    uint32_t media;
  } cases[] = {{1000000, 0, 1000000}, {1000000, 4, 800000}, {600000, 1, 300000}};
  for (const auto &c : cases) {
    channel_update_target_bw(ch, c.target, c.ratio);
    EXPECT_EQ(ch->media.video_target_bps, c.target);
    EXPECT_EQ(ch->media.video_target_media_bps, c.media) << (int)c.ratio;
  }
  channel_media_cleanup(ch);
  EXPECT_EQ(ch->media.send_side_cc_, nullptr);
  EXPECT_FALSE(ch->media.bandwidth_est_opt.enable_bandwidth_est);
}

}  // namespace

namespace {

// The keep-alive is a frame of the application's kind: it counts toward the next fifteen,
// moves the clock by one frame (48 kHz x 20 ms) and its bytes are media.
TEST_F(AudioChannelTest, EveryFifteenthAacFrameIsFollowedByAKeepAlive) {
  std::vector<uint16_t> lens;
  std::vector<uint32_t> ts;
  for (int i = 0; i < 30; i++) {
    auto *buf = static_cast<kosu_dynamic_bytes_t *>(kosu_calloc(1, sizeof(kosu_dynamic_bytes_t)));
    uint8_t frame[3 + 40] = {0x00, 0x27, 0x10};
    kosu_dynamic_bytes_copy_data(buf, frame, sizeof(frame));
    kosu_ts_t t = now();
    ASSERT_EQ(0, channel_send_audio_frame(ch, AUDIO_DATA_TYPE_AACLC, buf, 3, 0, t, &t));
    if (buf->allocated) kosu_free(buf->values);
    kosu_free(buf);
  }
  uint64_t bytes = 0;
  for (const Sent &s : g_sent) {
    if (s.uri != URI_PAudioData_v3) continue;
    PAudioData_v3 m;
    ASSERT_TRUE(parse_body(s.wire, &PAudioData_v3_struct_type, &m));
    const PAudioFrame &f = static_cast<PAudioFrame *>(m.frames.values)[0];
    lens.push_back(f.payload.count);
    ts.push_back(f.ts);
    bytes += f.payload.count;
    kosu_fini_typed_obj(&PAudioData_v3_struct_type, &m);
  }
  // Frames 1..15, keep-alive 16; frames 16..29 bring the count to 30, keep-alive 31; frame 30.
  ASSERT_EQ(lens.size(), 32u);
  for (size_t i = 0; i < lens.size(); i++) EXPECT_EQ(lens[i], (i == 15 || i == 30) ? 4 : 43) << i;
  for (size_t i = 1; i < ts.size(); i++) EXPECT_EQ(ts[i] - ts[i - 1], 960u) << i;
  EXPECT_EQ(ch->media.audio_stream.stat.xfer.n_xfer_origin_bytes, bytes) << "all of it media";
}

}  // namespace

namespace {

TEST(AudioCodecDelay, TableRowsAndItsEndRow) {
  struct {
    uint8_t inner;
    int ms;
  } cases[] = {{120, 20},
               {122, 20},
               {79, 330},
               {78, 220},
               {74, 120},
               {80, 60},
               {0, 0} /* the end row, not a µ-law delay of -1 */,
               {9, 0},
               {8, 0}};
  for (const auto &c : cases) EXPECT_EQ(rtc_audio_codec_delay_ms(c.inner), c.ms) << (int)c.inner;
}

}  // namespace

namespace {

TEST_F(AudioChannelTest, RemoteMutesChangeTheDefaultAndKeepOnlyDifferingRecords) {
  // Everyone: the default subscription loses audio, so later users start without it.
  channel_mute_remote_audio(ch, 0, true);
  EXPECT_EQ(ch->media.subscribed_streams & 1u, 0u);
  EXPECT_TRUE(ch->join.flags & 0x4u);
  channel_mute_remote_audio(ch, 0, false);
  EXPECT_EQ(ch->media.subscribed_streams & 1u, 1u);
  EXPECT_FALSE(ch->join.flags & 0x4u);
  // One unknown user: a record stays only when it differs from the default.
  channel_mute_remote_audio(ch, 999, false);
  EXPECT_EQ(channel_find_rtc_user(ch, 999), nullptr);
  channel_mute_remote_audio(ch, 999, true);
  rtc_user_t *u = channel_find_rtc_user(ch, 999);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(rtc_user_is_subscribe_audio(u));
  // Its frames are then dropped, not queued.
  frame(1, 160, 999);
  EXPECT_EQ(u->audio_stream, nullptr);
  const uint32_t v = ch->dek.sync_version;
  channel_mute_remote_video(ch, 0, true);
  EXPECT_EQ(ch->dek.sync_version, v + 1);
  EXPECT_EQ(ch->media.subscribed_streams & 6u, 0u);
}

}  // namespace

namespace {

TEST_F(AudioChannelTest, SentFramesAreHeldForResendsFor2048Ms) {
  send_local(2);
  g_now_ms += 1000;
  send_local(1);
  g_now_ms += 1047;
  channel_expire_send_caches(ch, now());
  EXPECT_EQ(ch->media.audio_stream.audio_frames_q.count, 3);
  g_now_ms += 1;
  channel_expire_send_caches(ch, now());
  EXPECT_EQ(ch->media.audio_stream.audio_frames_q.count, 1);
  g_now_ms += 1000;
  channel_expire_send_caches(ch, now());
  EXPECT_EQ(ch->media.audio_stream.audio_frames_q.count, 0);
}

TEST_F(AudioChannelTest, RatesOfTheLastSecond) {
  send_local(50);  // 20 payload bytes each: 1000 bytes
  frame(1);
  frame(2);  // 163 bytes each
  kosu_ts_t n = now();
  channel_statistic_update(ch, &n);
  EXPECT_EQ(ch->media.rates.tx_audio_kbps, 8);
  EXPECT_EQ(ch->media.rates.rx_audio_kbps, 2);
  EXPECT_EQ(ch->due.next_statistic_update_at, n + 1000);
  g_now_ms += 1000;
  n = now();
  channel_statistic_update(ch, &n);
  EXPECT_EQ(ch->media.rates.tx_audio_kbps, 0);
  EXPECT_EQ(ch->media.rates.rx_audio_kbps, 0);
}

}  // namespace

namespace {

// What the application heard, in order: one user's frame (uid) or the mix (uid 0).
struct Heard {
  uint32_t uid;
  std::vector<int16_t> pcm;
};
std::mutex g_heard_mu;
std::vector<Heard> g_heard;
void hear_user(connection_id_t, uint32_t uid, uint16_t, const void *d, size_t len,
               const audio_frame_info_t *) {
  const auto *s = static_cast<const int16_t *>(d);
  std::lock_guard<std::mutex> l(g_heard_mu);
  g_heard.push_back({uid, std::vector<int16_t>(s, s + len / 2)});
}
void hear_mix(connection_id_t, const void *d, size_t len, const audio_frame_info_t *) {
  const auto *s = static_cast<const int16_t *>(d);
  std::lock_guard<std::mutex> l(g_heard_mu);
  g_heard.push_back({0, std::vector<int16_t>(s, s + len / 2)});
}

constexpr uint32_t kPeer2 = 2345;
constexpr double kRate = 8000;

class AudioMixTest : public AudioChannelTest {
 protected:
  void SetUp() override {
    AudioChannelTest::SetUp();
    {
      std::lock_guard<std::mutex> l(g_heard_mu);
      g_heard.clear();
    }
    svc.handler.on_audio_data = hear_user;
    svc.handler.on_mixed_audio_data = hear_mix;
    ch->opt.enable_audio_mixer = ch->opt.enable_audio_jitter_buffer = ch->opt.enable_audio_decode =
        true;
    ch->join.dek_timeout = 1000000;  // the fake edge server never answers pings
    rtc_channel_options_t o;
    memset(&o, 0, sizeof(o));
    o.audio_codec_opt = ch->opt.audio_codec_opt;
    channel_media_prepare(ch, &o);
    ASSERT_NE(ch->media.audio_mixer, nullptr);
    audio_limiter_set_last_gain(1.0f);
  }
  // One 20 ms µ-law frame of a sine at hz (an integer number of cycles per frame).
  static std::vector<uint8_t> sine(double hz, double amp) {
    std::vector<uint8_t> b(160);
    for (int i = 0; i < 160; i++)
      b[i] = linear2ulaw((int)lrint(amp * sin(2 * M_PI * hz * i / kRate)));
    return b;
  }
  // ticks channel ticks of 20 ms; each of the senders gives one frame before each tick.
  void run(int ticks, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &senders) {
    for (int t = 0; t < ticks; t++) {
      for (const auto &s : senders) frame_with(seq_, s.second, s.first);
      seq_++;
      g_now_ms += 20;
      channel_on_timer(ch, now());
    }
    EXPECT_EQ(kosu_mpq_call(svc.cb_q, -1, "flush", noop, 0), 0);
  }
  std::vector<Heard> heard() {
    std::lock_guard<std::mutex> l(g_heard_mu);
    return std::exchange(g_heard, {});
  }
  uint16_t seq_ = 1;
};

TEST_F(AudioMixTest, EachTickDeliversTheSumOfTheUsersRealFramesOnce) {
  ASSERT_EQ(ch->media.audio_mixer->param.sample_cnt, 160u);
  run(40, {{kPeer, sine(400, 6000)}, {kPeer2, sine(1000, 6000)}});
  const std::vector<Heard> h = heard();
  // Every tick: one frame of each user, then the mix of those two, once both buffers play.
  size_t mixes = 0, filling = 0;
  std::vector<int16_t> a, b;
  for (const Heard &e : h) {
    ASSERT_EQ(e.pcm.size(), 160u);
    if (e.uid == kPeer) a = e.pcm;
    if (e.uid == kPeer2) b = e.pcm;
    if (e.uid != 0) continue;
    mixes++;
    ASSERT_EQ(a.size(), 160u);
    ASSERT_EQ(b.size(), 160u);
    for (size_t i = 0; i < 160; i++) ASSERT_EQ(e.pcm[i], a[i] + b[i]) << "sample " << i;
    a.clear();
    b.clear();
  }
  for (const Heard &e : h) filling += e.uid == kPeer && tone_amplitude(e.pcm, 400, kRate) < 1;
  EXPECT_EQ(h.size(), 40u * 2 + mixes);
  // Silence of a filling buffer is handed to the application but mixes nothing.
  EXPECT_EQ(mixes + filling, 40u);
  EXPECT_GE(mixes, 25u);
}

TEST_F(AudioMixTest, LoudUsersAreLimitedNotWrappedAndBothTonesRemain) {
  run(60, {{kPeer, sine(400, 24000)}, {kPeer2, sine(1000, 24000)}});
  std::vector<int16_t> mix;
  for (const Heard &e : heard())
    if (e.uid == 0) mix.insert(mix.end(), e.pcm.begin(), e.pcm.end());
  ASSERT_GE(mix.size(), 1600u * 2);
  mix.erase(mix.begin(), mix.end() - 1600 * 2);  // the limiter has settled
  int peak = 0, jump = 0;
  for (size_t i = 0; i < mix.size(); i++) {
    peak = std::max(peak, std::abs((int)mix[i]));
    if (i) jump = std::max(jump, std::abs((int)mix[i] - (int)mix[i - 1]));
  }
  // The unlimited sum reaches 48000; a wrap would jump by most of the 16-bit range.
  EXPECT_GT(peak, 26000);
  EXPECT_LT(jump, 32768);
  const double a400 = tone_amplitude(mix, 400, kRate), a1000 = tone_amplitude(mix, 1000, kRate);
  EXPECT_GT(a400, 24000 * 0.4);
  EXPECT_GT(a1000, 24000 * 0.4);
  EXPECT_NEAR(a400 / a1000, 1.0, 0.15);
  EXPECT_LT(tone_amplitude(mix, 700, kRate), a400 * 0.1);
}

TEST_F(AudioMixTest, WithoutItsCallbackNoMixerIsMade) {
  channel_media_cleanup(ch);
  EXPECT_EQ(ch->media.audio_mixer, nullptr);
  // Join preparation keeps the mixer only for an application that hears the mix.
  struct Case {
    bool asked, callback, mixer;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case &c : cases) {
    svc.handler.on_mixed_audio_data = c.callback ? hear_mix : nullptr;
    rtc_channel_options_t o;
    memset(&o, 0, sizeof(o));
    o.enable_audio_mixer = c.asked;
    o.audio_codec_opt = {AUDIO_CODEC_TYPE_G711U, 8000, 1, 20};
    rtc_channel_t *c2 = service_create_channel(&svc);
    ASSERT_NE(c2, nullptr);
    ASSERT_EQ(0, channel_join_prepare(c2, kosu_strdup("mix"), 9, nullptr, nullptr, &o));
    EXPECT_EQ(c2->opt.enable_audio_mixer, c.mixer);
    EXPECT_EQ(c2->media.audio_mixer != nullptr, c.mixer);
    EXPECT_EQ(c2->opt.enable_audio_jitter_buffer, c.mixer);
    channel_cleanup(c2);
    EXPECT_EQ(c2->media.audio_mixer, nullptr);
  }
}

}  // namespace
