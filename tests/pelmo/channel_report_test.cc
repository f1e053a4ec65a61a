// A joined channel on a fake clock, its reports read by testnet's report server: the local
// streams' size, codec and key-frame counts from the frames sent, the usage report's size,
// key-frame requests that come before any local video, the input rate the application is
// told, the service's recent drop and error counts from the receive paths, the edge ping's
// received-audio count and the voice-quality report's WAN address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "mabe_client.h"
#include "pelmo_report.h"
#include "pelmo_service.h"
#include "rtc_channel.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_video.h"
#include "rtc_pelmo_report.h"
#include "rtc_priv_cfg.h"
#include "rtc_user.h"
#include "pacer.h"
#include "rtp_packet.h"
#include "testnet_report.h"
#include "dek_session.h"
#include "video_stream.h"
#include "wev_dek_audio.h"
#include "wev_dek_presence.h"
#include "wev_dek_session.h"
#include "wev_dek_video.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"
#include "tests/pelmo/pelmo_recorder.h"

namespace {

using fake_channel::kCid;
using fake_channel::kLocalUid;
constexpr uint32_t kPeer = 1234;
constexpr int32_t kH264 = 2;  // the inner codec of VIDEO_DATA_TYPE_H264

std::atomic<uint64_t> &g_now_ms = fake_channel::now_ms;

using fake_channel::capture;
std::vector<fake_channel::Sent> &g_wire = fake_channel::sent();

std::mutex g_mu;
std::vector<std::pair<uint32_t, int>> g_key_reqs;
rtc_stats_t g_stats;
int g_n_stats = 0;
void on_key_req(connection_id_t, uint32_t uid, video_stream_type_e type) {
  std::lock_guard<std::mutex> g(g_mu);
  g_key_reqs.emplace_back(uid, (int)type);
}
void on_stats(connection_id_t, rtc_stats_t s) {
  std::lock_guard<std::mutex> g(g_mu);
  g_stats = s;
  g_n_stats++;
}
void on_audio(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const audio_frame_info_t *) {}
void on_video(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const video_frame_info_t *) {}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

class ChannelReport : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1000000;
    g_wire.clear();
    pelmo_test::g_sent.clear();
    g_key_reqs.clear();
    g_n_stats = 0;
    // The packetiser sizes packets by the process's MTU setting.
    rtc_global_priv_cfg_set_default_if_needed();
    ASSERT_TRUE(rig_.Start(fake_, capture));
    fake_.svc.handler.on_key_frame_gen_req = on_key_req;
    fake_.svc.handler.on_rtc_stats = on_stats;
    fake_.svc.handler.on_audio_data = on_audio;
    fake_.svc.handler.on_video_data = on_video;
    pelmo_service_ops_t ops = {pelmo_test::rec_send, pelmo_test::rec_zero, pelmo_test::rec_limit,
                               nullptr};
    fake_.svc.pelmo = pelmo_service_create(&ops);
    ch_ = fake_.NewChannel();
    ASSERT_NE(ch_, nullptr);
    fake_channel::set_join(ch_);
    strcpy(ch_->join.session_uuid, "fedcba9876543210fedcba9876543210");
    ch_->media.subscribed_streams = 7;
    ch_->dek.ms_dek_rtt = 40;
    ASSERT_NE(fake_channel::add_edge(ch_), nullptr);
    fake_channel::add_timers(ch_);
    rtc_channel_options_t o;
    memset(&o, 0, sizeof(o));
    o.audio_codec_opt = {AUDIO_CODEC_TYPE_G711U, 8000, 1, 20};
    ch_->opt.audio_codec_opt = o.audio_codec_opt;
    channel_media_prepare(ch_, &o);
    server_ = testnet_report_create();
  }
  void TearDown() override {
    testnet_report_destroy(server_);
    pelmo_service_destroy(fake_.svc.pelmo);
    fake_.svc.pelmo = nullptr;
    rig_.Stop(fake_);
  }
  kosu_ts_t now() const { return g_now_ms.load(); }
  void flush() { EXPECT_EQ(kosu_mpq_call(fake_.svc.cb_q, -1, "flush", noop, 0), 0); }

  // Every report the channel sent so far, as a datagram to testnet's report server.
  void ToServer() {
    for (const std::vector<uint8_t> &body : pelmo_test::g_sent) {
      // u16 length, type 3, qos, u32 seq, sent_ts, vid, cid; then the envelope.
      std::vector<uint8_t> pkt(20, 0);
      pkt[2] = 3;
      memcpy(&pkt[4], &seq_, 4);
      seq_++;
      pkt.insert(pkt.end(), body.begin(), body.end());
      pkt[0] = (uint8_t)pkt.size();
      pkt[1] = (uint8_t)(pkt.size() >> 8);
      uint8_t ack[64];
      EXPECT_GT(testnet_report_handle(server_, pkt.data(), pkt.size(), ack, sizeof(ack)), 0)
          << "the report server acknowledges only whole reports";
    }
    pelmo_test::g_sent.clear();
  }
  // The report server's last value of the channel's own counter id (of stream), or -1.
  long Counter(int32_t id, uint32_t stream = 0) {
    int32_t v = 0;
    return testnet_report_stream_counter(server_, 0, id, stream, &v) ? v : -1L;
  }
  void SixSecondPass() {
    kosu_ts_t t = now();
    pelmo_report_counters_per_6s(ch_, &t);
    ToServer();
  }

  // A frame of `bytes` bytes on the send body as the API hands it over: packetised, with the
  // size the API parsed from a key frame.
  std::vector<uint32_t> Send(uint8_t stream, bool key, int width = 0, int height = 0,
                             size_t bytes = 3000) {
    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i < bytes; i++) frame[i] = (uint8_t)(i * 7 + 1);
    auto *tmpl = static_cast<RtpPacket_t *>(kosu_calloc(1, 1504));
    SetPayloadOffset(tmpl, 0);
    uint32_t n = 0;
    kosu_dynamic_bytes_t *pkts = payload_generic_packetizer(frame.data(), bytes, key, tmpl, &n);
    EXPECT_NE(pkts, nullptr);
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; pkts && i < n; i++) sizes.push_back(pkts[i].count);
    rtc_video_snd_frm_info_t info;
    memset(&info, 0, sizeof(info));
    info.n_pkts = (uint16_t)n;
    info.is_key_frame = key;
    info.stream_id = stream;
    info.codec = kH264;
    info.capture_ts = now();
    info.width = width;
    info.height = height;
    info.fps = 15;
    kosu_ts_t t = now();
    EXPECT_EQ(0, channel_send_video_frame(ch_, pkts, n, &info, tmpl, &t));
    for (uint32_t i = 0; pkts && i < n; i++)
      if (pkts[i].allocated) kosu_free(pkts[i].values);
    kosu_free(pkts);
    kosu_free(tmpl);
    return sizes;
  }

  void Feed(uint16_t uri, const kosu_type_info_t *type, const void *msg) {
    std::vector<uint8_t> buf = fake_channel::envelope(1, uri, type, msg);
    ASSERT_GT(buf.size(), 0u);
    rig_.Feed(ch_, buf.data(), buf.size(), now());
  }
  // One G.711 frame of kPeer under ssrc.
  void Audio(uint16_t seq, uint16_t ssrc = 7) {
    std::vector<uint8_t> p = {0x00, 0x27, 0x10};
    p.resize(3 + 160, 0x55);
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
    m.uid = kPeer;
    m.ssrc = ssrc;
    m.seq = seq;
    kosu_dynamic_array_init_with(&m.frames, &f, 1);
    Feed(URI_PAudioData_v3, &PAudioData_v3_struct_type, &m);
  }
  // One packet of kPeer's high stream: packet subseq of n_pkts of frame frame_seq.
  void Video(uint32_t frame_seq, uint16_t seq, uint16_t subseq, uint16_t n_pkts, bool key) {
    std::vector<uint8_t> p = {0x80, 107, (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 1, 0, 0, 0,
                              0x12, 0x34};
    for (int i = 0; i < 100; i++) p.push_back((uint8_t)(seq + i));
    PVideoData4 v;
    memset(&v, 0, sizeof(v));
    v.common.cid = kCid;
    v.common.uid = kPeer;
    v.common.seq = seq;
    v.common.sent_ts = (uint16_t)now();
    v.header.frame_seq = frame_seq;
    v.header.n_pkts = n_pkts;
    v.header.subseq = subseq;
    v.header.video_type = key ? 0 : 0x10;
    v.header.codec = VIDEO_TYPE_GENERIC_H264;
    v.header.protocol_version = 10;
    kosu_dynamic_array_init_with(&v.payload, p.data(), (uint16_t)p.size());
    Feed(URI_PVideoData4, &PVideoData4_struct_type, &v);
  }
  // A datagram of uri whose body is cut short: it does not unmarshal.
  void Truncated(uint16_t uri) {
    std::vector<uint8_t> d = {0, 0, 1, 0, (uint8_t)uri, (uint8_t)(uri >> 8), 0x4D, 0};
    d[0] = (uint8_t)d.size();
    rig_.Feed(ch_, d.data(), d.size(), now());
  }

  FakeService fake_;
  fake_channel::Rig rig_;
  rtc_channel_t *ch_ = nullptr;
  testnet_report_t *server_ = nullptr;
  uint32_t seq_ = 1;
};

