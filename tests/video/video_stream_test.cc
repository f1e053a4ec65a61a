// Video frame queue: frames sent through packetizer, header writer and FEC encoder are inserted
// in order, reordered, duplicated, with losses, and must come back byte-identical (directly or
// rebuilt by FEC); slot and position reuse, hostile counts, the expected sequence, the
// retransmission and intra-request clocks, header stripping, regrouping and good/bad reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "rsfec.h"
#include "video_frame.h"
#include "video_stream.h"
#include "wev_dek_video.h"
#include "zeltu_bcm_stat.h"
#include "kosu_pkt_pool.h"
#include "rtc_priv_cfg.h"
#include "tests/video/video_rtp_common.h"

namespace {

using namespace vtest;

// One packet as the receive path hands it over: its own copy of the RTP packet.
struct Msg {
  PVideoData4 v{};
  Bytes bytes;
};

PVideoData4 make_msg(const Msg &m) {
  PVideoData4 v = m.v;
  kosu_dynamic_array_init(&v.payload);
  kosu_dynamic_bytes_copy_data(&v.payload, m.bytes.data(), m.bytes.size());
  return v;
}

class VideoStream : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc_global_priv_cfg_set_default_if_needed();
    FecInit();
    tmpl_ = static_cast<RtpPacket_t *>(kosu_calloc(1, 1504));
    SetPayloadOffset(tmpl_, 0);
    rtp_sender_status_init(&sender_, RTC_PACKET_TYPE_VIDEO);
    s_ = static_cast<user_video_stream *>(kosu_malloc(sizeof(user_video_stream)));
    video_stream_owner_t remote{};
    remote.remote = true;
    video_stream_init(s_, 0, &remote);
  }
  void TearDown() override {
    user_video_stream *streams[2] = {s_, nullptr};
    video_streams_cleanup(streams, true);
    kosu_free(tmpl_);
    FecFinish();
  }

  // Packets of one frame, FEC added at ratio (0: none).
  std::vector<Msg> send_frame(const Bytes &frame, VIDEO_PACKET_TYPE codec, uint8_t ratio,
                              bool key = true) {
    Packets pk;
    packetize(frame, codec, tmpl_, &pk, key);
    EXPECT_GT(pk.n, 0u);
    write_headers(pk, codec, tmpl_, &sender_);
    fec_info_t info{};
    info.fec_method = kRsfec;
    const uint32_t k = pk.n;
    if (ratio) {
      EXPECT_EQ(FecEncode(&sender_, ratio, &pk.p, &pk.n, &info, tmpl_), 0);
    }
    rtc_video_snd_frm_info_t fi{};
    fi.n_pkts = (uint16_t)pk.n;
    fi.is_key_frame = key;
    fi.codec = codec;
    fi.fec_info = &info;
    std::vector<Msg> out(pk.n);
    for (uint32_t i = 0; i < pk.n; i++) {
      Bytes b = pk.at(i);
      kosu_dynamic_bytes_t tmp;
      kosu_dynamic_array_init(&tmp);
      video_get_pvideo4_packet(&out[i].v, (uint16_t)i, &tmp, &fi);
      out[i].v.header.frame_seq = frame_seq_;
      out[i].v.common.seq = pkt_seq_++;
      out[i].v.common.sent_ts = (uint16_t)(frame_seq_ * 33);
      out[i].bytes = b;
    }
    EXPECT_EQ(out[0].v.header.reserved >> 8 & 0xff, pk.n - k);
    frame_seq_++;
    return out;
  }

  video_frame *insert(const Msg &m, kosu_ts_t now = 1000) {
    PVideoData4 v = make_msg(m);
    video_frame *f = video_stream_insert_video_packet(s_, &v, 0, &now);
    kosu_free(v.payload.values);  // left when the packet was not stored
    return f;
  }

  // The frame's bytes as delivered: directly when complete, through FEC otherwise.
  bool deliver(video_frame *f, VIDEO_PACKET_TYPE codec, Bytes *out) {
    video_frame parsed{};
    video_frame_parse_payload(f, &parsed);
    video_frame decoded{};
    video_frame *use = &parsed;
    bool ok = true;
    if (f->n_pkts_received_media < f->n_pkts_media) {
      ok = FecDecode(&parsed, &decoded) == f->n_pkts_media;
      use = &decoded;
    }
    if (ok) {
      size_t size = 0;
      PACKETIZER_TYPE kind =
          codec == VIDEO_TYPE_H264 ? PACKETIZER_TYPE_H264 : PACKETIZER_TYPE_GENERIC;
      uint8_t *b = video_frame_regroup_pkts(use, kind, &size);
      ok = b != nullptr;
      if (b) out->assign(b, b + size);
      kosu_free(b);
    }
    kosu_free(parsed.pkts);
    kosu_free(decoded.pkts);
    return ok;
  }

  RtpPacket_t *tmpl_ = nullptr;
  rtp_sender_status_t sender_{};
  user_video_stream *s_ = nullptr;
  uint32_t frame_seq_ = 7;
  uint16_t pkt_seq_ = 65500;  // frames straddle the 16-bit wrap
};

