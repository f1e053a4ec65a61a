// Counter reports of a stand-in channel, read back with protobuf-c's own unpacker: the
// groups of a 2 s and a 6 s pass, their items and values, the 6-second period restart, and
// the uplink loss the edge server's pongs give.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "compiled/counter.pb-c.h"
#include "compiled/payload.pb-c.h"
#include "pelmo_report.h"
#include "pelmo_service.h"
#include "pelmo_recorder.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_user.h"
#include "testnet_report.h"
#include "video_stream.h"
#include "tests/common/pong.h"

namespace {

using pelmo_test::g_sent;

// One decoded group: its peer (-1 without) and its items by id.
struct Group {
  // Stays -1 when the report has no peer field, so a group about the channel or the service can be
  // told from a user's group.
  int64_t peer = -1;
  // Message order is kept and repeats stay in, so a test can compare the whole list to check both
  // the set of items and their order.
  std::vector<int32_t> ids;
  std::map<int32_t, int32_t> value;                     // the last value of an id
  std::map<std::pair<int32_t, uint32_t>, int32_t> per;  // (id, stream id) -> value
  // Holds an id only if an item of that id carried a stream id. The map above files items without
  // one under stream 0, so absence has to be checked here.
  std::map<int32_t, uint32_t> stream;
  std::vector<int64_t> lts;
};

// Adds remote users to the base fixture's channel and decodes what was captured in g_sent. A test
// runs a report function and then calls Take(), which empties the capture, so each Take() covers
// the reports made since the previous one.
class CounterTest : public pelmo_test::RecordingChannelTest {
 protected:
  void SetUp() override { RecordingChannelTest::SetUp(); }
  void TearDown() override {
    for (rtc_user_t *u : users_) {
      // Slots that AddVideo() never filled are null from calloc, and free() does nothing for null.
      for (user_video_stream *&v : u->video_streams) free(v);
      free(u->audio_stream);
      free(u);
    }
    RecordingChannelTest::TearDown();
  }
  // The user and its audio stream come zeroed from calloc, so a test sets just the figures it
  // needs. users_ keeps the pointer for TearDown() to free; callers must not free it.
  rtc_user_t *AddUser(uint32_t uid, uint16_t dek_delay) {
    auto *u = static_cast<rtc_user_t *>(calloc(1, sizeof(rtc_user_t)));
    u->uid = uid;
    u->ch = ch_;
    u->dek_delay = dek_delay;
    u->audio_stream = static_cast<user_audio_stream *>(calloc(1, sizeof(user_audio_stream)));
    // Written explicitly because calloc would leave sequence number 0 here instead of the marker.
    u->audio_stream->frm_seq = AUDIO_SEQ_NONE;
    // Adding at the tail keeps the users in the order of the AddUser() calls. The tests find a
    // user's groups by position and depend on it.
    rtc_list_add_tail(&ch_->users.rtc_users, &u->node);
    users_.push_back(u);
    return u;
  }
  // The id is also the index into video_streams, so it must lie within that array. TearDown()
  // frees streams through the slots: a second call with the same id would replace the pointer and
  // lose the first stream.
  static user_video_stream *AddVideo(rtc_user_t *u, uint8_t id) {
    auto *v = static_cast<user_video_stream *>(calloc(1, sizeof(user_video_stream)));
    v->stream_id = id;
    u->video_streams[id] = v;
    return v;
  }
  // Opens both layers of each captured report, the envelope and then the counter message inside
  // it, and returns the groups in sending order. A report that does not unpack fails the test and
  // is skipped, so the later indexes shift.
  std::vector<Group> Take() {
    std::vector<Group> out;
    for (auto &b : g_sent) {
      Io__Zeltu__Pb__Message *env = io__zeltu__pb__message__unpack(nullptr, b.size(), b.data());
      EXPECT_NE(env, nullptr);
      if (!env) continue;
      EXPECT_EQ(env->id, PELMO_ID_COUNTER_COMPACT);
      Io__Zeltu__Pb__CounterCompact *c =
          io__zeltu__pb__counter_compact__unpack(nullptr, env->msg.len, env->msg.data);
      // The envelope can go before c is read, since protobuf-c copies strings and bytes while
      // unpacking and c keeps no pointer into it.
      io__zeltu__pb__message__free_unpacked(env, nullptr);
      EXPECT_NE(c, nullptr);
      if (!c) continue;
      Group g;
      EXPECT_STREQ(c->sid, ch_->join.session_uuid);
      if (c->has_peer) g.peer = c->peer;
      for (size_t i = 0; i < c->n_items; i++) {
        const Io__Zeltu__Pb__Item *it = c->items[i];
        // protobuf-c leaves an absent optional number at its default, so only the has_ flags tell
        // a value of 0 that was sent from one that was not.
        EXPECT_TRUE(it->has_lts && it->has_id && it->has_value && it->has_tagerrorcode);
        EXPECT_EQ(it->tagerrorcode, 6);
        g.ids.push_back(it->id);
        // A later item with the same id overwrites the earlier one. With two streams in a group
        // this is the last one's figure, and the per-stream map is needed to see both.
        g.value[it->id] = it->value;
        g.per[{it->id, it->has_streamid ? it->streamid : 0u}] = it->value;
        if (it->has_streamid) g.stream[it->id] = it->streamid;
        g.lts.push_back(it->lts);
      }
      out.push_back(g);
      io__zeltu__pb__counter_compact__free_unpacked(c, nullptr);
    }
    // Without this the next pass would be decoded together with the reports already returned.
    g_sent.clear();
    return out;
  }

