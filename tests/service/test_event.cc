// Event delivery: raisers, the callback queue, deliverers, the watchdog and the packet hooks,
// on a service record of the test's own (no service thread).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosu_mm.h"
#include "rtc_channel.h"
#include "rtc_service_on.h"
#include "audio_stream.h"
#include "rtc_log_service.h"
#include "rtc_user.h"
#include "rtm_manager.h"
#include "user_account_mgr.h"
#include "video_stream.h"
#include "tests/service/test_service_util.h"
#include "tests/common/fake_service.h"

using svc_test::FakeClock;
using svc_test::Gate;
using svc_test::Lines;
using svc_test::WaitFor;

namespace {

// Handlers append to g_calls from the callback thread while the test body reads it, so g_mu guards
// both sides. A direct access to g_calls without the lock would be a data race.
std::mutex g_mu;
std::vector<std::string> g_calls;

void Record(const std::string &s) {
  std::lock_guard<std::mutex> g(g_mu);
  g_calls.push_back(s);
}
// Returns a copy made under the lock, so a caller can compare or index the result while later
// deliveries still append. Two calls in a row may differ unless Flush ran first and nothing was
// raised in between.
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_calls;
}

// The attribute makes the compiler check the arguments against the format, which matters because a
// wrong type in a recorder would garble the text the tests compare. The result is cut at 1023
// characters, well above the longest line expected here.
std::string F(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string F(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

void OnError(connection_id_t c, int code, const char *msg) {
  Record(F("error %u %d [%s]", c, code, msg));
}
void OnJoin(connection_id_t c, uint32_t uid, int e) { Record(F("join %u %u %d", c, uid, e)); }
void OnReconnecting(connection_id_t c) { Record(F("reconnecting %u", c)); }
void OnLost(connection_id_t c) { Record(F("lost %u", c)); }
void OnRejoin(connection_id_t c, uint32_t uid, int e) { Record(F("rejoin %u %u %d", c, uid, e)); }
void OnToken(connection_id_t c, const char *t) { Record(F("token %u [%s]", c, t)); }
void OnUserJoined(connection_id_t c, uint32_t uid, int e) {
  Record(F("user_joined %u %u %d", c, uid, e));
}
void OnUserOffline(connection_id_t c, uint32_t uid, int r) {
  Record(F("user_offline %u %u %d", c, uid, r));
}
void OnUserJoinedAcc(connection_id_t c, const user_info_t *u, int e) {
  Record(F("user_joined_acc %u %u [%s] %d", c, u->uid, u->user_account, e));
}
void OnUserOfflineAcc(connection_id_t c, const user_info_t *u, int r) {
  Record(F("user_offline_acc %u %u [%s] %d", c, u->uid, u->user_account, r));
}
void OnInfo(connection_id_t c, const user_info_t *u) {
  Record(F("info %u %u [%s]", c, u->uid, u->user_account));
}
void OnMuteA(connection_id_t c, uint32_t uid, bool m) {
  Record(F("mute_audio %u %u %d", c, uid, m));
}
void OnMuteV(connection_id_t c, uint32_t uid, bool m) {
  Record(F("mute_video %u %u %d", c, uid, m));
}
// The payload is a pointer with a length and need not end in a NUL, so the precision form %.*s
// bounds the read. The precision argument must be an int, hence the cast from size_t. The other
// recorders that take binary payloads do the same.
void OnMixed(connection_id_t c, const void *d, size_t n, const audio_frame_info_t *i) {
  Record(F("mixed %u [%.*s] %d", c, (int)n, (const char *)d, (int)i->data_type));
}
void OnBitrate(connection_id_t c, uint32_t bps) { Record(F("bitrate %u %u", c, bps)); }
void OnStats(connection_id_t c, rtc_stats_t s) {
  Record(F("stats %u %u %u", c, s.tx_audio_kbitrate, s.user_count));
}
void OnMediaCtrl(connection_id_t c, uint32_t uid, const void *p, size_t n) {
  Record(F("media_ctrl %u %u [%.*s]", c, uid, (int)n, (const char *)p));
}
void OnRdtState(connection_id_t c, uint32_t uid, rdt_state_e s) {
  Record(F("rdt_state %u %u %d", c, uid, (int)s));
}
void OnRdtMsg(connection_id_t c, uint32_t uid, rdt_stream_type_e t, const void *m, size_t n) {
  Record(F("rdt_msg %u %u %d [%.*s]", c, uid, (int)t, (int)n, (const char *)m));
}
void OnStream(connection_id_t c, uint32_t uid, int sid, const char *d, size_t n, uint64_t ts) {
  Record(F("stream %u %u %d [%.*s] %llu", c, uid, sid, (int)n, d, (unsigned long long)ts));
}

// Value-initialisation leaves each slot that is not assigned null. The audio and video data slots
// and the packet hook are among those left out; the tests that need them set them on the service
// record themselves.
zeltu_rtc_event_handler_t FullTable() {
  zeltu_rtc_event_handler_t h{};
  h.on_error = OnError;
  h.on_join_channel_success = OnJoin;
  h.on_reconnecting = OnReconnecting;
  h.on_connection_lost = OnLost;
  h.on_rejoin_channel_success = OnRejoin;
  h.on_token_privilege_will_expire = OnToken;
  h.on_user_joined = OnUserJoined;
  h.on_user_offline = OnUserOffline;
  h.on_user_joined_with_user_account = OnUserJoinedAcc;
  h.on_user_offline_with_user_account = OnUserOfflineAcc;
  h.on_user_info_updated = OnInfo;
  h.on_user_mute_audio = OnMuteA;
  h.on_user_mute_video = OnMuteV;
  h.on_mixed_audio_data = OnMixed;
  h.on_target_bitrate_changed = OnBitrate;
  h.on_rtc_stats = OnStats;
  h.on_media_ctrl_msg = OnMediaCtrl;
  h.on_rdt_state = OnRdtState;
  h.on_rdt_msg = OnRdtMsg;
  h.on_stream_message = OnStream;
  return h;
}

// Does no work: Flush queues it and waits for the call to return. Since the queue runs its records
// in order, its return proves that the records ahead of it were delivered.
void Noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

// Runs the raisers on the test's own thread against a faked service, whose callback thread then
// delivers to the recorders above. A test installs handler slots, raises events, calls Flush and
// compares Calls() or the captured log lines. Comparing before Flush would race with delivery.
class EventTest : public testing::Test {
 protected:
  void SetUp() override {
    kosu_ctor();
    log_config_t lc{};
    // Debug level lets through the per-event delivery lines that the tests count. Lines and
    // g_calls outlive a single test, so both are emptied here; otherwise counts from an earlier
    // test would leak into this one.
    lc.log_level = RTC_LOG_DEBUG;
    lc.log_tag = "";
    lc.log_printf = &Lines::Hook;
    service_init_log(&lc);
    Lines::Clear();
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_calls.clear();
    }
    fake_.Reset();
    // The channel is never created through the SDK, so it is zeroed and only the fields used here
    // are filled in. Zeroing also starts the statistics at 0, which the media test relies on when
    // it expects exact totals.
    memset(&ch_, 0, sizeof(ch_));
    ASSERT_TRUE(fake_.StartCallbacks());
    ch_.conn_id = 7;
    snprintf(ch_.name_id, sizeof(ch_.name_id), "ch:%u", ch_.conn_id);
    ch_.join.uid = 42;
    ch_.service = &svc_;
    ch_.join.timer = -1;
    // The memset left both list nodes with null links. Initialising them makes each point to
    // itself, the empty state that list operations expect.
    INIT_LIST_HEAD(&ch_.node);
    INIT_LIST_HEAD(&ch_.node2);
  }
  void TearDown() override {
    fake_.Release();
    // HookTest::SetUp allocates this buffer and leaves its release to this function, so the hook
    // tests need no TearDown of their own.
    kosu_free(svc_.hook_data_buff.values);
    log_config_t lc{};
    lc.log_disable = true;
    lc.log_tag = "";
    lc.log_printf = &Lines::Hook;
    service_init_log(&lc);
  }
  // Every record queued before has been delivered when this returns.
  void Flush() { ASSERT_EQ(kosu_mpq_call(svc_.cb_q, -1, "flush", Noop, 0), 0); }

  // Makes eighteen calls in a fixed order. With the full table and use_string_uid on they give
  // twenty lines, because the joined and offline events with an account each fill a second slot.
  // Adding or moving a call here changes the list expected by the in-order test.
  void RaiseAll() {
    service_on_join_channel_success(&svc_, &ch_, 100);
    service_on_reconnecting(&svc_, &ch_);
    service_on_connection_lost(&svc_, &ch_);
    service_on_rejoin_channel_success(&svc_, &ch_, 200);
    service_on_error(&svc_, &ch_, 110, "bad token");
    // This array and pcm below live only until RaiseAll returns, while delivery may come later, up
    // to the caller's Flush. The expected text can therefore arrive only if the raisers copy what
    // they are given.
    char token[] = "tok-0123456789";
    service_on_token_privilege_will_expire(&svc_, &ch_, token);
    service_on_user_joined(&svc_, &ch_, "alice", 5, 10);
    service_on_user_offline(&svc_, &ch_, "alice", 5, 1);
    service_on_user_info_updated(&svc_, &ch_, "bob", 6);
    // The mute argument is deliberately not 0 or 1: a 3 must reach the handler as true and be
    // recorded as 1, while the 0 on the next line stays 0.
    service_on_user_mute_audio(&svc_, &ch_, 5, 3);
    service_on_user_mute_video(&svc_, &ch_, 5, 0);
    char pcm[] = "pcmpcm";
    service_on_mixed_audio_data(&svc_, &ch_, pcm, 6);
    service_on_target_bw_changed(&svc_, &ch_, 512000);
    // The statistics raiser takes no values as arguments; it reads them from the channel, so they
    // have to be set before the call.
    ch_.stats.rtc_stats.tx_audio_kbitrate = 33;
    ch_.stats.rtc_stats.user_count = 2;
    service_on_rtc_stats(&svc_, &ch_);
    service_on_media_ctrl_msg(&svc_, &ch_, 5, "ctl", 3);
    service_on_rdt_state(&svc_, &ch_, 5, RDT_STATE_OPENED);
    // The zero is the allocated size and marks the bytes as borrowed. Here they are a string
    // literal, which nobody may free, so the raiser has to copy them.
    rtc_bytes_t b{4, 0, (uint8_t *)"rdt!"};
    service_on_rdt_msg(&svc_, &ch_, 5, RDT_STREAM_DATA, &b);
    service_on_stream_message(&svc_, &ch_, 5, 2, "hello", 5, 99);
  }

  FakeService fake_;
  rtc_service_t &svc_ = fake_.svc;
  rtc_channel_t ch_;
};

TEST_F(EventTest, EveryEventReachesItsSlotInOrderWithItsValues) {
  svc_.handler = FullTable();
  svc_.use_string_uid = true;
  RaiseAll();
  Flush();
  std::vector<std::string> want = {
      "join 7 42 100",
      "reconnecting 7",
      "lost 7",
      "rejoin 7 42 200",
      "error 7 110 [bad token]",
      "token 7 [tok-0123456789]",
      "user_joined 7 5 10",
      "user_joined_acc 7 5 [alice] 10",
      "user_offline 7 5 1",
      "user_offline_acc 7 5 [alice] 1",
      "info 7 6 [bob]",
      "mute_audio 7 5 1",
      "mute_video 7 5 0",
      "mixed 7 [pcmpcm] 100",
      "bitrate 7 512000",
      "stats 7 33 2",
      "media_ctrl 7 5 [ctl]",
      "rdt_state 7 5 1",
      "rdt_msg 7 5 1 [rdt!]",
      "stream 7 5 2 [hello] 99",
  };
  EXPECT_EQ(Calls(), want);
  // Deliverer lines name the connection.
  EXPECT_EQ(Lines::Count("[ch:7] cb on_join_channel_success uid=42"), 1);
  EXPECT_EQ(Lines::Count("[ch:7] cb on_stream_message uid=5 len=5"), 1);
  // The token travels to the application only, never into a log line.
  EXPECT_EQ(Lines::Count("tok-0123456789"), 0);
  EXPECT_EQ(Lines::Count("[ch:7] cb on_token_privilege_will_expire"), 1);
}

TEST_F(EventTest, StreamMessageBurstIsAllDeliveredWithFewLogLines) {
  svc_.handler = FullTable();
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; i++) service_on_stream_message(&svc_, &ch_, 5, 1, "m", 1, i);
  Flush();
  EXPECT_EQ(Calls().size(), size_t(kBurst));
  // The timestamp argument is the loop index, so the last line ending in 19 shows that the final
  // message of the burst was also the last one delivered.
  EXPECT_EQ(Calls().back(), "stream 7 5 1 [m] 19");
  // The service thread's line for each message is rate-limited.
  EXPECT_LE(Lines::Count("cb stream message, uid 5"), 3);
}