// The sender's key frames give each local stream its size and codec in the next 6-second
// counters (85/86 for the high stream, 917/918 for the low one, 121) and the high stream's
// size to the edge server's usage report; the key frames that went out are counted (4206).
// The very first frame is a key frame sent before any local stream exists.
TEST_F(ChannelReport, KeyFramesGiveTheLocalStreamsTheirSizeCodecAndKeyCount) {
  ASSERT_EQ(video_streams_get_local(ch_, 0, 0), nullptr);
  Send(0, true, 640, 360);
  Send(1, true, 320, 180);
  for (int i = 0; i < 4; i++) {
    g_now_ms += 66;
    Send(0, false);
    Send(1, false);
  }
  Send(0, true, 640, 360);
  // The pacer sends them all.
  for (int i = 0; i < 100; i++) {
    g_now_ms += 20;
    kosu_ts_t t = now();
    video_paced_sender_send(ch_->media.video_paced_sender, &t);
  }
  SixSecondPass();
  EXPECT_EQ(Counter(85), 640);
  EXPECT_EQ(Counter(86), 360);
  EXPECT_EQ(Counter(121), kH264);
  EXPECT_EQ(Counter(917, 1), 320);
  EXPECT_EQ(Counter(918, 1), 180);
  EXPECT_EQ(Counter(85, 1), -1) << "the low stream's size goes as 917/918";
  EXPECT_EQ(Counter(4206), 2) << "two key frames on the high stream";
  EXPECT_EQ(Counter(4206, 1), 1);
  // The next period counts its own key frames; the size stays.
  g_now_ms += 6000;
  Send(0, false);
  SixSecondPass();
  EXPECT_EQ(Counter(4206), 0);
  EXPECT_EQ(Counter(85), 640);

  g_wire.clear();
  kosu_ts_t t = now();
  channel_report_billing(ch_, &t);
  int billing = 0;
  for (const fake_channel::Sent &w : g_wire) {
    if (w.uri != URI_PUserReport) continue;
    PUserReport r;
    ASSERT_TRUE(fake_channel::parse_body(w.wire, &PUserReport_struct_type, &r));
    const auto *d = static_cast<const uint8_t *>(r.data.values);
    std::vector<uint8_t> inner(d, d + r.data.count);
    kosu_fini_typed_obj(&PUserReport_struct_type, &r);
    PVideoBilling_v3 b;
    ASSERT_TRUE(fake_channel::parse_body(inner, &PVideoBilling_v3_struct_type, &b));
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, 360);
    kosu_fini_typed_obj(&PVideoBilling_v3_struct_type, &b);
    billing++;
  }
  EXPECT_EQ(billing, 1);
}