  std::vector<rtc_user_t *> users_;
};

TEST_F(CounterTest, AloneTheChannelSendsThreeGroupsEvery6sAndOneEvery2s) {
  kosu_ts_t now = 50000;
  service_.stat.n_audio_pkts_recent_dropped_recent = 3;
  pelmo_report_counters_per_6s(ch_, &now);
  // The next due time is the pass's own time plus the period: 50000 + 6000 = 56000. The 2-second
  // pass below gives 52000 + 2000 = 54000 in a field of its own.
  EXPECT_EQ(ch_->due.next_pelmo_counter_at_per_6s, 56000u);
  std::vector<Group> g = Take();
  ASSERT_EQ(g.size(), 3u);
  for (const Group &x : g) {
    EXPECT_EQ(x.peer, -1);
    for (int64_t l : x.lts) EXPECT_EQ(l, g[0].lts[0]) << "one wall-clock time per pass";
  }
  EXPECT_TRUE(g[0].value.count(4000)) << "the service group";
  // operator[] yields 0 for a missing id, so an expected value other than 0 also proves that the
  // item was sent.
  EXPECT_EQ(g[0].value[4002], 3);
  EXPECT_EQ(service_.stat.n_audio_pkts_recent_dropped_recent, 0u) << "cleared once reported";
  EXPECT_FALSE(g[0].value.count(4007)) << "one channel only";
  // A zero from operator[] could also mean that the item is missing; the check of the first id
  // just below is what shows that 49 was sent.
  EXPECT_EQ(g[1].value[49], 0) << "no remote user";
  EXPECT_EQ(g[1].ids.front(), 49);
  EXPECT_EQ(g[2].ids, std::vector<int32_t>{36}) << "no local video: the total alone";
  now = 52000;
  pelmo_report_counters_per_2s(ch_, &now);
  EXPECT_EQ(ch_->due.next_pelmo_counter_at_per_2s, 54000u);
  g = Take();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].ids, (std::vector<int32_t>{521, 524, 770}));
}