TEST_F(EventTest, EmptySlotsRaiseNothingAndLoseNoMemory) {
  // Only the error slot: every other raiser must queue nothing and free what it copied.
  svc_.handler.on_error = OnError;
  svc_.use_string_uid = true;
  RaiseAll();
  Flush();
  EXPECT_EQ(Calls(), std::vector<std::string>{"error 7 110 [bad token]"});
  EXPECT_EQ(kosu_mpq_queued_count(svc_.cb_q), 0);
}

TEST_F(EventTest, ServiceErrorWithoutChannelOrMessage) {
  svc_.handler.on_error = OnError;
  // Without a channel the connection id is reported as 0, and a null message reaches the handler
  // as an empty string, so a handler can print it without a check.
  service_on_error(&svc_, nullptr, 1, nullptr);
  Flush();
  EXPECT_EQ(Calls(), std::vector<std::string>{"error 0 1 []"});
}

TEST_F(EventTest, AccountSlotsFollowTheirOwnConditions) {
  struct Case {
    bool joined_acc, offline_acc, use_string_uid;
    const char *uname;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, true, true, "carol", {"user_offline_acc 7 9 [carol] 2"}},
      {true, false, true, "carol", {"user_joined_acc 7 9 [carol] 4"}},
      {true, true, false, "carol", {}},  // accounts not in use
      {true, true, true, nullptr, {}},   // no account given
  };
  // All cases share one fixture, so each pass empties the recorded calls and the handler table.
  // Without that, a slot set by the first case would still be filled in the second and add a line.
  // The plain joined and offline slots stay empty, so only account lines can appear.
  for (const auto &c : cases) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_calls.clear();
    }
    svc_.handler = {};
    if (c.joined_acc) svc_.handler.on_user_joined_with_user_account = OnUserJoinedAcc;
    if (c.offline_acc) svc_.handler.on_user_offline_with_user_account = OnUserOfflineAcc;
    svc_.use_string_uid = c.use_string_uid;
    service_on_user_joined(&svc_, &ch_, c.uname, 9, 4);
    service_on_user_offline(&svc_, &ch_, c.uname, 9, 2);
    service_on_user_info_updated(&svc_, &ch_, "x", 9);  // no info slot: nothing
    Flush();
    EXPECT_EQ(Calls(), c.want) << c.joined_acc << c.offline_acc << c.use_string_uid;
  }
}