Bytes h264_frame(uint32_t seed, size_t big) {
  std::mt19937 rng(seed);
  Bytes frame;
  for (size_t u : {size_t{20}, size_t{6}, big, size_t{300}}) {
    Bytes n = {0, 0, 0, 1, 0x65};
    for (size_t i = 1; i < u; i++) n.push_back((uint8_t)(rng() % 250 + 2));
    frame.insert(frame.end(), n.begin(), n.end());
  }
  return frame;
}

Bytes generic_frame(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  Bytes f(n);
  for (uint8_t &b : f) b = (uint8_t)rng();
  return f;
}

// Arrival orders and losses of one frame of k media and m FEC packets.
TEST_F(VideoStream, AssemblesFramesWhateverTheArrivalOrder) {
  enum Order { kInOrder, kReversed, kShuffled, kDuplicated, kLoseMedia, kLoseM, kLoseTooMany };
  const struct {
    Order order;
    VIDEO_PACKET_TYPE codec;
    uint8_t ratio;
    bool delivered;
  } cases[] = {
      {kInOrder, VIDEO_TYPE_H264, 0, true},
      {kReversed, VIDEO_TYPE_H264, 0, true},
      {kShuffled, VIDEO_TYPE_H264, 3, true},
      {kDuplicated, VIDEO_TYPE_H264, 3, true},
      {kLoseMedia, VIDEO_TYPE_H264, 0, false},
      {kLoseMedia, VIDEO_TYPE_H264, 3, true},
      {kLoseM, VIDEO_TYPE_H264, 3, true},
      {kLoseM, VIDEO_TYPE_GENERIC_JPEG, 3, true},
      {kLoseM, VIDEO_TYPE_GENERIC_JPEG, 1, true},
      {kLoseTooMany, VIDEO_TYPE_H264, 3, false},
      {kShuffled, VIDEO_TYPE_GENERIC_JPEG, 2, true},
      {kReversed, VIDEO_TYPE_GENERIC, 0, true},
  };
  std::mt19937 rng(5);
  uint32_t round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "case " << round << " codec " << c.codec << " ratio " << (int)c.ratio);
    const Bytes frame =
        c.codec == VIDEO_TYPE_H264 ? h264_frame(round, 9000) : generic_frame(round, 11000);
    std::vector<Msg> msgs = send_frame(frame, c.codec, c.ratio);
    const uint32_t total = (uint32_t)msgs.size();
    const uint32_t m = msgs[0].v.header.reserved >> 8 & 0xff, k = total - m;
    ASSERT_GE(k, 4u);
    std::vector<uint32_t> idx(total);
    for (uint32_t i = 0; i < total; i++) idx[i] = i;
    switch (c.order) {
      case kInOrder:
        break;
      case kReversed:
        std::reverse(idx.begin(), idx.end());
        break;
      case kShuffled:
        std::shuffle(idx.begin(), idx.end(), rng);
        break;
      case kDuplicated: {
        std::vector<uint32_t> d;
        for (uint32_t i : idx) d.insert(d.end(), {i, i});
        idx = d;
        break;
      }
      case kLoseMedia:
        idx.erase(idx.begin() + 1);
        break;
      case kLoseM:
        idx.erase(idx.begin(), idx.begin() + m);
        break;
      case kLoseTooMany:
        idx.erase(idx.begin(), idx.begin() + m + 1);
        break;
    }
    video_frame *f = nullptr;
    uint32_t stored = 0;
    for (uint32_t i : idx) {
      video_frame *r = insert(msgs[i]);
      if (r) {
        f = r;
        stored++;
      }
    }
    ASSERT_NE(f, nullptr);
    const uint32_t distinct = c.order == kDuplicated ? total : (uint32_t)idx.size();
    EXPECT_EQ(stored, distinct);
    EXPECT_EQ(f->n_pkts_received, distinct);
    EXPECT_EQ(f->n_pkts_media, k);
    EXPECT_EQ(f->is_complete, distinct >= k);
    EXPECT_EQ(f->is_key_frame, 1);
    Bytes got;
    const bool ok = f->is_complete && deliver(f, c.codec, &got);
    EXPECT_EQ(ok, c.delivered);
    if (c.delivered) {
      EXPECT_EQ(got, frame);
    }
    ASSERT_EQ(video_stream_remove_frame(s_, f), 0);
    video_stream_delete_frame(s_, f);
    EXPECT_EQ(s_->video_frames_q.count, 0);
    round++;
  }
}

