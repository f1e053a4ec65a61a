// Video messages on a channel record with a fake clock: answers to retransmission requests
// (own packets only, capped per request, per packet and per requester, sent again on a lossy
// uplink, audience members answered too, each copy counted in the usage record), received
// packets counted by kind, and intra requests from users reaching the application once per
// second. The
// receive pipeline's own behaviour is tested on its face (video_receive_test.cc).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "crypt_obj.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_video.h"
#include "rtc_pelmo_report.h"
#include "rtc_statistic.h"
#include "rtc_user.h"
#include "video_stream.h"
#include "wev_dek_session.h"
#include "wev_dek_video.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"
#include "tests/common/pong.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

constexpr uint32_t kCid = 9;
constexpr uint32_t kLocal = 5;
constexpr uint32_t kPeer = 1234;

std::atomic<uint64_t> &g_now_ms = fake_channel::now_ms;  // the fake clock

struct Sent {
  uint16_t uri;
  uint32_t peer_uid = 0;
  uint16_t fb_uri = 0;
  std::vector<uint16_t> seqs;
  std::vector<uint8_t> payload;
  uint16_t seq = 0;
  int stream_type = -1;
};
std::vector<Sent> g_sent;
int g_send_rc = 0;  // what a send returns (the bytes sent)

int capture(rtc_channel_t *, uint16_t, uint16_t uri, const kosu_type_info_t *, const void *msg,
            int stream_type) {
  Sent s;
  s.uri = uri;
  s.stream_type = stream_type;
  auto bytes = [](const wev_bytes_t &b) {
    const auto *p = static_cast<const uint8_t *>(b.values);
    return std::vector<uint8_t>(p, p + b.count);
  };
  if (uri == URI_PVideoRexferReq4) {
    const auto *r = static_cast<const PVideoRexferReq4 *>(msg);
    s.peer_uid = r->peer_uid;
    const auto *q = static_cast<const uint16_t *>(r->seqs.values);
    s.seqs.assign(q, q + r->seqs.count);
  } else if (uri == URI_PVideoRtcpFeedback) {
    const auto *r = static_cast<const PVideoRtcpFeedback *>(msg);
    s.peer_uid = r->peer_uid;
    s.fb_uri = r->uri;
    s.payload = bytes(r->payload);
  } else if (uri == URI_PVideo4RexferRes) {
    const auto *r = static_cast<const PVideo4RexferRes *>(msg);
    s.seq = r->common.seq;
    s.payload = bytes(r->payload);
  }
  g_sent.push_back(s);
  return g_send_rc;
}

std::mutex g_mu;
std::vector<uint32_t> g_key_reqs;
void on_key_req(connection_id_t, uint32_t uid, video_stream_type_e) {
  std::lock_guard<std::mutex> g(g_mu);
  g_key_reqs.push_back(uid);
}
void on_video(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const video_frame_info_t *) {}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

// A minimal RTP packet of payload type pt, sequence rtp_seq.
std::vector<uint8_t> rtp(uint16_t rtp_seq, uint8_t pt = 107, size_t payload = 100) {
  std::vector<uint8_t> p = {0x80, pt,  (uint8_t)(rtp_seq >> 8), (uint8_t)rtp_seq, 0, 0, 1, 0, 0, 0,
                            0x12, 0x34};
  for (size_t i = 0; i < payload; i++) p.push_back((uint8_t)(rtp_seq + i));
  return p;
}

class VideoMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 100000;
    g_sent.clear();
    g_send_rc = 0;
    g_key_reqs.clear();
    ASSERT_TRUE(rig_.Start(fake_, capture));
    fake_.cfg.video_retrans_cnt = 3;
    fake_.svc.handler.on_video_data = on_video;
    fake_.svc.handler.on_key_frame_gen_req = on_key_req;
    ch_ = fake_.NewChannel();
    ASSERT_NE(ch_, nullptr);
    fake_channel::set_join(ch_, kCid, kLocal);
    ch_->dek.ms_dek_rtt = 40;
    ASSERT_NE(fake_channel::add_edge(ch_), nullptr);
    peer_ = channel_get_rtc_user(ch_, kPeer);
    ASSERT_NE(peer_, nullptr);
    peer_->subscribed_streams = 0x6;
  }
  void TearDown() override { rig_.Stop(fake_); }
  kosu_ts_t now() const { return g_now_ms.load(); }

  PVideoData4 packet(uint32_t uid, uint32_t frame_seq, uint16_t seq, uint16_t subseq,
                     uint16_t n_pkts, bool key, uint8_t pt = 107, size_t body = 100) {
    PVideoData4 v;
    memset(&v, 0, sizeof(v));
    v.common.cid = kCid;
    v.common.uid = uid;
    v.common.seq = seq;
    v.common.sent_ts = (uint16_t)seq;
    v.header.frame_seq = frame_seq;
    v.header.n_pkts = n_pkts;
    v.header.subseq = subseq;
    v.header.video_type = key ? 0 : 0x10;
    v.header.codec = VIDEO_TYPE_GENERIC_H264;
    v.header.protocol_version = 10;
    std::vector<uint8_t> b = rtp(seq, pt, body);
    kosu_dynamic_array_init(&v.payload);
    kosu_dynamic_bytes_copy_data(&v.payload, b.data(), b.size());
    return v;
  }
  std::vector<Sent> sent(uint16_t uri) {
    std::vector<Sent> out;
    for (const Sent &s : g_sent)
      if (s.uri == uri) out.push_back(s);
    return out;
  }
  std::vector<uint32_t> key_reqs() {
    EXPECT_EQ(kosu_mpq_call(fake_.svc.cb_q, -1, "flush", noop, 0), 0);
    std::lock_guard<std::mutex> g(g_mu);
    return g_key_reqs;
  }
  // The local stream keeps one sent frame of n packets from sequence first.
  user_video_stream *sent_frame(uint16_t first, uint16_t n, uint8_t stream_id = 0) {
    user_video_stream *s = video_streams_get_local(ch_, stream_id, 1);
    for (uint16_t i = 0; i < n; i++) {
      PVideoData4 v = packet(kLocal, 1, (uint16_t)(first + i), i, n, true);
      v.header.video_type |= stream_id;
      kosu_ts_t t = now();
      EXPECT_NE(video_stream_insert_video_packet(s, &v, 0, &t), nullptr);
      if (v.payload.allocated) kosu_free(v.payload.values);
    }
    return s;
  }
  void request(uint32_t from, uint32_t peer, std::vector<uint16_t> seqs, uint8_t stream_id = 0) {
    PVideoRexferReq4 r;
    memset(&r, 0, sizeof(r));
    r.cid = kCid;
    r.uid = from;
    r.peer_uid = peer;
    r.stream_type = stream_id;
    kosu_dynamic_array_init_with(&r.seqs, seqs.data(), (uint16_t)seqs.size());
    kosu_ts_t t = now();
    handle_PVideoRexferReq4(ch_, nullptr, &r, &t);
  }

  FakeService fake_;
  rtc_channel_t *ch_ = nullptr;
  rtc_user_t *peer_ = nullptr;
  fake_channel::Rig rig_;
};

// On an encrypted channel a video packet that does not decrypt is no one's: copies under
// 100 made-up uids make no user record, and one under a known user's uid makes no stream and
// does not mark the user active.
TEST_F(VideoMessages, EncryptedChannelPacketsThatDoNotDecryptMakeNoUserOrStream) {
  test_config t(AES_128_GCM);
  t.cfg.call_context = ch_;
  ch_->join.crypt_obj = crypt_obj_create(&t.cfg);
  ASSERT_NE(ch_->join.crypt_obj, nullptr);
  const uint32_t users = ch_->users.rtc_users.count + ch_->users.rtc_users_offline.count;
  const kosu_ts_t active = peer_->last_active_at;
  g_now_ms += 1000;
  std::vector<uint32_t> uids = {kPeer};
  for (uint32_t uid = 100000; uid < 100100; uid++) uids.push_back(uid);
  for (uint32_t uid : uids) {
    PVideoData4 v = packet(uid, 1, 10, 0, 1, true);
    v.header.reserved |= 0x2;  // encrypted, as the channel expects
    kosu_ts_t now_t = now();
    handle_PVideoData4(ch_, nullptr, &v, &now_t);
    if (v.payload.allocated) kosu_free(v.payload.values);
  }
  EXPECT_EQ(ch_->users.rtc_users.count + ch_->users.rtc_users_offline.count, users);
  EXPECT_EQ(peer_->video_streams[0], nullptr);
  EXPECT_EQ(peer_->last_active_at, active);
}