TEST_F(EventTest, LongAccountArrivesCutTo255) {
  svc_.handler.on_user_info_updated = OnInfo;
  // 300 characters go in and 255 come out. The recorded line is then 10 + 255 + 1 = 266
  // characters, far below the limit of F, so the cut seen here comes from the delivery path and
  // not from the recorder.
  std::string name(300, 'a');
  service_on_user_info_updated(&svc_, &ch_, name.c_str(), 3);
  Flush();
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0], "info 7 3 [" + std::string(255, 'a') + "]");
}

TEST_F(EventTest, RdtMessageBufferIsTakenOverOrCopied) {
  svc_.handler.on_rdt_msg = OnRdtMsg;
  // The fields are count, allocated and values. A non-zero allocated size means heap memory whose
  // ownership can move: the raiser takes the buffer and sets the size to 0, so this test must not
  // free it. A zero size, as in the second case, makes the raiser copy instead.
  rtc_bytes_t owned{3, 3, static_cast<uint8_t *>(kosu_malloc(3))};
  memcpy(owned.values, "own", 3);
  service_on_rdt_msg(&svc_, &ch_, 1, RDT_STREAM_CMD, &owned);
  EXPECT_EQ(owned.allocated, 0u);  // the caller must not free it now
  char borrowed[] = "brw";
  rtc_bytes_t b{3, 0, reinterpret_cast<uint8_t *>(borrowed)};
  service_on_rdt_msg(&svc_, &ch_, 1, RDT_STREAM_CMD, &b);
  memcpy(borrowed, "XXX", 3);  // the record holds its own copy
  Flush();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"rdt_msg 7 1 0 [own]", "rdt_msg 7 1 0 [brw]"}));
}