// Slots and positions reused by newer frames; restarts; counts no frame can have.
// Payloads decoded into packet pool blocks are held by the frame and, once it is deleted,
// go back to the process's pool rather than into the stream's own.
TEST_F(VideoStream, PoolPayloadsGoBackToTheProcessPool) {
  const size_t base = kosu_pkt_pool_in_use();
  const Bytes frame = h264_frame(3, 20000);
  std::vector<Msg> msgs = send_frame(frame, VIDEO_TYPE_H264, 0);
  video_frame *f = nullptr;
  kosu_ts_t now = 1000;
  for (const Msg &m : msgs) {
    PVideoData4 v = m.v;
    void *b = kosu_pkt_block(m.bytes.size());
    ASSERT_TRUE(kosu_pkt_pool_owns(b));
    memcpy(b, m.bytes.data(), m.bytes.size());
    kosu_dynamic_array_init_with(&v.payload, b, (uint16_t)m.bytes.size());
    f = video_stream_insert_video_packet(s_, &v, 0, &now);
    ASSERT_NE(f, nullptr);
  }
  EXPECT_EQ(kosu_pkt_pool_in_use(), base + msgs.size());
  Bytes out;
  ASSERT_TRUE(deliver(f, VIDEO_TYPE_H264, &out));
  EXPECT_EQ(out, frame);
  ASSERT_EQ(video_stream_remove_frame(s_, f), 0);
  video_stream_delete_frame(s_, f);
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
  EXPECT_EQ(s_->pkt_pool_n, 0u);
}

// A deleted frame's packet table is kept for the next small frame: each one starts with no
// packet and no status of the frame before, whatever their sizes (past the kept size too).
TEST_F(VideoStream, KeptPacketTablesStartClean) {
  uint32_t round = 0;
  for (size_t big : {size_t(45000), size_t(3000), size_t(90000), size_t(2500), size_t(45000)}) {
    SCOPED_TRACE(big);
    const Bytes frame = h264_frame(round++, big);
    std::vector<Msg> msgs = send_frame(frame, VIDEO_TYPE_H264, 0);
    ASSERT_GE(msgs.size(), 3u);
    video_frame *f = nullptr;
    for (size_t i = 0; i < msgs.size(); i++)
      if (i != 1) f = insert(msgs[i]);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pkts[1].values, nullptr);
    EXPECT_EQ(f->pkts_status[1].is_received, 0);
    EXPECT_EQ(f->n_pkts_received, msgs.size() - 1);
    ASSERT_EQ(insert(msgs[1]), f);
    Bytes out;
    ASSERT_TRUE(deliver(f, VIDEO_TYPE_H264, &out));
    EXPECT_EQ(out, frame);
    ASSERT_EQ(video_stream_remove_frame(s_, f), 0);
    video_stream_delete_frame(s_, f);
    EXPECT_EQ(s_->spare_tables_n, 1u);  // one table goes round; a large one is not kept
  }
}

