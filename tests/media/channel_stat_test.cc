// The channel's statistics arithmetic on a fake clock: audio freeze counting at hand-over
// and in the 2-second entry, the one-second rates, the uplink loss and FEC room rules, the 6-second
// snapshot of the local streams and its period restart, and the edge-server ping items.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "audio_receive.h"
#include "kosu_marshalling.h"
#include "rtc_channel.h"
#include "rtc_statistic.h"
#include "rtc_user.h"
#include "video_stream.h"
#include "wev_dek_session.h"

namespace {

// Feeds hand-set counters and a fixed time to the statistics functions, then compares the figures
// they store. The table tests call one function per row on fresh state. The fixture tests fill a
// zeroed channel with byte, frame and packet counts, run a snapshot or update, and read results
// from both the statistics record and the live streams. Order matters there: counters go in before
// the call, and a second call reports only what was added since the first.
constexpr kosu_ts_t kNow = 100000;

struct Freeze {
  uint32_t t80, t200, c80, c200;
};
// Lets a whole set of figures be checked in one EXPECT_TRUE. The struct has no printer, so the
// checks stream the four numbers by hand on a mismatch.
bool operator==(const Freeze &a, const Freeze &b) {
  return a.t80 == b.t80 && a.t200 == b.t200 && a.c80 == b.c80 && a.c200 == b.c200;
}
Freeze of(const audio_stream_stat_t &s) {
  return {s.freeze_time_80ms, s.freeze_time_200ms, s.freeze_count_80ms, s.freeze_count_200ms};
}

TEST(AudioFreeze, HandOverAddsTheGapByItsLength) {
  // The two rows with a 500 ms gap show how double counting is avoided. If the 2-second entry
  // already counted more than 200 ms, only the 300 ms since that entry are added and no new freeze
  // is counted; gap minus counted part would give 200, which is not the rule. If it counted just
  // 150 ms, the hand-over adds all 500 ms and one freeze to both classes.
  struct Case {
    const char *what;
    kosu_ts_t gap, since_2s;  // now minus the last hand-over / the last 2-second entry
    uint32_t cal_2s;          // what the 2-second entry counted of the same gap
    // False leaves all four totals untouched, yet the last hand-over time still moves, so the next
    // gap is measured from here.
    bool added;
    Freeze want;
  } cases[] = {
      {"80 ms or less is no freeze", 80, 1000, 0, true, {0, 0, 0, 0}},
      {"81..200 ms: the short freeze", 150, 1000, 0, true, {150, 0, 1, 0}},
      {"200 ms exactly is still short", 200, 1000, 0, true, {200, 0, 1, 0}},
      {"over 200 ms counts in both", 250, 1000, 0, true, {250, 250, 1, 1}},
      {"time is capped at 2 s", 3000, 5000, 0, true, {2000, 2000, 1, 1}},
      {"the 2-second entry took its start", 500, 300, 300, true, {300, 300, 0, 0}},
      {"a short start there: counts whole", 500, 300, 150, true, {500, 500, 1, 1}},
      {"not added: nothing", 250, 1000, 0, false, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    user_audio_stream s;
    // Totals start at zero, so after the call they equal what this one gap contributed.
    memset(&s, 0, sizeof(s));
    s.last_to_user_at = kNow - c.gap;
    s.stat.last_freeze_statistic_at = kNow - c.since_2s;
    s.stat.freeze_time_2s_cal = c.cal_2s;
    const kosu_ts_t now = kNow;
    audio_stream_calc_freeze_time(&s, now, true, c.added);
    EXPECT_TRUE(of(s.stat) == c.want) << of(s.stat).t80 << " " << of(s.stat).t200 << " "
                                      << of(s.stat).c80 << " " << of(s.stat).c200;
    EXPECT_EQ(s.last_to_user_at, kNow) << "update moves the last hand-over";
  }
  // Here last_to_user_at is 0, which stands for no hand-over yet. Taken as a time it would make a
  // gap of 100000 ms and add the capped 2000 ms.
  user_audio_stream s;
  memset(&s, 0, sizeof(s));
  const kosu_ts_t now = kNow;
  audio_stream_calc_freeze_time(&s, now, false, true);
  EXPECT_TRUE(of(s.stat) == (Freeze{0, 0, 0, 0})) << "the first hand-over ends no freeze";
  EXPECT_EQ(s.last_to_user_at, 0u) << "no update";
}

// Unlike the hand-over, which puts a 250 ms gap in both classes, this entry puts it in the 200 ms
// class alone.
TEST(AudioFreeze, TwoSecondEntryCountsTheOngoingGapAndReportsTheGrowth) {
  struct Case {
    const char *what;
    kosu_ts_t gap;
    uint32_t flags;
    Freeze want;
    // The gap remembered for the next hand-over is stored uncapped: a 2500 ms gap reports 2000 ms
    // of freeze but keeps 2500 here. A muted user keeps 0, so nothing is held against the next
    // hand-over.
    uint32_t cal;
  } cases[] = {
      {"fresh audio", 50, 0, {0, 0, 0, 0}, 50},
      {"short gap", 150, 0, {150, 0, 1, 0}, 150},
      {"long gap: only the 200 ms figures", 250, 0, {0, 250, 0, 1}, 250},
      {"capped", 2500, 0, {0, 2000, 0, 1}, 2500},
      {"audio processing off", 2500, RTC_USER_F_AUDIO_MUTED, {0, 0, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rtc_user_t u;
    memset(&u, 0, sizeof(u));
    user_audio_stream as{};
    u.audio_stream = &as;
    u.uid = 9;
    u.user_flags = c.flags;
    as.last_to_user_at = kNow - c.gap;
    // Figures from before: only what grew since the last entry is reported.
    as.stat.freeze_time_200ms = as.stat.freeze_time_200ms_last = 700;
    rtc_user_stat_t st;
    memset(&st, 0, sizeof(st));
    const kosu_ts_t now = kNow;
    // With 700 ms both counted and already reported, a 250 ms gap raises the total to 950 and the
    // report shows 250.
    rtc_audio_freeze_statistic(&u, &as, &st, &now);
    const Freeze got{st.audio.freeze_time_80ms, st.audio.freeze_time_200ms,
                     st.audio.freeze_count_80ms, st.audio.freeze_count_200ms};
    EXPECT_TRUE(got == c.want) << got.t80 << " " << got.t200 << " " << got.c80 << " " << got.c200;
    EXPECT_EQ(st.uid, 9u);
    EXPECT_EQ(as.stat.freeze_time_2s_cal, c.cal);
    EXPECT_EQ(as.stat.last_freeze_statistic_at, kNow);
    // The reported mark catches up with the total, so the same growth is not reported again by the
    // next entry.
    EXPECT_EQ(as.stat.freeze_time_200ms_last, as.stat.freeze_time_200ms);
  }
}

// Loss is the missing share of sent packets in percent: 90 sent and 45 received give 50. With
// nothing sent the previous figure stays, while 1 to 89 sent give 0 whatever the previous figure
// was. More received than sent, as in 100 against 120, gives 0 and not a negative loss.
TEST(ChannelStat, UplinkLossNeedsNinetyPacketsSent) {
  struct Case {
    uint32_t sent, received;
    int8_t prev, want;
  } cases[] = {{0, 0, 7, 7},     {89, 0, 7, 0},   {100, 90, 0, 10},
               {100, 120, 5, 0}, {90, 45, 0, 50}, {200, 0, 0, 100}};
  for (const Case &c : cases)
    EXPECT_EQ(channel_uplink_lost(c.sent, c.received, c.prev), c.want)
        << c.sent << "/" << c.received;
}

// The room is the percentage of the target not used by media, rounded to the nearest ten: 850000
// of 1000000 leaves 15, which becomes 20, and 960000 leaves 4, which becomes 0. Media at 450000
// leaves 55 and is held at 50. A zero target gives 0.
TEST(ChannelStat, FecRoomIsWhatTheTargetLeavesInTensUpToHalf) {
  struct Case {
    uint32_t target;
    uint64_t media;
    uint32_t want;
  } cases[] = {{1000000, 700000, 30}, {1000000, 450000, 50}, {1000000, 1000000, 0},
               {1000000, 1200000, 0}, {0, 100000, 0},        {1000000, 960000, 0},
               {1000000, 850000, 20}, {1000000, 0, 50}};
  for (const Case &c : cases)
    EXPECT_EQ(channel_fec_room(c.target, c.media), c.want) << c.target << " " << c.media;
}

class ChannelStatTest : public ::testing::Test {
 protected:
  // The zeroed memory serves as the starting state for every counter, but the user list has to be
  // initialised before the statistics walk it.
  void SetUp() override {
    ch = static_cast<rtc_channel_t *>(calloc(1, sizeof(rtc_channel_t)));
    rtc_list_init(&ch->users.rtc_users);
    strcpy(ch->name_id, "ch:1");
    ch->dek.ms_dek_rtt = 60;
  }
  // Unused stream slots are null, which free accepts. The statistics record lives inside the
  // channel, so it is finished before the channel is freed.
  void TearDown() override {
    for (user_video_stream *&v : ch->media.local_video_streams) free(v);
    channel_statistic_fini(&ch->stats.stat);
    free(ch);
  }
  // The id is also the slot index, so it must lie inside the array and name an empty slot. The
  // channel owns the stream from here and TearDown frees it.
  user_video_stream *Local(uint8_t id) {
    auto *v = static_cast<user_video_stream *>(calloc(1, sizeof(user_video_stream)));
    v->stream_id = id;
    ch->media.local_video_streams[id] = v;
    return v;
  }
  rtc_channel_t *ch = nullptr;
};

// Rates are the counts divided over six seconds: 48000 bytes x 8 / 6 is 64 kbit/s, and 300 frames
// make 50 a second. The video byte counts are chosen to add up: 450000 of media and 75000 of FEC
// make the 525000 original bytes, and 75000 resent bytes bring the total to 600000.
TEST_F(ChannelStatTest, SixSecondSnapshotOfTheLocalStreamsRestartsTheirPeriod) {
  audio_stream_stat_t &a = ch->media.audio_stream.stat;
  ch->media.audio_stream.codec = 120;
  a.xfer.n_xfer_bytes = 48000;
  a.xfer.n_xfer_origin_bytes = 45000;
  a.xfer.n_xfer_retran_bytes = 3000;
  a.n_xfer_frames = 300;
  a.n_retrans_sent = 4;
  a.n_retrans_req_recv = 5;
  a.pkt_bytes_max = 200;
  ch->media.audio_fec_ratio.actual_ratio = 2;
  ch->stats.usage.dek_n_audio_last_6s_tx_pkts = 300;
  ch->stats.usage.dek_n_audio_last_6s_rx_pkts = 285;
  ch->stats.usage.dek_n_video_last_6s_tx_pkts = 50;  // too few to judge
  ch->stats.stat.video_uplink_lost = 9;
  user_video_stream *hi = Local(0);
  hi->stat.n_xfer_bytes = 600000;  // 800 kbit/s
  hi->stat.n_xfer_origin_bytes = 525000;
  hi->stat.n_xfer_origin_med_bytes = 450000;
  hi->stat.n_xfer_origin_fec_bytes = 75000;
  hi->stat.n_xfer_retran_bytes = 75000;
  hi->stat.n_xfer_frames = 90;
  hi->stat.n_key_frame = 2;
  hi->stat.media_pkg_num = 300;  // saturates the 8-bit field
  hi->stat.fec_pkg_num = 60;
  hi->stat.pkt_bytes_max = 1100;
  hi->width = 640;
  ch->media.video_fec_ratio[0].actual_ratio = 4;
  channel_stat_t &s = ch->stats.stat;
  channel_statistic_init(&s);
  const kosu_ts_t now = kNow;
  channel_statistic(ch, &s, &now);
  EXPECT_EQ(s.ms_dek_rtt, 60);
  EXPECT_EQ(s.n_users, 0u);
  EXPECT_EQ(s.local_audio.kbps, 64);
  EXPECT_EQ(s.local_audio.kbps_origin, 60);
  EXPECT_EQ(s.local_audio.kbps_retran, 4);
  EXPECT_EQ(s.local_audio.n_send_frames_rate, 50);
  EXPECT_EQ(ch->media.audio_stream.frame_rate, 50);
  EXPECT_EQ(s.local_audio.n_retrans_sent, 4);
  EXPECT_EQ(s.local_audio.n_retrans_req_received, 5);
  EXPECT_EQ(s.local_audio.fec_ratio, 2);
  EXPECT_EQ(s.local_audio.codec, 120);
  // 15 of 300 packets are missing, which is 5 percent.
  EXPECT_EQ(s.audio_uplink_lost, 5);
  EXPECT_EQ(s.video_uplink_lost, 0) << "under 90 packets sent";
  EXPECT_EQ(ch->stats.usage.dek_n_audio_last_6s_tx_pkts, 0u);
  EXPECT_EQ(ch->stats.usage.dek_n_video_last_6s_tx_pkts, 0u);
  ASSERT_EQ(s.n_video_streams, 1);
  const local_video_stat_t &v = s.local_video[0];
  EXPECT_EQ(v.base.kbps, 800);
  EXPECT_EQ(v.base.kbps_origin, 700);
  EXPECT_EQ(v.base.kbps_origin_med, 600);
  EXPECT_EQ(v.base.kbps_origin_fec, 100);
  EXPECT_EQ(v.base.kbps_retran, 100);
  EXPECT_EQ(v.base.n_send_frames_rate, 15);
  EXPECT_EQ(hi->frame_rate, 15);
  EXPECT_EQ(v.n_key_sent, 2);
  EXPECT_EQ(v.base.media_pkg_num, 255);
  EXPECT_EQ(v.base.fec_pkg_num, 60);
  EXPECT_EQ(v.base.fec_ratio, 4);
  EXPECT_EQ(v.base.width, 640);
  // The largest packet across audio and video wins: 1100 over the audio stream's 200.
  EXPECT_EQ(s.n_sent_pkt_bytes_max, 1100);
  EXPECT_EQ(ch->stats.bps_recent_video, 450000u * 8 / 6);
  EXPECT_EQ(ch->stats.bps_recent_video_and_fec, 525000u * 8 / 6);
  // The period restarts: the next snapshot sees only what comes after.
  a.xfer.n_xfer_bytes += 6000;
  channel_statistic_init(&s);
  // The time has not moved since the first snapshot, yet 6000 new bytes must give 8 kbit/s: the
  // divisor is the six-second period, not the measured interval.
  channel_statistic(ch, &s, &now);
  EXPECT_EQ(s.local_audio.kbps, 8);
  EXPECT_EQ(s.local_audio.n_send_frames_rate, 0);
  EXPECT_EQ(s.local_audio.n_retrans_sent, 0);
  EXPECT_EQ(s.audio_uplink_lost, 5) << "nothing sent: the last figure stays";
  EXPECT_EQ(s.local_video[0].base.kbps, 0);
  EXPECT_EQ(s.local_video[0].n_key_sent, 0);
  EXPECT_EQ(s.n_sent_pkt_bytes_max, 0);
  // TearDown finishes the same record again, so channel_statistic_fini has to accept a second
  // call.
  channel_statistic_fini(&s);
}

TEST_F(ChannelStatTest, OneSecondUpdatePicksTheFecRatioFromTheRoomLeft) {
  user_video_stream *hi = Local(0);
  // With -1 the update chooses the ratio itself; the fixed 5 used further down switches that off.
  ch->opt.fec_config.ratio = -1;
  ch->media.video_target_bps = 1000000;
  ch->media.video_fec_ratio[0].target_ratio = 2;
  hi->stat.n_xfer_origin_bytes = 137500;     // 1100 kbit/s sent
  hi->stat.n_xfer_origin_med_bytes = 87500;  // 700 kbit/s of media
  ch->media.audio_stream.stat.xfer.n_xfer_bytes = 8000;
  rtc_user_t *u = static_cast<rtc_user_t *>(calloc(1, sizeof(rtc_user_t)));
  u->uid = 7;
  // The audio stream lives on the stack, so the user must leave the channel's list before this
  // test body ends.
  user_audio_stream as{};
  u->audio_stream = &as;
  u->audio_stream->stat.xfer.n_xfer_bytes = 4000;
  u->audio_stream->stat.xfer.n_xfer_retran_bytes = 1000;
  rtc_list_add_tail(&ch->users.rtc_users, &u->node);
  kosu_ts_t now = kNow;
  channel_statistic_update(ch, &now);
  EXPECT_EQ(ch->media.audio_stream.stat.kbps, 64);
  EXPECT_EQ(u->audio_stream->stat.kbps, 32);
  EXPECT_EQ(u->audio_stream->stat.kbps_retran, 8);
  EXPECT_EQ(hi->stat.kbps_origin, 1100);
  EXPECT_EQ(hi->stat.kbps_origin_med, 700);
  // 1100 kbit/s against a target of 1000 is 10 percent over. This figure uses all original bytes,
  // while the room below uses media alone: 700 of 1000 leaves 30.
  EXPECT_EQ(ch->media.video_send_overused, 10u);
  EXPECT_EQ(ch->media.video_send_fec_room, 30u);
  EXPECT_EQ(ch->media.video_fec_ratio[0].actual_ratio, 3) << "99 / 30, above the target ratio";
  EXPECT_EQ(ch->due.next_statistic_update_at, kNow + 1000);
  // A second at the target: no room, no FEC.
  hi->stat.n_xfer_origin_bytes += 125000;
  // Both counters grow by the same 125000 bytes, so the second holds 1000 kbit/s of media and no
  // FEC.
  hi->stat.n_xfer_origin_med_bytes += 125000;
  now += 1000;
  channel_statistic_update(ch, &now);
  EXPECT_EQ(ch->media.video_send_overused, 0u);
  EXPECT_EQ(ch->media.video_send_fec_room, 0u);
  EXPECT_EQ(ch->media.video_fec_ratio[0].actual_ratio, 0);
  EXPECT_EQ(u->audio_stream->stat.kbps, 0) << "only the last second counts";
  EXPECT_EQ(hi->stat.kbps_origin, 1000);
  // A fixed ratio leaves it alone.
  ch->opt.fec_config.ratio = 5;
  ch->media.video_fec_ratio[0].actual_ratio = 5;
  now += 1000;
  channel_statistic_update(ch, &now);
  EXPECT_EQ(ch->media.video_fec_ratio[0].actual_ratio, 5);
  // Unlinked before it is freed, so the list never holds a dangling node. TearDown does not free
  // users, which leaves that to the test.
  rtc_list_del(&ch->users.rtc_users, &u->node);
  free(u);
}

TEST_F(ChannelStatTest, PingCarriesThePacketCounts) {
  ch->stats.usage.dek_n_video_total_tx_pkts = 1234;
  ch->stats.usage.dek_n_audio_total_tx_pkts = 56;
  PPing1_v7 ping;
  // The object must be initialised before it is filled, and its item arrays are read before
  // kosu_fini_typed_obj at the end.
  kosu_init_typed_obj(&PPing1_v7_struct_type, &ping);
  channel_set_dek_stat(ch, &ping);
  ASSERT_EQ(ping.video_stat.count, 2);
  ASSERT_EQ(ping.audio_stat.count, 2);
  const auto *v = static_cast<const u8_u32_pair_t *>(ping.video_stat.values);
  const auto *a = static_cast<const u8_u32_pair_t *>(ping.audio_stat.values);
  // Items are checked by position, so their order is fixed too. Both video items carry the sent
  // total of 1234, whereas of the audio items only the second carries the 56 and the first stays
  // 0.
  EXPECT_EQ(v[0].u8, 2);
  EXPECT_EQ(v[0].u32, 1234u);
  EXPECT_EQ(v[1].u8, 3);
  EXPECT_EQ(v[1].u32, 1234u);
  EXPECT_EQ(a[0].u8, 8);
  EXPECT_EQ(a[0].u32, 0u);
  EXPECT_EQ(a[1].u8, 9);
  EXPECT_EQ(a[1].u32, 56u);
  kosu_fini_typed_obj(&PPing1_v7_struct_type, &ping);
}

}  // namespace