// The builder alone, from a snapshot and a head (no channel): the service group's optional
// items, the direct path's and the congestion controller's figures, the groups' stamps.
TEST_F(CounterTest, SnapshotGroupsCarryTheOptionalFigures) {
  pelmo_service_t *sender = service_.pelmo;
  pelmo_channel_info_t head = {};
  head.sender = sender;
  // The half second at the end separates the two units: item times keep the milliseconds, while
  // the report header holds whole seconds.
  head.wall_ms = 1766000000500;
  head.sid = ch_->join.session_uuid;
  head.cid = 77;
  pelmo_counters_t c = {};
  c.task_queue_num = 3;
  c.cb_queued = -1;  // no callback queue
  c.trivial_err_recent = 4;
  c.channel_count = 2;
  c.peers = 1;
  c.has_p2p = true;
  c.p2p_tx_kbps = 120;
  c.p2p_rtt = 33;
  c.has_cc_version = true;
  c.cc_version = 2;
  pelmo_report_counters_6s(&head, 90000, &c);
  std::vector<Group> g = Take();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].value[4000], 3);
  // cb_queued was -1, and this rules out -1 going out as the value. The lookup gives 0 for a
  // missing item too, so it does not tell a reported 0 from no item.
  EXPECT_EQ(g[0].value[4001], 0);
  EXPECT_EQ(g[0].value[4006], 4);
  EXPECT_EQ(g[0].value[4007], 2) << "more than one channel";
  EXPECT_FALSE(g[0].value.count(4002)) << "nothing dropped";
  EXPECT_EQ(g[1].value[192], 120);
  EXPECT_EQ(g[1].value[44], 33);
  // cc_version 2 comes out as two counters, 0 under 748 and 1 under 749.
  EXPECT_EQ(g[1].value[748], 0);
  EXPECT_EQ(g[1].value[749], 1);
  for (int64_t l : g[1].lts) EXPECT_EQ(l, 1766000000500);
  const struct pelmo_report *r = pelmo_service_find(sender, 0);
  ASSERT_NE(r, nullptr);
  // sent_at is the time handed to the builder, 90000, on another clock than wall_ms. The header's
  // time is wall_ms in whole seconds: 1766000000500 / 1000 = 1766000000.
  EXPECT_EQ(r->sent_at, 90000u);
  EXPECT_EQ(r->header.sent_ts, 1766000000u);
  // Only the flags are cleared. The figures 120, 33 and 2 are still in the snapshot, so their
  // absence from the next pass shows that the flags decide.
  c.has_p2p = c.has_cc_version = false;
  pelmo_report_counters_6s(&head, 96000, &c);
  g = Take();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_FALSE(g[1].value.count(192) || g[1].value.count(748)) << "figures only when present";
}