// Payloads that borrow the datagram's bytes, as the receive path decodes them: the frame keeps
// a copy of its own (in its slots when small, in pool blocks when large), and the bytes
// delivered are the frame's even after the datagrams are gone.
TEST_F(VideoStream, BorrowedPayloadsAreCopiedIntoTheFrame) {
  const struct {
    const char *name;
    size_t big;  // the long unit of the H.264 frame
    int copy;
    bool slots;
  } cases[] = {
      {"small frame", 3000, 0, true},
      {"small frame, copy asked", 3000, 1, true},
      {"beyond the slots", 45000, 0, false},
  };
  uint32_t seed = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    video_stream_reset(s_, true);
    const size_t base = kosu_pkt_pool_in_use();
    const Bytes frame = h264_frame(seed++, c.big);
    std::vector<Msg> msgs = send_frame(frame, VIDEO_TYPE_H264, 0);
    ASSERT_EQ(msgs.size() <= VIDEO_SLOT_PKTS, c.slots);
    video_frame *f = nullptr;
    kosu_ts_t now = 1000;
    for (Msg &m : msgs) {
      PVideoData4 v = m.v;
      kosu_dynamic_array_init_with(&v.payload, m.bytes.data(), (uint16_t)m.bytes.size());
      v.payload.allocated = 0;  // borrowed
      f = video_stream_insert_video_packet(s_, &v, c.copy, &now);
      ASSERT_NE(f, nullptr);
      const kosu_dynamic_bytes_t &e = f->pkts[m.v.header.subseq];
      EXPECT_NE(e.values, m.bytes.data());
      if (c.slots) {
        EXPECT_EQ(e.values, f->slots + size_t{m.v.header.subseq} * VIDEO_SLOT_BYTES);
      }
      if (c.copy) {
        EXPECT_EQ(v.payload.values, m.bytes.data()) << "a copy leaves the payload";
      }
      std::fill(m.bytes.begin(), m.bytes.end(), 0xEE);  // the datagram reused
    }
    EXPECT_EQ(f->slots != nullptr, c.slots);
    // Beyond the slots, media payloads go to pool blocks as the unmarshaller would give them.
    const size_t pooled =
        c.slots ? 0 : (size_t)std::count_if(msgs.begin(), msgs.end(), [](const Msg &m) {
          return m.bytes.size() >= 256;
        });
    EXPECT_EQ(kosu_pkt_pool_in_use(), base + pooled);
    Bytes out;
    ASSERT_TRUE(deliver(f, VIDEO_TYPE_H264, &out));
    EXPECT_EQ(out, frame);
    ASSERT_EQ(video_stream_remove_frame(s_, f), 0);
    video_stream_delete_frame(s_, f);
    EXPECT_EQ(kosu_pkt_pool_in_use(), base);
  }
}

// A sending stream's frames keep the packetizer's blocks and carry no slots; a payload that
// claims bytes without a buffer is never stored.
TEST_F(VideoStream, SlotsOnlyForReceivingStreamsAndRealPayloads) {
  std::vector<Msg> msgs = send_frame(generic_frame(4, 3000), VIDEO_TYPE_GENERIC, 0);
  auto *local = static_cast<user_video_stream *>(kosu_malloc(sizeof(user_video_stream)));
  video_stream_init(local, 0, nullptr);
  kosu_ts_t now = 1000;
  PVideoData4 v = make_msg(msgs[0]);
  void *bytes = v.payload.values;
  video_frame *f = video_stream_insert_video_packet(local, &v, 0, &now);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->slots, nullptr);
  EXPECT_EQ(f->pkts[msgs[0].v.header.subseq].values, bytes) << "taken, not copied";
  user_video_stream *streams[2] = {local, nullptr};
  video_streams_cleanup(streams, true);

  PVideoData4 none = msgs[1].v;
  kosu_dynamic_array_init_with(&none.payload, nullptr, 40);
  none.payload.allocated = 0;
  EXPECT_EQ(video_stream_insert_video_packet(s_, &none, 0, &now), nullptr);
  for (const video_frame &q : s_->video_frames_q.video_frames) EXPECT_EQ(q.n_pkts_received, 0);
}