// An application that starts its encoder only when asked hears the requests: an intra
// request before any local video, a switch-stream request for the low stream; both streams
// count them (4207). A stream id above 1 is refused.
TEST_F(ChannelReport, KeyFrameRequestsBeforeAnyLocalVideoReachTheApplication) {
  rtc_user_t *peer = channel_get_rtc_user(ch_, kPeer);
  ASSERT_NE(peer, nullptr);
  const uint8_t intra[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0, 0};
  PVideoRtcpFeedback fb;
  memset(&fb, 0, sizeof(fb));
  fb.cid = kCid;
  fb.uid = kPeer;
  fb.peer_uid = kLocalUid;
  fb.uri = 1;
  kosu_dynamic_array_init_with(&fb.payload, const_cast<uint8_t *>(intra), sizeof(intra));
  Feed(URI_PVideoRtcpFeedback, &PVideoRtcpFeedback_struct_type, &fb);
  for (uint32_t stream : {1u, 2u, 1u}) {
    PVideoSwitchStreamReq sw;
    memset(&sw, 0, sizeof(sw));
    sw.cid = kCid;
    sw.uid = kPeer;
    sw.peer_uid = kLocalUid;
    sw.streamType = stream;
    Feed(URI_PVideoSwitchStreamReq, &PVideoSwitchStreamReq_struct_type, &sw);
  }
  flush();
  {
    std::lock_guard<std::mutex> g(g_mu);
    const std::vector<std::pair<uint32_t, int>> want = {{kPeer, 0}, {kPeer, 1}, {kPeer, 1}};
    EXPECT_EQ(g_key_reqs, want);
  }
  EXPECT_NE(video_streams_get_local(ch_, 0, 0), nullptr);
  EXPECT_NE(video_streams_get_local(ch_, 1, 0), nullptr);
  SixSecondPass();
  EXPECT_EQ(Counter(4207), 1);
  EXPECT_EQ(Counter(4207, 1), 2);
}