// State shared by the callback thread and the test thread, hence atomic. The two gate pointers
// refer to locals of the test and must be set before the first raise, since the handler uses them
// at once.
std::atomic<int> g_delivered{0};
std::atomic<bool> g_order_ok{true};
Gate *g_first_started = nullptr;
Gate *g_gate = nullptr;

// The raised value is its own sequence number, so delivery n must carry n; a lost, repeated or
// reordered record clears g_order_ok. Delivery 0 also reports that it has started and then holds
// the callback thread until the gate opens or 60 seconds pass.
void OnBitrateCount(connection_id_t, uint32_t bps) {
  int n = g_delivered.fetch_add(1);
  if ((uint32_t)n != bps) g_order_ok = false;
  if (n == 0) {
    g_first_started->Open();
    g_gate->Wait(std::chrono::milliseconds(60000));
  }
}

TEST_F(EventTest, FullCallbackQueueBlocksTheRaiserAndLosesNothing) {
  constexpr int kMax = 10000;
  constexpr int kTotal = kMax + 1;
  Gate started, gate;
  g_first_started = &started;
  g_gate = &gate;
  g_delivered = 0;
  g_order_ok = true;
  svc_.handler.on_target_bitrate_changed = OnBitrateCount;
  // Incremented after the raiser returns, so it counts finished calls. A value of 10000 with 10001
  // to make means that the last call has not returned yet.
  std::atomic<int> raised{0};
  std::thread raiser([&] {
    for (int i = 0; i < kTotal; i++) {
      service_on_target_bw_changed(&svc_, &ch_, (uint32_t)i);
      raised.fetch_add(1);
      svc_test::Changes::Bump();
      // The handler holds the first record alone, so the queue fills behind it.
      if (i == 0) started.Wait();
    }
  });
  // The running record and 9999 behind it fill the queue; the raiser of the last one waits.
  bool full = WaitFor([&] { return kosu_mpq_queued_count(svc_.cb_q) == kMax && raised == kMax; });
  // The figures are captured while the queue is still blocked, because opening the gate changes
  // them at once. The checks wait until after the join: a failing ASSERT returns from the test,
  // and destroying a std::thread that is still joinable ends the whole process. The gate has to
  // open before the join, since the raiser is waiting for room.
  int delivered_while_blocked = g_delivered.load();
  int queued_while_blocked = kosu_mpq_queued_count(svc_.cb_q);
  int raised_while_blocked = raised.load();
  gate.Open();
  raiser.join();
  ASSERT_TRUE(full) << queued_while_blocked << " " << raised_while_blocked << " "
                    << delivered_while_blocked;
  EXPECT_EQ(delivered_while_blocked, 1);
  Flush();
  EXPECT_EQ(g_delivered.load(), kTotal);
  EXPECT_TRUE(g_order_ok.load());
}