TEST_F(VideoStream, SlotAndPositionReuse) {
  const Bytes small = generic_frame(1, 100);
  frame_seq_ = 2;
  std::vector<Msg> f2 = send_frame(small, VIDEO_TYPE_GENERIC, 0);
  frame_seq_ = 130;  // same slot as 2
  std::vector<Msg> f130 = send_frame(small, VIDEO_TYPE_GENERIC, 0);
  ASSERT_EQ(f2.size(), 1u);
  Msg f2_late = f2[0];
  ASSERT_NE(insert(f130[0]), nullptr);
  EXPECT_EQ(insert(f2_late), nullptr) << "outdated frame in a newer frame's slot";
  EXPECT_EQ(s_->stat.n_overlapped_frames, 0);

  // Frame 2 first, then 130 replaces it and counts an overlap.
  video_stream_reset(s_, true);
  ASSERT_NE(insert(f2[0]), nullptr);
  video_frame *f = insert(f130[0]);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->frame_seq, 130u);
  EXPECT_EQ(s_->stat.n_overlapped_frames, 1);
  EXPECT_EQ(s_->video_frames_q.count, 1);
  EXPECT_EQ(insert(f2[0]), nullptr);

  // A packet whose position an older frame holds evicts that frame; the old frame then never
  // answers for that sequence.
  video_stream_reset(s_, true);
  Msg a = f2[0], b = f130[0];
  b.v.header.frame_seq = 3;
  b.v.common.seq = (uint16_t)(a.v.common.seq + 8192);
  ASSERT_NE(insert(a), nullptr);
  video_frame *fb = insert(b);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(s_->video_frames_q.count, 1);
  EXPECT_EQ(video_stream_find_frame_by_pkt_seq(s_, a.v.common.seq), nullptr);
  EXPECT_EQ(video_stream_find_frame_by_pkt_seq(s_, b.v.common.seq), fb);
  EXPECT_EQ(insert(a), nullptr) << "older frame must not take the position back";

  // Same frame sequence with another packet count: the frame restarts from this packet.
  video_stream_reset(s_, true);
  std::vector<Msg> big = send_frame(generic_frame(2, 5000), VIDEO_TYPE_GENERIC, 0);
  ASSERT_GT(big.size(), 2u);
  ASSERT_NE(insert(big[0]), nullptr);
  Msg other = big[1];
  other.v.header.n_pkts = (uint16_t)(big.size() + 1);
  f = insert(other);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->n_pkts_total, big.size() + 1);
  EXPECT_EQ(f->n_pkts_received, 1);
  EXPECT_EQ(video_stream_find_frame_by_pkt_seq(s_, big[0].v.common.seq), nullptr);

  // Hostile headers are never stored.
  video_stream_reset(s_, true);
  const struct {
    uint16_t n_pkts, subseq;
    uint32_t n_fec;
  } bad[] = {{3, 3, 0}, {0, 0, 0}, {4, 0, 4}, {4, 0, 200}, {VIDEO_FRAME_PKTS_MAX + 1, 0, 0}};
  for (const auto &h : bad) {
    Msg x = big[0];
    x.v.header.n_pkts = h.n_pkts;
    x.v.header.subseq = h.subseq;
    x.v.header.reserved = (x.v.header.reserved & ~0xff00u) | h.n_fec << 8;
    EXPECT_EQ(insert(x), nullptr) << h.n_pkts << "/" << h.subseq << "/" << h.n_fec;
  }
  EXPECT_EQ(s_->video_frames_q.count, 0);
  // A payload too short for an RTP header is stored, its RTP fields left at zero.
  Msg tiny = big[0];
  tiny.bytes.resize(5);
  f = insert(tiny);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->rtp_timestamp, 0);
  EXPECT_EQ(f->payload_type, 0);
}

TEST_F(VideoStream, ExpectedSequenceFollowsCompleteFrames) {
  std::vector<std::vector<Msg>> frames;
  for (int i = 0; i < 3; i++)
    frames.push_back(send_frame(generic_frame(i, 3000), VIDEO_TYPE_GENERIC, 0));
  const uint16_t first = frames[0][0].v.common.seq;
  for (const Msg &m : frames[0]) insert(m);
  EXPECT_EQ(s_->pkt_seq, first);
  video_frame *f0 = video_frames_q_get_min_seq_frame(&s_->video_frames_q);
  video_stream_pkt_seq_auto_forward(s_, f0, 0);
  EXPECT_EQ(s_->pkt_seq, frames[1][0].v.common.seq);
  // Frame 2 arrives whole, frame 1 lacks its second packet: stop at the hole.
  for (const Msg &m : frames[2]) insert(m);
  for (size_t i = 0; i < frames[1].size(); i++)
    if (i != 1) insert(frames[1][i]);
  video_frame *f1 = video_stream_find_frame_by_pkt_seq(s_, frames[1][0].v.common.seq);
  ASSERT_NE(f1, nullptr);
  video_stream_pkt_seq_auto_forward(s_, f1, 0);
  EXPECT_EQ(s_->pkt_seq, frames[1][1].v.common.seq);
  EXPECT_EQ(video_stream_try_find_frame_by_pkt_seq(s_, frames[1][1].v.common.seq), f1);
  // Removing frame 1 moves past it and over the complete frame 2.
  ASSERT_EQ(video_stream_remove_frame(s_, f1), 0);
  video_stream_delete_frame(s_, f1);
  EXPECT_EQ(s_->pkt_seq, (uint16_t)(frames[2].back().v.common.seq + 1));
  // Never backwards.
  video_stream_pkt_seq_move_forward(s_, first);
  EXPECT_EQ(s_->pkt_seq, (uint16_t)(frames[2].back().v.common.seq + 1));
  EXPECT_EQ(video_stream_remove_frame(s_, f1), -1) << "a freed slot";
}