// A data packet from the wire is decoded as a view of its datagram: the frame queue keeps a
// copy of its own, whatever becomes of the datagram once the handler returns.
TEST_F(VideoMessages, DataPacketsFromTheWireOutliveTheirDatagram) {
  const uint16_t seq = 300;
  PVideoData4 v = packet(kPeer, 1, seq, 0, 2, true);
  kosu_psb_t *psb = kosu_alloc_psb(4096);
  ASSERT_NE(psb, nullptr);
  ASSERT_GT(kosu_marshal(&PVideoData4_struct_type, &v, psb), 0);
  kosu_free(v.payload.values);
  kosu_ts_t now_t = now();
  handle_PVideoData4_packet(ch_, nullptr, psb, &now_t);
  memset(kosu_psb_data(psb), 0xEE, kosu_psb_len(psb));
  kosu_free_psb_list(psb);
  user_video_stream *s = peer_->video_streams[0];
  ASSERT_NE(s, nullptr);
  video_frame *f = video_stream_find_frame_by_pkt_seq(s, seq);
  ASSERT_NE(f, nullptr);
  const auto *b = static_cast<const uint8_t *>(f->pkts[0].values);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(b, b + f->pkts[0].count), rtp(seq));
}

TEST_F(VideoMessages, RetransmissionAnswersAreBounded) {
  sent_frame(60000, 200);
  // Someone else's packets: nothing.
  request(kPeer, 777, {60000, 60001});
  EXPECT_TRUE(sent(URI_PVideo4RexferRes).empty());
  // A stored packet is answered byte-identical to what was sent.
  request(kPeer, kLocal, {60005});
  auto res = sent(URI_PVideo4RexferRes);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].seq, 60005);
  EXPECT_EQ(res[0].payload, rtp(60005));
  // An unknown sequence is not answered; one packet at most video_retrans_cnt times.
  g_sent.clear();
  request(kPeer, kLocal, {1, 60005});
  request(kPeer, kLocal, {60005});
  request(kPeer, kLocal, {60005});
  EXPECT_EQ(sent(URI_PVideo4RexferRes).size(), 2u) << "3 answers in all for seq 60005";
  // A request naming thousands of sequences answers at most 64 of them (60005 is used up).
  g_sent.clear();
  std::vector<uint16_t> many;
  for (int r = 0; r < 20; r++)
    for (uint16_t i = 0; i < 200; i++) many.push_back((uint16_t)(60000 + i));
  request(kPeer, kLocal, many);
  EXPECT_EQ(sent(URI_PVideo4RexferRes).size(), 63u);
  // Many requests from one user within a second: the per-requester budget holds.
  g_sent.clear();
  sent_frame(1000, 200);
  sent_frame(1200, 200);
  for (int r = 0; r < 50; r++) {
    std::vector<uint16_t> seqs;
    for (uint16_t i = 0; i < 64; i++) seqs.push_back((uint16_t)(1000 + (r * 64 + i) % 400));
    request(kPeer, kLocal, seqs);
  }
  const size_t answered = sent(URI_PVideo4RexferRes).size();
  EXPECT_LE(answered, 400u);
  // ... and is given back a window later; a requester that is not in the channel gets nothing.
  g_now_ms += 1000;
  g_sent.clear();
  request(kPeer, kLocal, {1399});
  EXPECT_EQ(sent(URI_PVideo4RexferRes).size(), 1u);
  g_sent.clear();
  request(4242, kLocal, {1398});
  EXPECT_TRUE(sent(URI_PVideo4RexferRes).empty());
}

// An audience member is offline to us but still receives our video: its requests are answered
// within the same bounds; one the channel does not know, or our own uid, gets nothing.
TEST_F(VideoMessages, AudienceMembersGetResends) {
  sent_frame(800, 10);
  kosu_ts_t t = now();
  channel_offline_rtc_user(ch_, peer_, USER_OFFLINE_BECOME_AUDIENCE, &t);
  ASSERT_EQ(channel_find_online_rtc_user(ch_, kPeer), nullptr);
  request(kPeer, kLocal, {800, 801});
  EXPECT_EQ(sent(URI_PVideo4RexferRes).size(), 2u);
  g_sent.clear();
  request(4242, kLocal, {802});
  request(kLocal, kLocal, {802});
  EXPECT_TRUE(sent(URI_PVideo4RexferRes).empty());
}