void OnAudio(connection_id_t c, uint32_t uid, uint16_t ts, const void *d, size_t n,
             const audio_frame_info_t *i) {
  Record(F("audio %u %u %u [%.*s] %d", c, uid, ts, (int)n, (const char *)d, (int)i->data_type));
}
void OnVideo(connection_id_t c, uint32_t uid, uint16_t ts, const void *d, size_t n,
             const video_frame_info_t *i) {
  Record(F("video %u %u %u [%.*s] %d %d %d %d %d", c, uid, ts, (int)n, (const char *)d,
           (int)i->data_type, (int)i->stream_type, (int)i->frame_type, (int)i->frame_rate,
           (int)i->rotation));
}

// Gives a kosu_malloc copy without a terminating NUL. The media raisers take the buffer over
// whether or not a slot is set, so callers pass the length separately and never free the result.
void *Buf(const char *text) {
  size_t n = strlen(text);
  void *p = kosu_malloc(n);
  memcpy(p, text, n);
  return p;
}

TEST_F(EventTest, ReceivedMediaIsHandedOverAndCounted) {
  rtc_user user{};
  user.uid = 77;
  user.ch = &ch_;
  user_audio_stream as{};
  as.remote = true;
  as.peer_uid = user.uid;
  as.owner = &ch_;
  user_video_stream vs{};
  vs.remote = true;
  vs.peer_uid = user.uid;
  vs.owner = &ch_;
  // The processing cost is now minus start, 1000 - 990 = 10 ms. Video is counted in both rounds
  // but the second has no start, so its cost stays at 10. Audio is counted only once its slot is
  // set, giving one frame, 10 ms and 3 bytes.
  kosu_ts_t now = 1000, start = 990;
  // No slots: the buffers are freed; audio counts nothing, video still keeps its statistics.
  service_on_audio_data(&svc_, &as, AUDIO_DATA_TYPE_OPUS, 5, Buf("aud"), 3, &now, &start);
  service_on_video_data(&svc_, &vs, VIDEO_DATA_TYPE_H264, 1, 1, 9, 6, Buf("vid"), 3, &now, &start);
  EXPECT_EQ(as.stat.downlink_frame_total, 0u);
  EXPECT_EQ(vs.stat.downlink_frame_total, 1u);
  EXPECT_EQ(vs.stat.downlink_process_total_cost_ms, 10u);
  svc_.handler.on_audio_data = OnAudio;
  svc_.handler.on_video_data = OnVideo;
  service_on_audio_data(&svc_, &as, AUDIO_DATA_TYPE_OPUS, 5, Buf("aud"), 3, &now, &start);
  service_on_video_data(&svc_, &vs, VIDEO_DATA_TYPE_H264, 1, 0, 10, 6, Buf("vid"), 3, &now,
                        nullptr);
  Flush();
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"audio 7 77 5 [aud] 1", "video 7 77 6 [vid] 2 1 4 0 0"}));
  EXPECT_EQ(as.stat.downlink_frame_total, 1u);
  EXPECT_EQ(as.stat.downlink_process_total_cost_ms, 10u);
  EXPECT_EQ(ch_.stats.usage.dek_n_audio_rx_orig_bytes, 3u);
  EXPECT_EQ(vs.stat.downlink_frame_total, 2u);
  EXPECT_EQ(vs.stat.downlink_process_total_cost_ms, 10u);  // no receive start: 0 added
}