// Per remote user: its audio group, its video group (a stream id only on stream 1) with the
// running receive total, every figure a 6-second rate; the next pass starts from zero.
TEST_F(CounterTest, RemoteUsersGroupsCarryTheirSixSecondFigures) {
  rtc_user_t *a = AddUser(2002, 15);
  rtc_user_t *b = AddUser(2003, 0);
  audio_stream_stat_t &as = a->audio_stream->stat;
  // Rates are bytes * 8 / 6000 ms. The fields below give 45000 -> 60 (4301), 3000 -> 4 (779) and
  // 46500 -> 62 (4305); 300 frames / 6 s = 50 (56). Frames to the user (290) and retransmissions
  // (7) go out as plain counts.
  as.xfer.n_xfer_bytes = 48000;  // 64 kbit/s over 6 s
  as.xfer.n_xfer_origin_bytes = 45000;
  as.xfer.n_xfer_retran_bytes = 3000;
  as.n_xfer_frames = 300;
  as.n_frames_to_user = 290;
  as.n_bytes_to_user = 46500;
  as.n_retrans_recv = 7;
  as.pkt_bytes_max = 163;
  user_video_stream *hi = AddVideo(a, 0);
  hi->stat.n_xfer_bytes = 750000;  // 1000 kbit/s
  hi->stat.n_xfer_origin_bytes = 720000;
  hi->stat.n_xfer_origin_fec_bytes = 60000;  // 80 kbit/s
  hi->stat.n_xfer_frames = 90;
  // Larger than the audio stream's 163, so the user's audio group has to report 1200 as its
  // largest packet.
  hi->stat.pkt_bytes_max = 1200;
  hi->stat.freeze_count_600ms = 2;
  hi->stat.freeze_time_600ms = 1400;
  hi->width = 640;
  hi->height = 360;
  user_video_stream *lo = AddVideo(a, 1);
  lo->stat.n_xfer_bytes = 75000;                   // 100 kbit/s
  AddVideo(b, 1);                                  // nothing received: no entry
  b->audio_stream->stat.xfer.n_xfer_bytes = 6000;  // 8 kbit/s
  kosu_ts_t now = 60000;
  pelmo_report_counters_per_6s(ch_, &now);
  std::vector<Group> g = Take();
  // Three groups for the service and the channel come first, then an audio and a video group for
  // each user in list order. The fixed indexes below rely on this.
  ASSERT_EQ(g.size(), 3u + 2u + 2u);
  EXPECT_EQ(g[1].value[49], 2);
  Group &au = g[3], &vi = g[4], &bu = g[5], &bv = g[6];
  EXPECT_EQ(au.peer, 2002);
  EXPECT_EQ(au.value[4300], 64);
  EXPECT_EQ(au.value[20], 64);
  EXPECT_EQ(au.value[4301], 60);
  EXPECT_EQ(au.value[779], 4);
  EXPECT_EQ(au.value[56], 50);
  EXPECT_EQ(au.value[4304], 290);
  EXPECT_EQ(au.value[4305], 62);
  EXPECT_EQ(au.value[4308], 7);
  EXPECT_EQ(au.value[4312], 1200) << "the largest packet of any stream";
  // Counts the user's video streams that received bytes in the period: hi and lo here, none for
  // the second user, and only hi in the next pass.
  EXPECT_EQ(au.value[4313], 2);
  EXPECT_EQ(vi.peer, 2002);
  using K = std::pair<int32_t, uint32_t>;
  EXPECT_EQ(vi.per[K(93, 0)], 1000);
  EXPECT_EQ(vi.per[K(93, 1)], 100) << "stream 1 carries its stream id";
  EXPECT_EQ(vi.per[K(696, 0)], 80);
  EXPECT_EQ(vi.per[K(94, 0)], 15);
  EXPECT_EQ(vi.per[K(95, 0)], 640) << "stream 0's width";
  EXPECT_EQ(vi.per[K(137, 1)], 0) << "stream 1's width";
  EXPECT_EQ(vi.per[K(158, 0)], 2);
  EXPECT_EQ(vi.per[K(159, 0)], 1400);
  // Audio and both video streams added up: 1164 kbit/s. The sum is not restarted between users, so
  // the second user's video group gives 1164 + 8 = 1172 and the figure depends on the list order.
  EXPECT_EQ(vi.value[37], 64 + 1000 + 100);
  EXPECT_EQ(bu.peer, 2003);
  EXPECT_EQ(bu.value[4300], 8);
  EXPECT_EQ(bu.value[4313], 0);
  EXPECT_EQ(bv.ids, std::vector<int32_t>{37}) << "sent also without video";
  EXPECT_EQ(bv.value[37], 64 + 1000 + 100 + 8) << "the running total over the pass";
  // Nothing new in the next period: rates and period counters start again from zero, and
  // a freeze already reported is not reported again.
  hi->stat.n_xfer_bytes += 6000;
  now = 66000;
  pelmo_report_counters_per_6s(ch_, &now);
  g = Take();
  ASSERT_EQ(g.size(), 7u);
  EXPECT_EQ(g[3].value[4300], 0);
  EXPECT_EQ(g[3].value[4304], 0);
  EXPECT_EQ(g[3].value[4313], 1) << "only the stream with bytes";
  // Only the 6000 bytes added since the last pass may count: 6000 * 8 / 6000 ms = 8 kbit/s.
  EXPECT_EQ(g[4].value[93], 8);
  // Stream 1 received nothing new, so no item 93 with a stream id is left and the value above is
  // surely stream 0's.
  EXPECT_EQ(g[4].stream.count(93), 0u);
  EXPECT_EQ(g[4].value[158], 0);
  EXPECT_EQ(g[4].value[159], 0);
}