// Each answer sent, every copy of it, is one packet and its payload in the channel's usage
// record, which the edge ping carries; it goes out as stream type 0 whatever stream it
// belongs to. An answer that does not go out counts nothing.
TEST_F(VideoMessages, AnswersCountInTheUsageRecordAndGoOutAsStreamTypeZero) {
  sent_frame(900, 10, 1);
  ch_->stats.stat.video_uplink_lost = 35;  // two copies of each answer
  const channel_usage_stat_t before = ch_->stats.usage;
  g_send_rc = 160;
  request(kPeer, kLocal, {900, 901, 902}, 1);
  const auto res = sent(URI_PVideo4RexferRes);
  ASSERT_EQ(res.size(), 6u);
  for (const Sent &r : res) EXPECT_EQ(r.stream_type, 0) << r.seq;
  const channel_usage_stat_t &u = ch_->stats.usage;
  EXPECT_EQ(u.dek_n_video_total_tx_pkts - before.dek_n_video_total_tx_pkts, 6u);
  EXPECT_EQ(u.dek_n_video_tx_bytes - before.dek_n_video_tx_bytes, 6u * rtp(900).size());
  EXPECT_EQ(u.dek_n_video_tx_orig_bytes, before.dek_n_video_tx_orig_bytes) << "not first sends";
  PPing1_v7 ping;
  kosu_init_typed_obj(&PPing1_v7_struct_type, &ping);
  channel_set_dek_stat(ch_, &ping);
  ASSERT_EQ(ping.video_stat.count, 2);
  const auto *items = static_cast<const u8_u32_pair_t *>(ping.video_stat.values);
  EXPECT_EQ(items[0].u32, u.dek_n_video_total_tx_pkts);
  kosu_fini_typed_obj(&PPing1_v7_struct_type, &ping);
  g_send_rc = -1;
  request(kPeer, kLocal, {903}, 1);
  EXPECT_EQ(u.dek_n_video_total_tx_pkts - before.dek_n_video_total_tx_pkts, 6u);
  EXPECT_EQ(u.dek_n_video_tx_bytes - before.dek_n_video_tx_bytes, 6u * rtp(900).size());
}

// A received packet clears the user's video-processing-off flag (so the user's timer asks for
// resends and delivers at once) and is counted: first transmissions as media or FEC by their
// payload type, and every packet into the channel's received video bytes and packets. A
// packet refused for its payload counts nothing.
TEST_F(VideoMessages, ReceivedPacketsClearTheVideoOffFlagAndAreCountedByKind) {
  peer_->user_flags |= RTC_USER_F_VIDEO_MUTED;
  const channel_usage_stat_t before = ch_->stats.usage;
  auto give = [&](PVideoData4 v, bool original) {
    if (v.header.n_pkts == 3) v.header.reserved |= 1u << 8;  // the last of the three is FEC
    kosu_ts_t t = now();
    if (original) {
      handle_PVideoData4(ch_, nullptr, &v, &t);
    } else {
      PVideo4RexferRes res;
      memset(&res, 0, sizeof(res));
      res.common = v.common;
      res.header = v.header;
      kosu_dynamic_array_take(&res.payload, &v.payload);
      handle_PVideo4RexferRes(ch_, nullptr, &res, &t);
      if (res.payload.allocated) kosu_free(res.payload.values);
    }
    if (v.payload.allocated) kosu_free(v.payload.values);
  };
  give(packet(kPeer, 1, 10, 0, 3, true), true);
  EXPECT_EQ(peer_->user_flags & RTC_USER_F_VIDEO_MUTED, 0u);
  give(packet(kPeer, 1, 12, 2, 3, true, 43, 60), true);  // the FEC packet
  give(packet(kPeer, 1, 11, 1, 3, true), false);         // resent
  give(packet(kPeer, 2, 13, 0, 1, true, 107, 0), true);  // 12 bytes: counted
  give(packet(kPeer, 3, 14, 0, 1, true, 99), true);      // no video payload type: refused
  user_video_stream *s = peer_->video_streams[0];
  ASSERT_NE(s, nullptr);
  const uint32_t media = 112 + 12, fec = 72, resent = 112;
  EXPECT_EQ(s->stat.n_xfer_origin_med_bytes, media);
  EXPECT_EQ(s->stat.n_xfer_origin_fec_bytes, fec);
  EXPECT_EQ(s->stat.n_xfer_origin_bytes, media + fec);
  EXPECT_EQ(s->stat.n_xfer_retran_bytes, resent);
  const channel_usage_stat_t &u = ch_->stats.usage;
  EXPECT_EQ(u.dek_n_video_total_rx_pkts - before.dek_n_video_total_rx_pkts, 4u);
  EXPECT_EQ(u.dek_n_video_rx_bytes - before.dek_n_video_rx_bytes, media + fec + resent);
  EXPECT_EQ(u.dek_n_video_rx_orig_bytes - before.dek_n_video_rx_orig_bytes, media + fec);
}