// on_rtc_stats tells the application the rate it handed in (before FEC and resends), not the
// rate sent: here nothing has left the pacer yet.
TEST_F(ChannelReport, InputBitrateIsWhatTheApplicationHandedIn) {
  Send(0, true, 640, 360);
  kosu_ts_t t = now();
  channel_statistic_update(ch_, &t);  // the second starts here
  uint64_t bytes = 0;
  for (int i = 0; i < 10; i++) {
    g_now_ms += 66;
    for (uint32_t s : Send(0, false, 0, 0, 5000)) bytes += s;
  }
  g_now_ms = t + 1000;
  t = now();
  channel_statistic_update(ch_, &t);
  ch_->due.next_statistic_update_at = ~0ull;
  ch_->dek.next_ping_should_at = ~0ull;
  ch_->due.next_broadcast_self_state_at = ~0ull;
  ch_->due.next_broadcast_touch_peer_at = ~0ull;
  ch_->due.should_report_next_billing_at = ~0ull;
  ch_->due.next_pelmo_jusp_at = ~0ull;
  ch_->due.next_pelmo_counter_at_per_6s = ~0ull;
  ch_->due.next_pelmo_counter_at_per_2s = ~0ull;
  ch_->due.next_rtc_stats_cb_at = t;
  channel_on_timer(ch_, t);
  flush();
  std::lock_guard<std::mutex> g(g_mu);
  ASSERT_EQ(g_n_stats, 1);
  EXPECT_EQ(g_stats.tx_video_input_kbitrate, bytes * 8 / 1000);
  EXPECT_GT(g_stats.tx_video_input_kbitrate, 300);
}