// Frame numbers half the number space apart: every walk over the queue still ends at once.
TEST_F(VideoStream, FarApartFrameNumbersKeepWalksShort) {
  const Bytes small = generic_frame(4, 100);
  for (uint32_t fs : {0u, 0x40000000u, 0x7FFFFFF0u, 0xBFFFFFF0u}) {
    frame_seq_ = fs;
    insert(send_frame(small, VIDEO_TYPE_GENERIC, 0)[0]);
  }
  rtc_video_frames_t *q = &s_->video_frames_q;
  uint32_t n = 0;
  for (video_frame *f = video_frames_q_get_min_seq_frame(q); f && n < 10;
       f = video_frames_q_next_frame(q, f))
    n++;
  EXPECT_LE(n, 4u);
  s_->want_feedback = 1;
  ZeltuBcmStatisticsConfig cfg = {s_, nullptr, nullptr};
  cfg.send = [](void *, uint16_t, const uint8_t *, size_t) {};
  s_->bcm_stat = ZeltuBcmStat_Create(&cfg);
  kosu_ts_t now = 5000;
  video_stream_check_send_goodbad_pic(s_, &now);
  uint16_t out[64];
  s_->received_seq_max = (uint16_t)(s_->pkt_seq + 4000);
  video_stream_collect_rexfer_seqs(s_, 40, 0, out, 64);
  EXPECT_LE(video_stream_collect_rexfer_seqs(s_, 40, 1000, out, 64), 5u);
}

// The retransmission clock of one missing packet, and the size of one request.
TEST_F(VideoStream, RetransmissionSchedule) {
  std::vector<Msg> fr = send_frame(generic_frame(3, 6000), VIDEO_TYPE_GENERIC, 0);
  ASSERT_GE(fr.size(), 4u);
  for (size_t i = 0; i < fr.size(); i++)
    if (i != 1) insert(fr[i]);
  video_stream_pkt_seq_auto_forward(s_, video_frames_q_get_min_seq_frame(&s_->video_frames_q), 0);
  const uint16_t lost = fr[1].v.common.seq;
  ASSERT_EQ(s_->pkt_seq, lost);
  s_->received_seq_max = fr.back().v.common.seq;
  const uint32_t rtt = 40;
  std::vector<kosu_ts_t> asked;
  uint16_t out[64];
  for (kosu_ts_t now = 10000; now < 12000; now += 10) {
    uint32_t n = video_stream_collect_rexfer_seqs(s_, rtt, now, out, 64);
    for (uint32_t i = 0; i < n; i++) {
      EXPECT_EQ(out[i], lost);
      asked.push_back(now);
    }
  }
  // Seen at 10000; asked rtt/2 later (next 50 ms tick), then 1.5 rtt later, then every 2 rtt.
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[0], 10050u);
  EXPECT_GE(asked[1] - asked[0], rtt / 2 + rtt);
  for (size_t i = 2; i < asked.size(); i++) EXPECT_GE(asked[i] - asked[i - 1], 2 * rtt);

  // Per-request cap: 4 + 1 below 40 packets per frame, max/8 + 1 above.
  const struct {
    uint16_t frame_pkt_num_max;
    uint32_t cap;
  } caps[] = {{20, 5}, {100, 13}, {2000, 64}};
  for (const auto &c : caps) {
    video_stream_reset(s_, true);
    s_->pkt_seq = 100;
    s_->received_seq_max = 100 + 3000;
    s_->stat.frame_pkt_num_max = c.frame_pkt_num_max;
    video_stream_collect_rexfer_seqs(s_, rtt, 0, out, 64);  // starts every clock
    EXPECT_EQ(video_stream_collect_rexfer_seqs(s_, rtt, 1000, out, 64), c.cap);
  }
  // A sender far ahead (or behind) does not make the walk unbounded.
  video_stream_reset(s_, true);
  s_->pkt_seq = 0;
  s_->received_seq_max = 40000;
  EXPECT_EQ(video_stream_collect_rexfer_seqs(s_, rtt, 0, out, 64), 0u);
}