TEST_F(VideoMessages, AnswersGoOutAgainOnALossyUplink) {
  user_video_stream *s = sent_frame(500, 10);
  // uplink loss (percent) -> copies of one answer
  const struct {
    int8_t loss;
    size_t copies;
  } cases[] = {{0, 1}, {30, 1}, {31, 2}, {40, 2}, {41, 3}, {100, 3}};
  uint16_t seq = 500;
  for (const auto &c : cases) {
    ch_->stats.stat.video_uplink_lost = c.loss;
    g_sent.clear();
    const uint32_t sent_before = s->stat.n_retrans_sent;
    request(kPeer, kLocal, {seq});
    const auto res = sent(URI_PVideo4RexferRes);
    EXPECT_EQ(res.size(), c.copies) << "loss " << (int)c.loss;
    for (const Sent &r : res) EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(s->stat.n_retrans_sent - sent_before, 1u) << "one answer, however many copies";
    seq++;
  }
}

// The loss that decides the copies is the edge server's: its pongs' counts, read every 6 s.
TEST_F(VideoMessages, PongsOfALossyUplinkSendAnswersTwice) {
  sent_frame(700, 10);
  const struct {
    uint32_t video_sent, video_received;
    size_t copies;
  } periods[] = {{1000, 900, 1}, {2000, 1550, 2}, {3000, 2500, 1}};
  kosu_ts_t t = now();
  uint16_t seq = 700;
  for (const auto &p : periods) {
    test_pong::Pong pong = test_pong::uplink(0, 0, p.video_sent, p.video_received);
    channel_update_dek_stat(ch_, &pong.msg);
    pelmo_report_counters_per_6s(ch_, &t);
    t += 6000;
    g_sent.clear();
    request(kPeer, kLocal, {seq++});
    EXPECT_EQ(sent(URI_PVideo4RexferRes).size(), p.copies)
        << p.video_sent << "/" << p.video_received;
  }
}

TEST_F(VideoMessages, IntraRequestsFromUsersReachTheAppOncePerSecond) {
  ASSERT_NE(video_streams_get_local(ch_, 0, 1), nullptr);
  const uint8_t req_payload[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0, 0};
  for (uint32_t from : {kPeer, 2000u, 3000u}) {
    PVideoRtcpFeedback fb;
    memset(&fb, 0, sizeof(fb));
    fb.uid = from;
    fb.peer_uid = kLocal;
    fb.uri = 1;
    kosu_dynamic_array_init_with(&fb.payload, const_cast<uint8_t *>(req_payload), 8);
    kosu_ts_t t = now();
    handle_PVideoRtcpFeedback(ch_, nullptr, &fb, &t);
    g_now_ms += 100;
  }
  // Not for this device: ignored; from the edge server, too short or unsigned: ignored.
  PVideoRtcpFeedback other;
  memset(&other, 0, sizeof(other));
  other.uid = kPeer;
  other.peer_uid = 99;
  other.uri = 1;
  kosu_ts_t t = now() + 2000;
  handle_PVideoRtcpFeedback(ch_, nullptr, &other, &t);
  EXPECT_EQ(key_reqs(), std::vector<uint32_t>{kPeer});
  const struct {
    std::vector<uint8_t> payload;
    bool raised;
  } edge[] = {{{0xAA, 0xAA, 0x03, 0}, false},
              {{0xAB, 0xAA, 0x03, 0, 0}, false},
              {{0xAA, 0xAA, 0x83, 0, 0}, true}};
  for (const auto &e : edge) {
    g_now_ms += 1000;
    PZeltuRTCPToClient m;
    memset(&m, 0, sizeof(m));
    m.uid = 4000;
    kosu_dynamic_array_init_with(&m.payload, const_cast<uint8_t *>(e.payload.data()),
                                 (uint16_t)e.payload.size());
    size_t before = key_reqs().size();
    t = now();
    handle_PZeltuRTCPToClient(ch_, nullptr, &m, &t);
    EXPECT_EQ(key_reqs().size(), before + (e.raised ? 1 : 0));
  }
}

}  // namespace