// A received key frame's size is read from all of it: here the SPS starts past byte 56.
TEST_F(EventTest, KeyFrameSizeFromAnSpsDeepInTheFrame) {
  std::ifstream f(std::string(VIDEO_FIXTURES) + "/h265_320x180_key.hevc", std::ios::binary);
  std::vector<uint8_t> hevc((std::istreambuf_iterator<char>(f)), {});
  // Also guards the insert below: a fixture that failed to open gives an empty vector, and
  // inserting at offset 28 of that would be undefined behaviour. The insert moves the SPS start
  // code from 28 to 68. The filler has no zero bytes, so it cannot form a start code itself.
  ASSERT_GT(hevc.size(), 100u);
  // Longer VPS: 40 more bytes before the SPS's start code at offset 28.
  hevc.insert(hevc.begin() + 28, 40, 0x5A);
  rtc_user user{};
  user.uid = 78;
  user.ch = &ch_;
  user_video_stream vs{};
  vs.remote = true;
  vs.peer_uid = user.uid;
  vs.owner = &ch_;
  kosu_ts_t now = 1000;
  // The raiser takes ownership of the frame, so it needs a heap copy; the vector's own storage
  // cannot be handed over. No video slot is installed by this test, so the size is read even when
  // no application callback receives the frame.
  void *data = kosu_malloc(hevc.size());
  memcpy(data, hevc.data(), hevc.size());
  service_on_video_data(&svc_, &vs, VIDEO_DATA_TYPE_H265, 0, 1, 3, 6, data, hevc.size(), &now,
                        nullptr);
  EXPECT_EQ(vs.width, 320u);
  EXPECT_EQ(vs.height, 180u);
}

// ---- watchdog on a fake clock ----

Gate *g_cb_started = nullptr;
Gate *g_cb_release = nullptr;

// Moves the fake clock forward instead of sleeping, so the callback appears to take 6000 ms while
// the test takes no real time.
void OnJoinSlow(connection_id_t, uint32_t, int) { FakeClock::AdvanceMs(6000); }
void OnJoinBlocked(connection_id_t, uint32_t, int) {
  g_cb_started->Open();
  g_cb_release->Wait();
}

// Puts the fake clock in place before the base SetUp starts the callback thread and removes it
// only after the base TearDown, so that thread's whole life runs on fake time.
class WatchdogTest : public EventTest {
 protected:
  void SetUp() override {
    // Far beyond the real clock and every earlier fake time, so that no periodic check time
    // left by an earlier test gets in the way.
    static uint64_t next_base = 0;
    // The tick is read before the fake clock is installed, so it is real time. If it reads 5000 in
    // the first test, the base is 1000005000 and the next at least 1001005000. A second test at
    // 6000 would compute 1000006000, so the stored value wins and fake time still moves forward.
    uint64_t base = std::max<uint64_t>(kosu_tick_now() + 1000000000ull, next_base);
    next_base = base + 1000000;
    FakeClock::SetMs(base);
    FakeClock::Install();
    EventTest::SetUp();
  }
  void TearDown() override {
    EventTest::TearDown();
    FakeClock::Remove();
  }
};