// Moving the expected number clears the retransmission slots of the numbers passed, and only
// those, also where they run over the table's end or past its size.
TEST_F(VideoStream, ExpectedNumberClearsPassedRetransmissionSlots) {
  constexpr uint32_t kN = VIDEO_FRAMES_Q_POSITIONS;
  const struct {
    uint16_t from, to;
  } cases[] = {
      {100, 110},                       // inside the table
      {kN - 3, kN + 4},                 // over its end
      {kN - 1, kN},                     // up to its end
      {65530, 6},                       // over its end and the number's wrap
      {200, (uint16_t)(200 + kN + 5)},  // more than the table: all of it
      {300, 300},                       // not forward: nothing
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    video_stream_reset(s_, true);
    rtc_timer_counter_pair_t *tc = s_->video_frames_q.pkt_tc_pairs;
    for (uint32_t i = 0; i < kN; i++) tc[i] = {1000 + i, 3};
    s_->pkt_seq = c.from;
    video_stream_pkt_seq_move_forward(s_, c.to);
    const uint32_t passed = std::min<uint32_t>((uint16_t)(c.to - c.from), kN);
    for (uint32_t i = 0; i < kN; i++) {
      const bool cleared = (uint16_t)(i - c.from) % kN < passed;
      ASSERT_EQ(tc[i].n, cleared ? 0 : 3) << "slot " << i;
      ASSERT_EQ(tc[i].at, cleared ? 0u : 1000u + i) << "slot " << i;
    }
    EXPECT_EQ(s_->pkt_seq, c.to);
  }
}

TEST_F(VideoStream, IntraRequestSpacing) {
  const struct {
    uint32_t rtt;
    kosu_ts_t gap;
  } cases[] = {{40, 500}, {62, 500}, {100, 800}};
  for (const auto &c : cases) {
    video_stream_reset(s_, true);
    std::vector<kosu_ts_t> sent;
    for (kosu_ts_t now = 5000; now < 8000; now += 20)
      if (video_stream_intra_request_due(s_, c.rtt, now)) sent.push_back(now);
    ASSERT_GE(sent.size(), 3u);
    for (size_t i = 1; i < sent.size(); i++) EXPECT_EQ(sent[i] - sent[i - 1], c.gap) << c.rtt;
    EXPECT_EQ(s_->s_flags & 1, 1u);
    EXPECT_EQ(s_->pkt_seq, VIDEO_SEQ_UNSET);
  }
}