// What the receive paths drop or cannot read goes out once in the service group (4002, 4003,
// 4006); every audio packet taken counts in the edge ping's audio item 8.
TEST_F(ChannelReport, ReceiveDropsAndErrorsReachTheServiceCountsAndPing) {
  rtc_user_t *peer = channel_get_rtc_user(ch_, kPeer);
  ASSERT_NE(peer, nullptr);
  peer->subscribed_streams = 0x7;
  for (uint16_t s = 1; s <= 5; s++) {
    Audio(s);
    g_now_ms += 20;
  }
  // Further ahead than the sender can have numbered since the last one handed over.
  Audio(6 + 30000);
  Audio(7 + 30000);
  // Video: frame 1 whole, frame 2 misses its second packet, frames 3 and 4 wait behind it;
  // after the stale time all three are given up (the user timer's pull).
  Video(1, 1, 0, 1, true);
  kosu_ts_t at = now();
  rtc_user_check_video_streams_queued_packets(ch_, peer, &at);
  Video(2, 2, 0, 2, false);
  Video(3, 4, 0, 1, false);
  Video(4, 5, 0, 1, false);
  g_now_ms += 2100;
  at = now();
  rtc_user_check_video_streams_queued_packets(ch_, peer, &at);
  Truncated(URI_PAudioData_v3);
  Truncated(URI_PVideoData4);
  Truncated(URI_PVideoRtcpFeedback);
  SixSecondPass();
  EXPECT_EQ(Counter(4002), 2);
  EXPECT_EQ(Counter(4003), 3);
  EXPECT_EQ(Counter(4006), 3);
  // Reported once: the next pass has none of them.
  testnet_report_destroy(server_);
  server_ = testnet_report_create();
  g_now_ms += 6000;
  SixSecondPass();
  EXPECT_EQ(Counter(4002), -1);
  EXPECT_EQ(Counter(4003), -1);
  EXPECT_EQ(Counter(4006), -1);

  g_wire.clear();
  kosu_ts_t t = now();
  channel_ping_dek(ch_, &t);
  int pings = 0;
  for (const fake_channel::Sent &w : g_wire) {
    if (w.uri != URI_PPing1_v7) continue;
    PPing1_v7 ping;
    ASSERT_TRUE(fake_channel::parse_body(w.wire, &PPing1_v7_struct_type, &ping));
    const auto *a = static_cast<const u8_u32_pair_t *>(ping.audio_stat.values);
    ASSERT_EQ(ping.audio_stat.count, 2);
    EXPECT_EQ(a[0].u8, 8);
    EXPECT_EQ(a[0].u32, 5u) << "the five packets taken";
    kosu_fini_typed_obj(&PPing1_v7_struct_type, &ping);
    pings++;
  }
  EXPECT_EQ(pings, 1);
}

// Each voice-quality report names the WAN address the dispatch server saw as destIp, as the
// edge server's address is named: network byte order read as a host integer; 0 for IPv6,
// absent while unknown.
TEST_F(ChannelReport, VoiceQualityReportsNameTheWanAddress) {
  struct Case {
    const char *wan;  // nullptr: none known
    bool present;
    const char *ip4;
  } cases[] = {{"203.0.113.7", true, "203.0.113.7"},
               {"2001:db8::1", true, nullptr},
               {nullptr, false, nullptr}};
  rtc_user_t *peer = channel_get_rtc_user(ch_, kPeer);
  ASSERT_NE(peer, nullptr);
  peer->subscribed_streams = 0x7;
  uint16_t seq = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wan ? c.wan : "none");
    testnet_report_destroy(server_);
    server_ = testnet_report_create();
    mabe_client_cfg_t cfg{ch_};
    ch_->join.mabe_client = mabe_client_create(&cfg);
    ASSERT_NE(ch_->join.mabe_client, nullptr);
    if (c.wan) {
      wev_string_t s;
      kosu_dynamic_array_init_with(&s, const_cast<char *>(c.wan), (uint16_t)strlen(c.wan));
      mabe_client_update_local_wanip(ch_->join.mabe_client, &ch_->join.mabe_client->to_ap_wanips,
                                     &s);
    }
    // A window of audio between each pass: the first makes the second analyzer, the second
    // swaps, the third reports the full window.
    for (int pass = 0; pass < 3; pass++) {
      for (int i = 0; i < 50; i++) {
        Audio(seq++);
        g_now_ms += 20;
      }
      kosu_ts_t t = now();
      pelmo_report_jusp(ch_, &t);
    }
    ToServer();
    EXPECT_GE(testnet_report_count(server_, 2), 1u) << "a voice-quality report";
    int32_t ip = 0;
    EXPECT_EQ(testnet_report_jusp_dest(server_, kPeer, &ip), c.present ? 1 : 0);
    int32_t want = 0;
    if (c.ip4) {
      in_addr a;
      ASSERT_EQ(inet_pton(AF_INET, c.ip4, &a), 1);
      memcpy(&want, &a, sizeof(want));
    }
    if (c.present) {
      EXPECT_EQ(ip, want);
    }
    mabe_client_destroy(ch_->join.mabe_client);
    ch_->join.mabe_client = nullptr;
  }
}

}  // namespace
