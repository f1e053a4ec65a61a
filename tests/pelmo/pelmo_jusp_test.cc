// Voice-quality reports of a stand-in channel, read back with protobuf-c's own unpacker:
// one report per remote user's audio window and one per its first video stream's window,
// built from the receive analyzers' figures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "compiled/jusp.pb-c.h"
#include "compiled/payload.pb-c.h"
#include "pelmo_report.h"
#include "pelmo_service.h"
#include "pelmo_recorder.h"
#include "recv_analyzer.h"
#include "rtc_channel.h"
#include "rtc_channel_video.h"
#include "rtc_user.h"
#include "video_stream.h"
#include "dek_server.h"

namespace {

using pelmo_test::g_sent;

// Puts two remote users, 2002 and 2003, on the recording channel, each with a current audio
// analyzer but no old one. The tests advance the clock by hand, so a window is reported only when
// pelmo_report_jusp is called.
class JuspTest : public pelmo_test::RecordingChannelTest {
 protected:
  void SetUp() override {
    RecordingChannelTest::SetUp();
    memset(&dek_, 0, sizeof(dek_));
    dek_.sk_addr.in.sin_family = AF_INET;
    dek_.sk_addr.in.sin_port = htons(8000);
    inet_pton(AF_INET, "10.1.2.3", &dek_.sk_addr.in.sin_addr);
    // The channel keeps a pointer to this fixture member. The reports' source address and port are
    // checked against what is set here.
    ch_->dek.used_dek = &dek_;
    for (uint32_t uid : {2002u, 2003u}) {
      rtc_user_t *u = static_cast<rtc_user_t *>(calloc(1, sizeof(rtc_user_t)));
      u->uid = uid;
      u->dek_delay = 15;
      u->audio_stream = static_cast<user_audio_stream *>(calloc(1, sizeof(user_audio_stream)));
      u->audio_stream->current_net_rcv_quality = net_rcv_analyzer_new();
      rtc_list_add_tail(&ch_->users.rtc_users, &u->node);
      users_.push_back(u);
    }
  }
  // Users and their streams go before the base class frees the channel. Reporting moves analyzers
  // between current and old, so both pointers are released for each user.
  void TearDown() override {
    for (rtc_user_t *u : users_) {
      video_streams_cleanup(u->video_streams, true);
      net_rcv_analyzer_del(&u->audio_stream->current_net_rcv_quality);
      net_rcv_analyzer_del(&u->audio_stream->old_net_rcv_quality);
      free(u->audio_stream);
      free(u);
    }
    RecordingChannelTest::TearDown();
  }
  // 50 packets a second into the user's current analyzer, every 10th one missing.
  void Receive(rtc_user_t *u, uint16_t from) {
    for (uint16_t s = from; s < from + 100; s++)
      if (s % 10 != 3)
        net_rcv_analyzer_update(u->audio_stream->current_net_rcv_quality, s, (uint16_t)(s * 20),
                                (uint16_t)(s * 20 + 30), 1);
  }
  // Drains g_sent, opening each envelope and then the report inside it. The caller owns the
  // returned reports and must free them. An inner body that fails to unpack is returned as null,
  // hence the null checks in the tests.
  std::vector<Io__Zeltu__Pb__JuspInfo *> Take() {
    std::vector<Io__Zeltu__Pb__JuspInfo *> v;
    for (auto &b : g_sent) {
      Io__Zeltu__Pb__Message *env = io__zeltu__pb__message__unpack(nullptr, b.size(), b.data());
      EXPECT_NE(env, nullptr);
      if (!env) continue;
      EXPECT_EQ(env->id, 2);
      v.push_back(io__zeltu__pb__jusp_info__unpack(nullptr, env->msg.len, env->msg.data));
      // Unpacking copied the report's strings and bytes, so the envelope can go while the report
      // lives on.
      io__zeltu__pb__message__free_unpacked(env, nullptr);
    }
    // Clearing here makes the next Take show only what later calls send.
    g_sent.clear();
    return v;
  }