// Header lengths of received packets: CSRCs, extension, generic and FEC prefixes.
TEST(VideoFrame, ParsePayloadSkipsHeaders) {
  auto rtp = [](uint8_t cc, bool ext, uint16_t ext_words, size_t payload) {
    Bytes p = {(uint8_t)(0x80 | (ext ? 0x10 : 0) | cc), 126, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    p.resize(12 + 4 * cc, 0);
    if (ext) {
      p.insert(p.end(), {0xBE, 0xDE, (uint8_t)(ext_words >> 8), (uint8_t)ext_words});
      p.resize(p.size() + 4 * ext_words, 0);
    }
    for (size_t i = 0; i < payload; i++) p.push_back((uint8_t)(i + 1));
    return p;
  };
  const struct {
    Bytes pkt;
    uint32_t reserved;
    uint16_t subseq;
    int expect_skip;  // -1: treated as missing
  } cases[] = {
      {rtp(2, true, 1, 10), 0x10 | 0x100, 0, 12 + 8 + 8 + 1},  // generic media, RS FEC
      {rtp(2, true, 1, 10), 0x10 | 0x100, 1, 12 + 8 + 8 + 2},  // generic FEC packet
      {rtp(0, false, 0, 10), 0, 0, 13},                        // no FEC: generic byte
      {Bytes{0x90, 126, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0x01, 0x2C, 1, 2}, 0, 0, -1},
      {Bytes{0x80, 126, 0}, 0, 0, -1},  // shorter than a header
  };
  for (const auto &c : cases) {
    video_frame q{};
    q.n_pkts_total = 2;
    q.n_pkts_media = 1;
    q.protocol_version = 10;
    q.codec = VIDEO_TYPE_GENERIC;
    q.reserved = c.reserved;
    kosu_dynamic_bytes_t slots[2] = {};
    kosu_dynamic_array_init_with(&slots[c.subseq], const_cast<uint8_t *>(c.pkt.data()),
                                 (uint16_t)c.pkt.size());
    q.pkts = slots;
    video_frame out{};
    video_frame_parse_payload(&q, &out);
    ASSERT_NE(out.pkts, nullptr);
    const kosu_dynamic_bytes_t &e = out.pkts[c.subseq];
    if (c.expect_skip < 0) {
      EXPECT_EQ(e.values, nullptr);
    } else {
      EXPECT_EQ(static_cast<uint8_t *>(e.values), c.pkt.data() + c.expect_skip);
      EXPECT_EQ(e.count, c.pkt.size() - (size_t)c.expect_skip);
    }
    kosu_free(out.pkts);
  }
}

TEST(VideoFrame, GenericPaddingOnRegroup) {
  const struct {
    Bytes last;
    int keep;  // -1: frame dropped
  } cases[] = {
      {{9, 8, 3, 3, 3}, 2}, {{9, 3, 2, 3}, -1}, {{1, 9}, -1}, {{0}, -1}, {{5, 1}, 1},
  };
  for (const auto &c : cases) {
    Bytes first = {1, 2, 3};
    kosu_dynamic_bytes_t pk[2];
    kosu_dynamic_array_init_with(&pk[0], first.data(), (uint16_t)first.size());
    kosu_dynamic_array_init_with(&pk[1], const_cast<uint8_t *>(c.last.data()),
                                 (uint16_t)c.last.size());
    video_frame f{};
    f.n_pkts_total = f.n_pkts_media = 2;
    f.pkts = pk;
    size_t size = 99;
    uint8_t *b = video_frame_regroup_pkts(&f, PACKETIZER_TYPE_GENERIC, &size);
    if (c.keep < 0) {
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(size, 0u);
    } else {
      ASSERT_NE(b, nullptr);
      Bytes want = first;
      want.insert(want.end(), c.last.begin(), c.last.begin() + c.keep);
      EXPECT_EQ(Bytes(b, b + size), want);
    }
    kosu_free(b);
  }
}

struct Report {
  uint32_t frame_seq;  // the last frame the report covers
  bool decodable;
};
// Reads the frames a good/bad-picture report covers back from its bytes.
void on_report(void *ctx, uint16_t uri, const uint8_t *m, size_t len) {
  if (uri != kBcmFeedbackGoodBad || len < 13) return;
  const uint8_t n = m[5];
  const uint32_t first = (uint32_t)m[6] << 24 | m[7] << 16 | m[8] << 8 | m[9];
  const bool bit = m[10 + (n - 1) / 8] & (0x80 >> ((n - 1) % 8));
  static_cast<std::vector<Report> *>(ctx)->push_back({first + n - 1, bit});
}

TEST_F(VideoStream, GoodBadPictureReports) {
  std::vector<Report> got;
  ZeltuBcmStatisticsConfig cfg = {s_, on_report, &got};
  s_->bcm_stat = ZeltuBcmStat_Create(&cfg);
  s_->want_feedback = 1;
  kosu_ts_t now = 1000;
  video_stream_check_send_goodbad_pic(s_, &now);
  EXPECT_TRUE(got.empty()) << "empty queue";
  std::vector<std::vector<Msg>> fr;
  for (int i = 0; i < 4; i++) fr.push_back(send_frame(generic_frame(i, 50), VIDEO_TYPE_GENERIC, 0));
  video_frame *f0 = insert(fr[0][0]);
  insert(fr[2][0]);
  insert(fr[3][0]);
  video_stream_send_goodbad_pic(s_, f0, true, &now);
  video_stream_send_goodbad_pic(s_, f0, true, &now);  // already reported
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].decodable);
  // Frames 2 and 3 wait behind the missing frame 1: reported complete, once per 500 ms.
  now += 499;
  video_stream_check_send_goodbad_pic(s_, &now);
  EXPECT_EQ(got.size(), 1u);
  now += 1;
  video_stream_check_send_goodbad_pic(s_, &now);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].frame_seq, fr[2][0].v.header.frame_seq);
  EXPECT_FALSE(got[1].decodable);
  now += 500;
  video_stream_check_send_goodbad_pic(s_, &now);
  EXPECT_EQ(got.size(), 3u) << "reported frames are not reported again";
  // An older decode result than the last reported one is ignored.
  video_frame old = *f0;
  old.frame_seq = f0->frame_seq - 5;
  video_stream_send_goodbad_pic(s_, &old, true, &now);
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