// The 2-second groups: freezes since the last pass, downlink cost and end-to-end delay.
TEST_F(CounterTest, TwoSecondUserGroupsCarryFreezesCostsAndDelays) {
  rtc_user_t *a = AddUser(2002, 15);
  a->audio_stream->codec = 120;  // Opus: 20 ms of coding delay
  a->audio_stream->stat.downlink_process_total_cost_ms = 25;
  a->audio_stream->stat.downlink_frame_total = 10;  // 2.5 ms: rounds to 3
  user_video_stream *hi = AddVideo(a, 0);
  // 40 ms over 4 frames is an average cost of 10 ms, expected as 522 and again as the last term of
  // 571.
  hi->stat.downlink_process_total_cost_ms = 40;
  hi->stat.downlink_frame_total = 4;
  a->audio_stream->last_to_user_at = 70000 - 350;  // nothing for 350 ms
  kosu_ts_t now = 70000;
  pelmo_report_counters_per_2s(ch_, &now);
  std::vector<Group> g = Take();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].peer, 2002);
  // The audio items come before the video items, and the comparison fixes this order.
  EXPECT_EQ(g[1].ids, (std::vector<int32_t>{160, 161, 525, 572, 522, 571}));
  EXPECT_EQ(g[1].value[160], 1);
  EXPECT_EQ(g[1].value[161], 350);
  EXPECT_EQ(g[1].value[525], 3);
  // Adds up to 58 ms: 20 for the codec, 20, the 15 given to AddUser() and the rounded cost of 3.
  // The video delay has no codec term: 20 + 15 + 10 = 45.
  EXPECT_EQ(g[1].value[572], 20 + 40 / 2 + 15 + 3);
  EXPECT_EQ(g[1].value[522], 10);
  EXPECT_EQ(g[1].value[571], 40 / 2 + 15 + 10);
  EXPECT_EQ(g[1].stream.count(522), 0u);
  // The costs were taken; a frame 10 ms ago is no freeze.
  now = 72000;
  a->audio_stream->last_to_user_at = 71990;
  pelmo_report_counters_per_2s(ch_, &now);
  g = Take();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].value[160], 0);
  EXPECT_EQ(g[1].value[161], 0);
  // No frame was counted since the last pass, so the average has to come out as 0 without dividing
  // by the frame count.
  EXPECT_EQ(g[1].value[525], 0);
}

// A local stream 1 reports its frame rate as 89 with its stream id, stream 0 as 84 without;
// the send-failure counts (4004 audio, 4005 video) go only in a pass where they differ from
// the last value reported by any channel.
TEST_F(CounterTest, LocalFrameRatesAndSendFailuresOnlyWhenChanged) {
  // Two channel heads on one sender, with cids 77 and 78. This lets the passes below show that the
  // last reported failure counts are shared between channels.
  pelmo_channel_info_t heads[2] = {};
  for (int i = 0; i < 2; i++) {
    heads[i].sender = service_.pelmo;
    heads[i].wall_ms = 1766000000000;
    heads[i].sid = ch_->join.session_uuid;  // what Take() expects
    heads[i].cid = 77 + i;
  }
  pelmo_counters_t c = {};
  c.n_video_streams = 2;
  c.local_video[0].base.id = 0;
  c.local_video[0].base.n_send_frames_rate = 15;
  c.local_video[1].base.id = 1;
  c.local_video[1].base.n_send_frames_rate = 7;
  pelmo_report_counters_6s(&heads[0], 100000, &c);
  std::vector<Group> g = Take();
  ASSERT_EQ(g.size(), 3u);
  using K = std::pair<int32_t, uint32_t>;
  const Group &lv = g[2];
  // at() throws for a missing key, so unlike operator[] this also fails when the item was not
  // sent.
  EXPECT_EQ(lv.per.at(K(84, 0)), 15);
  EXPECT_EQ(lv.stream.count(84), 0u);
  EXPECT_EQ(lv.per.at(K(89, 1)), 7);
  EXPECT_EQ(lv.stream.at(89), 1u);
  EXPECT_EQ(lv.per.count(K(89, 0)), 0u);
  EXPECT_EQ(lv.per.count(K(84, 1)), 0u);

  // A row's result depends on the rows before it. Channel 0 reports 3 audio failures; channel 1
  // then has the same 3 and sends nothing; when it reaches 5, only 4004 goes out. The last row
  // falls back to 0 and sends both zeros, so a zero is held back only while the last reported
  // value is zero too.
  struct Pass {
    int channel;
    uint32_t audio, video;
    int32_t want_4004, want_4005;  // -1: not sent
  } passes[] = {
      {0, 0, 0, -1, -1}, {0, 3, 0, 3, -1},  {1, 3, 0, -1, -1}, {0, 3, 2, -1, 2},
      {1, 5, 2, 5, -1},  {0, 5, 2, -1, -1}, {0, 0, 0, 0, 0},
  };
  kosu_ts_t now = 106000;
  for (const Pass &p : passes) {
    c.audio_send_failed = p.audio;
    c.video_send_failed = p.video;
    pelmo_report_counters_6s(&heads[p.channel], now, &c);
    now += 6000;
    g = Take();
    ASSERT_EQ(g.size(), 3u);
    const Group &svc = g[0];
    const std::string at =
        std::to_string(p.channel) + ":" + std::to_string(p.audio) + "/" + std::to_string(p.video);
    // Turns a missing item into -1, the table's mark for not sent, so one comparison covers both
    // presence and value.
    auto item = [&](int32_t id) { return svc.value.count(id) ? svc.value.at(id) : -1; };
    EXPECT_EQ(item(4004), p.want_4004) << at;
    EXPECT_EQ(item(4005), p.want_4005) << at;
  }
}