TEST_F(WatchdogTest, SlowCallbackIsLoggedAfterItReturns) {
  svc_.handler.on_join_channel_success = OnJoinSlow;
  service_on_join_channel_success(&svc_, &ch_, 0);
  Flush();
  EXPECT_EQ(Lines::Count("callback timeout 6000 ms for __cbq_on_join_channel_success"), 1);
  // A quick one is not.
  svc_.handler.on_join_channel_success = OnJoin;
  // The captured lines are not cleared in between, so a count that stays at 1 shows that the quick
  // callback added none.
  service_on_join_channel_success(&svc_, &ch_, 0);
  Flush();
  EXPECT_EQ(Lines::Count("callback timeout"), 1);
}

TEST_F(WatchdogTest, PeriodicCheckSeesARunningCallbackAtMostEveryFiveSeconds) {
  Gate started, release;
  g_cb_started = &started;
  g_cb_release = &release;
  svc_.handler.on_join_channel_success = OnJoinBlocked;
  service_on_join_channel_success(&svc_, &ch_, 0);
  ASSERT_TRUE(started.Wait());
  // The fake clock stands still while the callback is blocked, so this is also the time at which
  // the callback started. That is why the check at t0 + 10000 can expect exactly 10000 ms in its
  // line.
  kosu_ts_t t0 = kosu_tick_now();
  kosu_ts_t at = t0 + 4999;
  service_cb_watchdog_check(&at);  // runs, too early to complain; next check at t0 + 9999
  EXPECT_EQ(Lines::Count("callback timeout long"), 0);
  at = t0 + 9000;
  service_cb_watchdog_check(&at);  // within the period: does nothing
  EXPECT_EQ(Lines::Count("callback timeout long"), 0);
  at = t0 + 10000;
  service_cb_watchdog_check(&at);
  EXPECT_EQ(Lines::Count("callback timeout long 10000 ms for __cbq_on_join_channel_success"), 1);
  release.Open();
  Flush();
  at = t0 + 20000;
  service_cb_watchdog_check(&at);  // nothing runs any more
  EXPECT_EQ(Lines::Count("callback timeout long"), 1);
}

TEST_F(WatchdogTest, ReconnectingArmsTheConnectionTimeout) {
  ch_.join.con_timeout = 10000;
  service_on_reconnecting(&svc_, &ch_);  // no slot: the deadline is still set
  // Exact equality works only because the fake clock does not move between the call and this read.
  EXPECT_EQ(ch_.join.con_timeout_at, kosu_tick_now() + 10000);
}

// The delivery line of a stream message: every one at debug; at info a few per second and
// then how many were left out.
class StreamLogTest : public WatchdogTest {};
TEST_F(StreamLogTest, DeliveryLineEveryMessageAtDebugRateLimitedAtInfo) {
  svc_.handler = FullTable();
  constexpr int kBurst = 20;
  const std::string line = "[ch:7] cb on_stream_message uid=5 len=1";
  auto burst = [&] {
    for (int i = 0; i < kBurst; i++) service_on_stream_message(&svc_, &ch_, 5, 1, "m", 1, i);
    Flush();
  };
  burst();
  EXPECT_EQ(Lines::Count(line), kBurst);
  ASSERT_EQ(service_set_log_level(RTC_LOG_INFO), 0);
  // Starts a new count for the info level. Of the next 20 messages 3 are logged and 17 held back.
  // The clock step of 1001 ms then opens a new period, in which one more message brings the count
  // to 4 and the held-back 17 are reported.
  Lines::Clear();
  burst();
  EXPECT_EQ(Lines::Count(line), 3);
  EXPECT_EQ(Lines::Count("[dbg]"), 0);
  FakeClock::AdvanceMs(1001);
  service_on_stream_message(&svc_, &ch_, 5, 1, "m", 1, 0);
  Flush();
  EXPECT_EQ(Lines::Count(line), 4);
  int summaries = 0;
  // Both texts must be in the same line. The raiser's own line for these messages is rate-limited
  // too and may report what it left out, so the function name picks out the delivery side.
  for (const auto &l : Lines::Get())
    summaries += l.find("__cbq_on_stream_message") != std::string::npos &&
                 l.find("] 17 calls suppressed") != std::string::npos;
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(Calls().size(), size_t(2 * kBurst + 1));
}

// ---- packet hooks ----

int g_hook_result = 0;
int g_hook_calls = 0;
// Writes every input byte inverted, whatever result it then returns; a positive result is the
// length that the caller keeps. With packets filled with 0x11 the output is 0xEE, so a test can
// tell hook output from the original payload.
int OutputHook(connection_id_t, rtc_packet_type_e, const void *in, uint16_t in_len, void *out,
               uint16_t out_cap) {
  g_hook_calls++;
  if (out_cap >= in_len) {
    for (uint16_t i = 0; i < in_len; i++)
      static_cast<uint8_t *>(out)[i] = static_cast<const uint8_t *>(in)[i] ^ 0xFF;
  }
  return g_hook_result;
}