  dek_server dek_;
  std::vector<rtc_user_t *> users_;
};

TEST_F(JuspTest, OneReportPerUserWindowWithAnalyzerFigures) {
  kosu_ts_t now = 10000;
  pelmo_report_jusp(ch_, &now);  // creates the second analyzers
  EXPECT_TRUE(Take().empty());
  // The next report is due 2000 ms on, which is why the tests step from 10000 to 12000 and 14000.
  EXPECT_EQ(ch_->due.next_pelmo_jusp_at, 12000u);
  ASSERT_NE(users_[0]->audio_stream->old_net_rcv_quality, nullptr);
  Receive(users_[0], 0);  // only the first user sends
  now = 12000;
  pelmo_report_jusp(ch_, &now);  // the filled window becomes the one analyzed next
  EXPECT_TRUE(Take().empty());
  now = 14000;
  pelmo_report_jusp(ch_, &now);
  std::vector<Io__Zeltu__Pb__JuspInfo *> r = Take();
  // User 2003 received nothing, and an empty window yields no report.
  ASSERT_EQ(r.size(), 1u);
  Io__Zeltu__Pb__JuspInfo *j = r[0];
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->name, IO__ZELTU__PB__JUSP_TYPES__S2L);
  EXPECT_EQ(j->cid, 77);
  EXPECT_EQ(j->uid, 1001);
  EXPECT_EQ(j->spkuid, 2002);
  EXPECT_STREQ(j->sid, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(j->type, 4);
  ASSERT_NE(j->stat, nullptr);
  // Half the fixture's ms_dek_rtt of 40 plus the user's dek_delay of 15 gives 35.
  EXPECT_EQ(j->stat->delay, 40 / 2 + 15);
  EXPECT_TRUE(j->stat->has_lostratio && j->stat->has_jitter100);
  EXPECT_GT(j->stat->lostratio, 0);  // every 10th packet missing
  in_addr a;
  inet_pton(AF_INET, "10.1.2.3", &a);
  int32_t ip;
  // The address is compared as the four raw bytes 10, 1, 2, 3 in network order, copied into an
  // int32 without conversion. The port below likewise stays in network order.
  memcpy(&ip, &a, 4);
  EXPECT_EQ(j->sourceip, ip);
  EXPECT_EQ(j->sourceport, htons(8000));
  ASSERT_EQ(j->n_sourceips, 1u);
  EXPECT_EQ(j->sourceips[0], ip);
  EXPECT_FALSE(j->has_destport);
  io__zeltu__pb__jusp_info__free_unpacked(j, nullptr);
}

// A user's first video stream reports its window as S2LV with its stream id, 0 included; a
// user with only the low stream reports none.
TEST_F(JuspTest, FirstVideoStreamWindowIsReportedAsS2lvWithItsStreamId) {
  user_video_stream *hi = rtc_user_video_stream(ch_, users_[1], 0, 1);
  user_video_stream *low = rtc_user_video_stream(ch_, users_[0], 1, 1);
  ASSERT_NE(hi, nullptr);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(hi->current_net_rcv_quality, nullptr) << "made with the stream";
  kosu_ts_t now = 10000;
  pelmo_report_jusp(ch_, &now);  // makes the old windows
  EXPECT_TRUE(Take().empty());
  ASSERT_NE(hi->old_net_rcv_quality, nullptr);
  // Both streams get the same packets, so a missing report for the low one cannot be blamed on an
  // empty window. Numbers 501, 506, up to 696 are skipped: 40 of 200, the 20 percent expected
  // below. The two times passed always differ by 30.
  for (user_video_stream *v : {hi, low})
    for (uint16_t s = 500; s < 700; s++)
      if (s % 5 != 1)
        net_rcv_analyzer_update(v->current_net_rcv_quality, s, (uint16_t)(s * 5),
                                (uint16_t)(s * 5 + 30), 1);
  now = 12000;
  pelmo_report_jusp(ch_, &now);
  EXPECT_TRUE(Take().empty());
  now = 14000;
  pelmo_report_jusp(ch_, &now);
  std::vector<Io__Zeltu__Pb__JuspInfo *> r = Take();
  ASSERT_EQ(r.size(), 1u);
  Io__Zeltu__Pb__JuspInfo *j = r[0];
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->name, IO__ZELTU__PB__JUSP_TYPES__S2LV);
  // The presence flag is what tells stream 0 from a report with no stream id.
  EXPECT_TRUE(j->has_streamid);
  EXPECT_EQ(j->streamid, 0u);
  EXPECT_EQ(j->spkuid, 2003);
  EXPECT_EQ(j->uid, 1001);
  EXPECT_EQ(j->type, 4);
  ASSERT_NE(j->stat, nullptr);
  EXPECT_EQ(j->stat->delay, 40 / 2 + 15);
  EXPECT_EQ(j->stat->lostratio, 20) << "every fifth packet missing";
  EXPECT_EQ(j->stat->jitter100, 0) << "a steady transit time";
  io__zeltu__pb__jusp_info__free_unpacked(j, nullptr);
  // The next window got nothing: no report.
  now = 16000;
  pelmo_report_jusp(ch_, &now);
  EXPECT_TRUE(Take().empty());
}

}  // namespace