// testnet's report server as a second reader: it counts the passes, keeps the last value
// per peer and counter, and refuses a counter group with an incomplete or untagged item.
TEST(ReportServerCounters, CountsPassesKeepsValuesRefusesBadItems) {
  struct Case {
    const char *what;
    int64_t peer;  // -1: none
    std::vector<int32_t> ids;
    int tag;
    bool drop_value;
    bool whole;
  } cases[] = {
      {"2 s channel group", -1, {521, 524, 770}, 6, false, true},
      {"6 s service group", -1, {511, 4000, 4001}, 6, false, true},
      {"a user group", 2002, {20, 4300}, 6, false, true},
      {"wrong tag", 2002, {4300}, 5, false, false},
      {"item without value", 2002, {4300}, 6, true, false},
      {"no item", 2002, {}, 6, false, false},
  };
  testnet_report_t *rep = testnet_report_create();
  uint32_t seq = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Sized once and never resized afterwards, so the pointers collected in ptrs stay valid until
    // the message is packed.
    std::vector<Io__Zeltu__Pb__Item> items(c.ids.size());
    std::vector<Io__Zeltu__Pb__Item *> ptrs;
    for (size_t i = 0; i < c.ids.size(); i++) {
      // The initialiser sets the descriptor pointer that protobuf-c needs for packing; zeroed
      // memory would not do.
      items[i] = IO__ZELTU__PB__ITEM__INIT;
      items[i].has_lts = items[i].has_id = items[i].has_value = items[i].has_tagerrorcode = 1;
      items[i].lts = 1;
      items[i].id = static_cast<Io__Zeltu__Pb__Id>(c.ids[i]);
      // Values follow the position in the list: 770 is third and gets 42, and 4300 in the good
      // user group is second and gets 41. In the refused groups 4300 is first with 40, so a
      // wrongly stored value would show.
      items[i].value = 40 + (int32_t)i;
      items[i].tagerrorcode = c.tag;
      // Takes back the flag set above for the one case that leaves the value out; the value itself
      // stays in the struct but is not packed.
      items[i].has_value = !c.drop_value;
      ptrs.push_back(&items[i]);
    }
    char sid[] = "fedcba9876543210fedcba9876543210";
    Io__Zeltu__Pb__CounterCompact cc = IO__ZELTU__PB__COUNTER_COMPACT__INIT;
    cc.sid = sid;
    cc.has_peer = c.peer >= 0;
    cc.peer = c.peer;
    cc.n_items = ptrs.size();
    cc.items = ptrs.data();
    std::vector<uint8_t> msg(io__zeltu__pb__counter_compact__get_packed_size(&cc));
    io__zeltu__pb__counter_compact__pack(&cc, msg.data());
    uint8_t head[PELMO_ENVELOPE_HEAD_MAX];
    const size_t h = pelmo_envelope_head(PELMO_ID_COUNTER_COMPACT, msg.size(), head);
    // Report packet: u16 length, type 3, qos, seq, sent_ts, vid, cid; then the envelope.
    std::vector<uint8_t> pkt(20, 0);
    // The head is 2 + 1 + 1 + 4 * 4 = 20 bytes. Only length, type and sequence number are filled
    // in; the rest stays 0.
    pkt[2] = 3;
    memcpy(&pkt[4], &seq, 4);
    // Moves on after refused packets too, so no case reuses an earlier sequence number.
    seq++;
    pkt.insert(pkt.end(), head, head + h);
    pkt.insert(pkt.end(), msg.begin(), msg.end());
    // Written last, because the length covers the head, the envelope head and the message. The low
    // byte goes first.
    pkt[0] = (uint8_t)pkt.size();
    pkt[1] = (uint8_t)(pkt.size() >> 8);
    // Read before the packet is handled; a refused packet must raise this count by exactly one and
    // an accepted one must leave it alone.
    const uint32_t bad = testnet_report_count(rep, -1);
    uint8_t ack[64];
    const ssize_t n = testnet_report_handle(rep, pkt.data(), pkt.size(), ack, sizeof(ack));
    EXPECT_EQ(n > 0, c.whole);
    EXPECT_EQ(testnet_report_count(rep, -1), bad + (c.whole ? 0 : 1));
  }
  char stats[256];
  testnet_report_stats(rep, stats, sizeof(stats));
  // The first two cases give one pass each. The user group is accepted but counts as neither.
  EXPECT_NE(strstr(stats, " Counter2s=1 Counter6s=1"), nullptr) << stats;
  int32_t v = 0;
  ASSERT_TRUE(testnet_report_counter(rep, 2002, 4300, &v));
  EXPECT_EQ(v, 41) << "the refused groups changed nothing";
  // Values of a group without a peer are looked up under peer 0.
  ASSERT_TRUE(testnet_report_counter(rep, 0, 770, &v));
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(testnet_report_counter(rep, 2003, 4300, &v));
  testnet_report_destroy(rep);
}

}  // namespace