class HookTest : public EventTest {
 protected:
  void SetUp() override {
    // Must come first, because the base SetUp resets the fake service and would undo the settings
    // below. The buffer of 1264 bytes less the 64 bytes of extra header leaves room for a payload
    // of exactly 1200.
    EventTest::SetUp();
    svc_.handler.on_packet_output_hook = OutputHook;
    fake_.cfg.ext_pkt_hdr_len = 64;
    svc_.hook_data_buff.values = static_cast<uint8_t *>(kosu_malloc(1264));
    svc_.hook_data_buff.allocated = 1264;
    g_hook_calls = 0;
  }
  // The payload must come from kosu_malloc because a successful hook call frees it during the
  // swap. When the hook call fails, the packet still owns it and the test frees it.
  rtc_packet_t Packet(size_t n) {
    rtc_packet_t p{};
    p.type = RTC_PACKET_TYPE_AUDIO;
    p.payload.values = kosu_malloc(n);
    p.payload.count = p.payload.allocated = (uint16_t)n;
    memset(p.payload.values, 0x11, n);
    return p;
  }
};

TEST_F(HookTest, PositiveResultReplacesThePayload) {
  g_hook_result = 10;
  rtc_packet_t p = Packet(100);
  ASSERT_EQ(service_on_packet_hook(&ch_, false, &p), 0);
  EXPECT_EQ(p.rtc_payload.count, 10u);
  EXPECT_EQ(p.payload.count, 10u);
  // After the swap both descriptors point to one buffer, so it is freed once, through rtc_payload;
  // freeing payload as well would be a double free.
  EXPECT_EQ(p.payload.values, p.rtc_payload.values);
  for (int i = 0; i < 10; i++) EXPECT_EQ(p.rtc_payload.values[i], 0xEE);
  kosu_free(p.rtc_payload.values);
}

TEST_F(HookTest, NonPositiveResultLeavesThePacketAndLogsAtMostThreeASecond) {
  for (int r : {0, -1, 0, -1, 0}) {
    g_hook_result = r;
    rtc_packet_t p = Packet(50);
    void *before = p.payload.values;
    EXPECT_EQ(service_on_packet_hook(&ch_, false, &p), -1);
    EXPECT_EQ(p.payload.values, before);
    EXPECT_EQ(p.payload.count, 50u);
    kosu_free(p.payload.values);
  }
  // The limit applies to the log lines only: the hook itself ran for each of the five packets.
  EXPECT_EQ(g_hook_calls, 5);
  EXPECT_LE(Lines::Count("hook return invalid"), 3);
  EXPECT_GE(Lines::Count("hook return invalid"), 1);
}

TEST_F(HookTest, PayloadTooLargeForTheHookBufferPassesUnchanged) {
  g_hook_result = 10;
  rtc_packet_t p = Packet(1201);  // 1201 + 64 > 1264
  EXPECT_EQ(service_on_packet_hook(&ch_, false, &p), -1);
  EXPECT_EQ(g_hook_calls, 0);
  EXPECT_EQ(p.payload.count, 1201u);
  // The log line carries the text of the failed condition, so rewording that expression in the
  // service code breaks this count even if the behaviour stays the same.
  EXPECT_EQ(Lines::Count("out_buf_size <= service->hook_data_buff.allocated"), 1);
  kosu_free(p.payload.values);
  // Exactly the room fits.
  p = Packet(1200);
  EXPECT_EQ(service_on_packet_hook(&ch_, false, &p), 0);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(p.payload.values, p.rtc_payload.values);  // the old payload went with the swap
  kosu_free(p.rtc_payload.values);
}

TEST_F(HookTest, NoHookForTheDirectionLeavesThePacket) {
  rtc_packet_t p = Packet(20);
  // The flag selects the other direction, for which the fixture sets no hook. The result is -1
  // here as well, the same as for a rejected hook result or an oversized payload, so a caller
  // cannot tell these apart; in each case the packet is unchanged.
  EXPECT_EQ(service_on_packet_hook(&ch_, true, &p), -1);
  EXPECT_EQ(g_hook_calls, 0);
  kosu_free(p.payload.values);
}

}  // namespace