// The edge server's counts in its pongs become the uplink loss of each 6-second pass.
TEST_F(CounterTest, PongCountsGiveTheUplinkLossCounters) {
  // Loss is (sent - received) * 100 / sent, cut to whole percent. The first pass covers two pongs
  // and starts from zero: (1300 - 1150) / 1300 gives 11, and (700 - 560) / 700 gives 20. The next
  // uses growth only: 100 sent and 90 received give 10, 100 and 60 give 40. With 50 and 89 sent,
  // both lie under 90 and give 0. In the last step the counts fell, so 100 and 90 count whole.
  struct Step {
    const char *what;
    uint32_t a_sent, a_recv, v_sent, v_recv;  // the server's counts in one pong
    bool pass;                                // a 6-second pass follows
    int32_t audio_loss, video_loss;           // counters 502 and 503 of that pass
  } steps[] = {
      {"first pong of the period", 1000, 990, 500, 480, false, 0, 0},
      {"the period's sums are what grew", 1300, 1150, 700, 560, true, 11, 20},
      {"the next period starts from the last pong", 1400, 1240, 800, 620, true, 10, 40},
      {"nothing sent: the figures stay", 1400, 1240, 800, 620, true, 10, 40},
      {"under 90 packets sent: no loss", 1450, 1280, 889, 650, true, 0, 0},
      {"a server counting from zero: its counts are the growth", 100, 90, 100, 80, true, 10, 20},
  };
  kosu_ts_t now = 50000;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    test_pong::Pong pong = test_pong::uplink(s.a_sent, s.a_recv, s.v_sent, s.v_recv);
    channel_update_dek_stat(ch_, &pong.msg);
    // The first pong runs no pass, so its counts stay in the sums and are reported together with
    // the second pong's.
    if (!s.pass) continue;
    g_sent.clear();
    pelmo_report_counters_per_6s(ch_, &now);
    now += 6000;
    int found = 0;
    for (const Group &g : Take()) {
      if (g.value.count(502)) {
        EXPECT_EQ(g.value.at(502), s.audio_loss);
        found++;
      }
      if (g.value.count(503)) {
        EXPECT_EQ(g.value.at(503), s.video_loss);
        found++;
      }
    }
    // The search runs over all groups of the pass, so this shows that each counter was sent and
    // neither came in two groups.
    EXPECT_EQ(found, 2);
    EXPECT_EQ(ch_->stats.usage.dek_n_audio_last_6s_tx_pkts, 0u) << "read and restarted";
    EXPECT_EQ(ch_->stats.usage.dek_n_video_last_6s_rx_pkts, 0u);
  }
}

// Of each type the pong's last pair counts, absent ones count 0, other types are not uplink.
TEST_F(CounterTest, PongTakesTheLastPairOfEachUplinkType) {
  // Each pair is a type and a count. For audio, type 0 is sent and 1 received, so {0, 300} and {1,
  // 150} replace the earlier 7 and 5. For video, type 3 is sent and 5 received. Types 9 and 7 must
  // not be added to either.
  test_pong::Pong pong({{1, 5}, {0, 7}, {9, 100}, {0, 300}, {1, 150}},
                       {{5, 10}, {7, 1000}, {3, 200}});
  channel_update_dek_stat(ch_, &pong.msg);
  EXPECT_EQ(ch_->stats.usage.dek_n_audio_last_6s_tx_pkts, 300u);
  EXPECT_EQ(ch_->stats.usage.dek_n_audio_last_6s_rx_pkts, 150u);
  EXPECT_EQ(ch_->stats.usage.dek_n_video_last_6s_tx_pkts, 200u);
  EXPECT_EQ(ch_->stats.usage.dek_n_video_last_6s_rx_pkts, 10u);
  test_pong::Pong empty({}, {});
  channel_update_dek_stat(ch_, &empty.msg);
  EXPECT_EQ(ch_->stats.usage.dek_n_audio_last_6s_tx_pkts, 300u)
      << "absent counts are 0: a new start";
  // The stored last count drops to 0 while the period's sum keeps its 300, so the next pong's
  // counts will be taken whole as growth.
  EXPECT_EQ(ch_->stats.usage.dek_n_audio_last_tx_pkts, 0u);
}

namespace {

// The service's recent counts go out once and start again from 0; a zero count is not sent.
TEST_F(CounterTest, RecentServiceCountsAreSentOnceThenStartAgain) {
  // Pairs each counter id with the service field it is read from, through a member pointer, so
  // that one loop can set and check all three.
  struct Count {
    int32_t id;
    uint32_t rtc_service_stat_t::*field;
  } counts[] = {{4002, &rtc_service_stat_t::n_audio_pkts_recent_dropped_recent},
                {4003, &rtc_service_stat_t::n_video_frames_recent_dropped_recent},
                {4006, &rtc_service_stat_t::n_recent_trivial_err}};
  kosu_ts_t now = 50000;
  for (const Count &c : counts) {
    SCOPED_TRACE(c.id);
    service_.stat.*c.field = 5;
    pelmo_report_counters_per_6s(ch_, &now);
    std::vector<Group> g = Take();
    ASSERT_FALSE(g.empty());
    // Has to come before the value is read, because operator[] on the next line would insert a
    // missing id.
    EXPECT_EQ(g[0].value.count(c.id), 1u);
    EXPECT_EQ(g[0].value[c.id], 5);
    EXPECT_EQ(service_.stat.*c.field, 0u) << "cleared once reported";
    now += 6000;
    // The field was cleared by the first pass and is not set again, so this pass meets a count of
    // 0 and must leave the item out.
    pelmo_report_counters_per_6s(ch_, &now);
    g = Take();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g[0].value.count(c.id), 0u) << "nothing new: not sent";
    now += 6000;
  }
}

}  // namespace
