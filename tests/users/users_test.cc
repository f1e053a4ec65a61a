// Remote users of a channel and the peer broadcasts, driven on a channel record with a fake
// clock: received datagrams go in through the edge-server dispatch, sent messages are taken
// from the channel's send path, events come off a real callback queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "dek_session.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
#include "rtc_channel.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_p2p.h"
#include "rtc_channel_video.h"
#include "rtc_data_stream.h"
#include "rtc_service_on.h"
#include "rtc_pelmo_report.h"
#include "rtc_user.h"
#include "rtc_service.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"
#include "timer_proxy_manager.h"
#include "user_account_mgr.h"
#include "video_receive.h"
#include "video_stream.h"
#include "wev_dek_presence.h"
#include "wev_dek_session.h"
#include "wev_dek_stream.h"
#include "wev_dek_video.h"

namespace {

using fake_channel::kCid;
using fake_channel::kLocalUid;
// The expected event strings spell this number out as 1234, so the two have to change together.
constexpr uint32_t kPeer = 1234;

std::atomic<uint64_t> &g_now_ms = fake_channel::now_ms;  // the fake clock

// ---- events ----
std::mutex g_mu;
// Each event is one line of text, its kind followed by the uid and any values, so a test can
// compare a whole sequence, order included, with a list of strings.
std::vector<std::string> g_events;
void record(const std::string &s) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back(s);
}
void on_joined(connection_id_t, uint32_t uid, int) { record("joined " + std::to_string(uid)); }
void on_offline(connection_id_t, uint32_t uid, int reason) {
  record("offline " + std::to_string(uid) + " " + std::to_string(reason));
}
void on_mute_audio(connection_id_t, uint32_t uid, bool muted) {
  record("mute_audio " + std::to_string(uid) + " " + std::to_string(muted ? 1 : 0));
}
void on_mute_video(connection_id_t, uint32_t uid, bool muted) {
  record("mute_video " + std::to_string(uid) + " " + std::to_string(muted ? 1 : 0));
}
void on_ctrl(connection_id_t, uint32_t uid, const void *p, size_t n) {
  record("ctrl " + std::to_string(uid) + " " + std::string(static_cast<const char *>(p), n));
}
// The last argument is left out of the text, so the expected strings do not depend on it.
void on_stream(connection_id_t, uint32_t uid, int stream_id, const char *d, size_t n, uint64_t) {
  record("stream " + std::to_string(uid) + " " + std::to_string(stream_id) + " " +
         std::string(d, n));
}
void on_error(connection_id_t, int code, const char *) { record("error " + std::to_string(code)); }
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

// ---- sent messages ----
using fake_channel::capture;
using fake_channel::Sent;
// The list outlives a single test, which is why SetUp clears it.
std::vector<Sent> &g_sent = fake_channel::sent();

// No type: an empty body.
std::vector<uint8_t> envelope(uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
                              const void *msg) {
  return fake_channel::envelope(server_type, uri, type ? type : &kosu_void_type, msg);
}

using fake_channel::parse_body;

// Makes a copy that stays valid after the message is finished with kosu_fini_typed_obj. The tests
// take the bytes out this way first and release the parsed message afterwards.
std::vector<uint8_t> bytes_of(const wev_bytes_t &b) {
  const auto *p = static_cast<const uint8_t *>(b.values);
  return std::vector<uint8_t>(p, p + b.count);
}

// Reads the header's little-endian fields by hand: server type in bytes 2 and 3, uri in bytes 4
// and 5. Bytes 0A 00 00 00 from offset 2 give BROADCAST_KIND(10, 0). Bytes too short for a header
// give 0xFFFFFFFF, so the comparison in the test fails instead of reading past the end.
uint32_t inner_kind(const std::vector<uint8_t> &inner) {
  if (inner.size() < WEV_HEADER_SIZE) return 0xFFFFFFFFu;
  const uint16_t st = static_cast<uint16_t>(inner[2] | (inner[3] << 8));
  const uint16_t uri = static_cast<uint16_t>(inner[4] | (inner[5] << 8));
  return BROADCAST_KIND(st, uri);
}

// The tests use 0x110 for an ordinary user with audio and video on. Adding 0x1 mutes the audio,
// 0x2 mutes the video, and 0x80, as in 0x190, makes the user an audience member.
PPeerState_B state_of(uint32_t bits) {
  PPeerState_B s;
  s.state = bits;
  s.network_type = 0;
  s.unused = 0;
  return s;
}

// One joined channel record with an edge server and user timers. Time stands still unless a test
// moves it: run_users drives the timers of the user records alone, while run_channel drives the
// channel's own timer, which also sends the periodic broadcasts.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1000000;
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_events.clear();
    }
    g_sent.clear();
    ASSERT_TRUE(rig.Start(fake, capture, true));
    svc.handler.on_user_joined = on_joined;
    svc.handler.on_user_offline = on_offline;
    svc.handler.on_user_mute_audio = on_mute_audio;
    svc.handler.on_user_mute_video = on_mute_video;
    svc.handler.on_media_ctrl_msg = on_ctrl;
    svc.handler.on_stream_message = on_stream;
    svc.handler.on_error = on_error;

    ch = fake_channel::new_joined_record(&svc);
    // The record did not go through a login here, so its join time is set by hand to the fake
    // clock.
    ch->join.last_joined_ts = now();
    ASSERT_NE(fake_channel::add_edge(ch), nullptr);
    ASSERT_NE(fake_channel::add_timers(ch), nullptr);
  }

  void TearDown() override { rig.Stop(fake); }

  kosu_ts_t now() const { return g_now_ms.load(); }

  // Every event raised so far, in order; the list is emptied.
  std::vector<std::string> events() {
    // Waits for the callback queue to work through what is already in it; the swap below then sees
    // the events of everything fed so far. Tests also call this just to discard events they are
    // not interested in.
    EXPECT_EQ(kosu_mpq_call(svc.cb_q, -1, "flush", noop, 0), 0);
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    out.swap(g_events);
    return out;
  }

  void feed(const std::vector<uint8_t> &d) {
    // Feed gets a private copy that it may write to, so a test can feed the same datagram again or
    // cut new ones from it.
    std::vector<uint8_t> copy = d;
    rig.Feed(ch, copy.data(), copy.size(), now());
  }

  // A broadcast of sender carrying the given inner envelope bytes.
  std::vector<uint8_t> outer(uint32_t sender, const std::vector<uint8_t> &inner, bool v3) {
    if (v3) {
      PBroadcastPacket3 p;
      kosu_init_typed_obj(&PBroadcastPacket3_struct_type, &p);
      p.cid = kCid;
      p.uid = sender;
      // A fixed number for all broadcasts. Tests send several in a row from one user and expect
      // each to be applied, so they count on this number not being used to drop repeats.
      p.seq = 1;
      p.sent_ts = 2;
      p.payload.count = static_cast<uint16_t>(inner.size());
      // The payload is borrowed from the caller's vector just while the message is marshalled, so
      // the message must not be released as if it owned these bytes.
      p.payload.values = const_cast<uint8_t *>(inner.data());
      return envelope(1, URI_PBroadcastPacket3, &PBroadcastPacket3_struct_type, &p);
    }
    PBroadcastPacket p;
    kosu_init_typed_obj(&PBroadcastPacket_struct_type, &p);
    p.cid = kCid;
    p.uid = sender;
    p.payload.count = static_cast<uint16_t>(inner.size());
    p.payload.values = const_cast<uint8_t *>(inner.data());
    return envelope(1, URI_PBroadcastPacket, &PBroadcastPacket_struct_type, &p);
  }

  // Uses the v3 broadcast unless told otherwise, because a state in the older form does not bring
  // an unknown user online, and most tests start by making one join.
  void send_state(uint32_t sender, uint32_t bits, bool v3 = true) {
    PPeerState_B s = state_of(bits);
    feed(outer(sender, envelope(0, 2, &PPeerState_B_struct_type, &s), v3));
  }
  // A notice has no body: the server type alone says what happened, and the uri is 0. The older
  // broadcast form is the default here, which is enough for a user who is already online.
  void send_notice(uint32_t sender, uint16_t server_type, bool v3 = false) {
    feed(outer(sender, envelope(server_type, 0, nullptr, nullptr), v3));
  }

  // Runs the channel's user timers every 20 ms for ms milliseconds.
  void run_users(uint64_t ms) {
    // The clock moves before the timers are checked, and always in steps of 20 ms, so
    // run_users(1040) makes 52 checks, the last one exactly 1040 ms later.
    for (uint64_t t = 0; t < ms; t += 20) {
      g_now_ms += 20;
      kosu_ts_t n = now();
      timer_proxy_mgr_check(ch->join.timer_mgr, &n);
    }
  }

  // The channel timer itself every 20 ms for ms milliseconds.
  void run_channel(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 20) {
      g_now_ms += 20;
      channel_on_timer(ch, now());
    }
  }

  std::vector<Sent> sent_with(uint16_t uri) {
    std::vector<Sent> out;
    for (const Sent &s : g_sent)
      if (s.uri == uri) out.push_back(s);
    return out;
  }

  // The inner envelope of a sent broadcast.
  std::vector<uint8_t> inner_of(const Sent &s) {
    // The two broadcast forms are different types, so the uri decides how the body is parsed.
    if (s.uri == URI_PBroadcastPacket3) {
      PBroadcastPacket3 p;
      // Parsing may allocate, so the payload is copied out first and the message released before
      // returning.
      EXPECT_TRUE(parse_body(s.wire, &PBroadcastPacket3_struct_type, &p));
      std::vector<uint8_t> v = bytes_of(p.payload);
      EXPECT_EQ(p.cid, kCid);
      EXPECT_EQ(p.uid, kLocalUid);
      kosu_fini_typed_obj(&PBroadcastPacket3_struct_type, &p);
      return v;
    }
    PBroadcastPacket p;
    EXPECT_TRUE(parse_body(s.wire, &PBroadcastPacket_struct_type, &p));
    std::vector<uint8_t> v = bytes_of(p.payload);
    kosu_fini_typed_obj(&PBroadcastPacket_struct_type, &p);
    return v;
  }

  FakeService fake;
  // Bound to a member of fake, which therefore has to be declared first.
  rtc_service_t &svc = fake.svc;
  rtc_channel_t *ch = nullptr;
  fake_channel::Rig rig;
};

using Events = std::vector<std::string>;

TEST_F(UsersTest, SilentUserDropsAfterTwentySecondsAndLatePacketsAreRefused) {
  send_state(kPeer, 0x110);
  EXPECT_EQ(events(), Events{"joined 1234"});
  ASSERT_NE(channel_find_online_rtc_user(ch, kPeer), nullptr);
  // 999 steps of 20 ms leave the user 19,980 ms silent, just under the limit.
  run_users(19980);
  EXPECT_TRUE(events().empty());
  run_users(1040);  // silence passes 19999 ms; the next check (every 1000 ms) takes it
  EXPECT_EQ(events(), Events{"offline 1234 1"});
  // Going offline keeps the record and moves it to the offline list: the plain lookup still finds
  // it, the online lookup does not. The same record is taken back when the user returns.
  rtc_user_t *u = channel_find_rtc_user(ch, kPeer);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->user_flags & RTC_USER_F_OFFLINE);
  EXPECT_EQ(channel_find_online_rtc_user(ch, kPeer), nullptr);

  // After that much silence its next packet is no late straggler: it is back at once.
  g_now_ms += 1000;
  send_state(kPeer, 0x110);
  EXPECT_EQ(events(), Events{"joined 1234"});
  EXPECT_EQ(channel_find_online_rtc_user(ch, kPeer), u);
  EXPECT_EQ(ch->users.rtc_users.count, 1u);
  EXPECT_EQ(ch->users.rtc_users_offline.count, 0u);
}

TEST_F(UsersTest, PacketsSoonAfterLeavingAreLate) {
  // The cases sit on both sides of the limit: 1,999 ms after the last packet is still late, 2,000
  // ms is not.
  struct Case {
    uint32_t uid;
    uint64_t after_ms;  // since the last packet before the quit
    bool back;
  } cases[] = {
      {kPeer, 1000, false}, {kPeer, 1999, false}, {kPeer, 2000, true}, {kPeer, 3000, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.after_ms);
    send_state(c.uid, 0x110);
    const kosu_ts_t last = now();
    // The quit comes 100 ms after the last state. If the gap were counted from the quit, the 2,000
    // ms case would have waited just 1,900 ms and would fail.
    g_now_ms += 100;
    send_notice(c.uid, INNER_QUIT);
    ASSERT_EQ(events(), (Events{"joined 1234", "offline 1234 0"}));
    g_now_ms = last + c.after_ms;
    send_state(c.uid, 0x110);
    EXPECT_EQ(events().size(), c.back ? 1u : 0u);
    EXPECT_EQ(channel_find_online_rtc_user(ch, c.uid) != nullptr, c.back);
    // Removes the record with its times, so the next case starts with a user the channel has not
    // met.
    channel_destroy_all_rtc_users(ch);
    g_now_ms += 10000;
  }
  // Another connection of this device uses uid 9: its copies make a local record. Once
  // that connection is gone, uid 9 is a remote user, but only 5 s after its last copy.
  rtc_channel_t *other = service_create_channel(&svc);
  ASSERT_NE(other, nullptr);
  other->join.uid = 9;
  send_state(9, 0x110);
  rtc_user_t *local = channel_find_rtc_user(ch, 9);
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->is_local);
  EXPECT_TRUE(events().empty());
  const kosu_ts_t last = now();
  // The channel is taken off the service's list by hand before it is deleted; the tests here do
  // both steps in this order for every extra channel they make.
  rtc_list_del(&svc.channels, &other->node);
  service_delete_channel(&svc, other);
  // A remote user would be let back in after 2,000 ms, but a uid that was local has to wait
  // longer.
  g_now_ms = last + 4000;
  send_state(9, 0x110);
  EXPECT_TRUE(events().empty());
  // Exactly 5,000 ms after the copy noted in last. The refused packet at 4,000 ms did not start
  // the wait again; otherwise a mere 1,000 ms would have passed here.
  g_now_ms = last + 5000;
  send_state(9, 0x110);
  EXPECT_EQ(events(), Events{"joined 9"});
  EXPECT_FALSE(channel_find_online_rtc_user(ch, 9)->is_local);
}

// Two connections of this process in one channel never see each other: the other one's
// presence, mutes and stream messages, relayed back by the edge server, raise nothing.
TEST_F(UsersTest, AnotherConnectionOfThisProcessIsNeverAUser) {
  // Stream messages need a data stream manager, which the fixture does not create. Without one the
  // silence checked below would say nothing about the local uid.
  ch->join.dsm = data_stream_mgr_create(ch);
  ASSERT_NE(ch->join.dsm, nullptr);
  rtc_channel_t *other = service_create_channel(&svc);
  ASSERT_NE(other, nullptr);
  // The uid is what ties the two together: a broadcast naming 5002 is recognised because another
  // connection of the same service holds that uid.
  other->join.uid = 5002;
  PStreamMessage m;
  kosu_init_typed_obj(&PStreamMessage_struct_type, &m);
  m.cid = kCid;
  m.uid = 5002;
  m.stream_id = 1;
  m.seq = 1;
  m.payload.count = 2;
  m.payload.values = const_cast<char *>("hi");
  send_state(5002, 0x110);
  send_notice(5002, INNER_AUDIO_MUTED, true);
  feed(envelope(1, URI_PStreamMessageUnreliable, &PStreamMessage_struct_type, &m));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(channel_find_online_rtc_user(ch, 5002), nullptr);
  // A record does exist, marked local and kept out of the online lookup. It takes no video
  // subscription either.
  rtc_user_t *u = channel_find_rtc_user(ch, 5002);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->is_local);
  EXPECT_FALSE(rtc_user_is_subscribe_video(u));
  // A user on another device is heard as usual.
  send_state(kPeer, 0x110);
  // The same message is used again with just the sender changed, which shows that the sender's uid
  // kept it silent before and not its contents.
  m.uid = kPeer;
  feed(envelope(1, URI_PStreamMessageUnreliable, &PStreamMessage_struct_type, &m));
  EXPECT_EQ(events(), (Events{"joined 1234", "stream 1234 1 hi"}));
  rtc_list_del(&svc.channels, &other->node);
  service_delete_channel(&svc, other);
}

TEST_F(UsersTest, OfflineRecordIsFreedAfterFifteenMinutes) {
  send_state(kPeer, 0x110);
  send_notice(kPeer, INNER_QUIT);
  EXPECT_EQ(events(), (Events{"joined 1234", "offline 1234 0"}));
  // 899 s is one second short of the 15 minutes, so the record has to be there still, with its
  // offline timer as the one timer left.
  run_users(899000);
  EXPECT_NE(channel_find_rtc_user(ch, kPeer), nullptr);
  EXPECT_EQ(ch->join.timer_mgr->timers.count, 1u);
  // Brings the total to 930 s. Whichever of the 30-second checks at 900 s and 930 s first finds
  // the record old enough, it is gone by now, and its timer with it.
  run_users(31000);  // the offline timer runs every 30 s
  EXPECT_EQ(channel_find_rtc_user(ch, kPeer), nullptr);
  EXPECT_EQ(ch->users.rtc_users_offline.count, 0u);
  EXPECT_EQ(ch->join.timer_mgr->timers.count, 0u);
}

TEST_F(UsersTest, LeavingBroadcasts) {
  // The last number in an offline event is the reason: 0 after a quit notice and 2 when the user
  // turned into an audience member. The silence test gets 1.
  struct Case {
    const char *what;
    bool already_offline;
    bool v3;
    uint32_t kind_server_type;  // 5: quit notice; else a state with bits
    uint32_t bits;
    Events want;
    bool online_after;
  } cases[] = {
      {"quit", false, false, 5, 0, {"offline 1234 0"}, false},
      {"quit v3", false, true, 5, 0, {"offline 1234 0"}, false},
      {"quit when offline", true, false, 5, 0, {}, false},
      {"audience state v3", false, true, 0, 0x190, {"offline 1234 2"}, false},
      {"audience state v1 applies", false, false, 0, 0x190, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    send_state(kPeer, 0x110);
    ASSERT_EQ(events(), Events{"joined 1234"});
    // Brings the user offline first, to show that a second quit raises no second event.
    if (c.already_offline) {
      send_notice(kPeer, INNER_QUIT);
      ASSERT_EQ(events(), Events{"offline 1234 0"});
    }
    if (c.kind_server_type == 5)
      send_notice(kPeer, INNER_QUIT, c.v3);
    else
      send_state(kPeer, c.bits, c.v3);
    // An audience state in a v3 broadcast takes the user offline, while the same bits in the older
    // form are applied as an ordinary state and the user stays.
    EXPECT_EQ(events(), c.want);
    rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
    EXPECT_EQ(u != nullptr, c.online_after);
    if (u) {
      // Applied as a state: an audience member with audio and video muted, no mute events.
      EXPECT_EQ(u->peer_state, c.bits);
      // 0x190 contains neither mute bit, yet both mute flags are expected: they follow from being
      // in the audience.
      EXPECT_EQ(
          u->user_flags & (RTC_USER_F_AUDIENCE | RTC_USER_F_AUDIO_MUTED | RTC_USER_F_VIDEO_MUTED),
          RTC_USER_F_AUDIENCE | RTC_USER_F_AUDIO_MUTED | RTC_USER_F_VIDEO_MUTED);
    } else {
      rtc_user_t *off = channel_find_rtc_user(ch, kPeer);
      ASSERT_NE(off, nullptr);
      EXPECT_EQ(off->peer_state, 0x110u);  // the leaving state is not applied
    }
    channel_destroy_all_rtc_users(ch);
    // The clock also moves between cases, so nothing tied to the last case's time is still
    // running.
    g_now_ms += 10000;
  }
}

TEST_F(UsersTest, StateChangesRaiseOneEventPerChange) {
  send_state(kPeer, 0x110);
  EXPECT_EQ(events(), Events{"joined 1234"});
  // The steps build on each other, as each state is compared with the one before. Going from 0x111
  // to 0x113 reports only the video, since the audio was muted already, and going back to 0x110
  // reports both, audio first.
  struct Step {
    uint32_t bits;
    Events want;
  } steps[] = {
      {0x111, {"mute_audio 1234 1"}},
      {0x111, {}},
      {0x113, {"mute_video 1234 1"}},
      {0x110, {"mute_audio 1234 0", "mute_video 1234 0"}},
      {0x000, {}},  // video no longer enabled: no application event
  };
  for (const Step &s : steps) {
    send_state(kPeer, s.bits);
    EXPECT_EQ(events(), s.want) << std::hex << s.bits;
  }
  // The last step switched the video off without telling the application, so the change can be
  // seen only in the record's flag.
  rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->user_flags & RTC_USER_F_VIDEO_ENABLED);
  send_state(kPeer, 0x110);
  EXPECT_TRUE(u->user_flags & RTC_USER_F_VIDEO_ENABLED);
}

TEST_F(UsersTest, MuteNoticesRaiseOnlyOnChange) {
  send_state(kPeer, 0x110);
  // Drops the joined event, so that each step sees just its own.
  events();
  // Each notice that changes something is followed by a repeat, which has to stay silent; the last
  // one, unmuting the video, is sent once.
  struct Step {
    uint16_t notice;
    Events want;
  } steps[] = {
      {INNER_AUDIO_MUTED, {"mute_audio 1234 1"}},   {INNER_AUDIO_MUTED, {}},
      {INNER_AUDIO_UNMUTED, {"mute_audio 1234 0"}}, {INNER_AUDIO_UNMUTED, {}},
      {INNER_VIDEO_MUTED, {"mute_video 1234 1"}},   {INNER_VIDEO_MUTED, {}},
      {INNER_VIDEO_UNMUTED, {"mute_video 1234 0"}},
  };
  for (const Step &s : steps) {
    send_notice(kPeer, s.notice);
    EXPECT_EQ(events(), s.want) << s.notice;
  }
  // A notice from a user that is not online changes nothing and creates nobody.
  send_notice(kPeer + 1, INNER_AUDIO_MUTED);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(channel_find_rtc_user(ch, kPeer + 1), nullptr);
}

TEST_F(UsersTest, WhichBroadcastsBringAUserOnline) {
  PPeerState_B st = state_of(0x110);
  PCustomMsg cm;
  cm.uid = 0;
  static char text[] = "hello";
  cm.payload.count = 5;
  cm.payload.allocated = 0;
  cm.payload.values = text;
  // A v3 broadcast brings its sender online unless it is of kind 3 or 8, even when its kind is
  // unknown. The older form does not create a user, whatever it carries.
  struct Case {
    const char *what;
    std::vector<uint8_t> inner;
    bool v3;
    Events want;
  } cases[] = {
      {"state v3", envelope(0, 2, &PPeerState_B_struct_type, &st), true, {"joined 1234"}},
      {"custom v3",
       envelope(100, 0, &PCustomMsg_struct_type, &cm),
       true,
       {"joined 1234", "ctrl 1234 hello"}},
      {"kind 3 v3", envelope(3, 0, nullptr, nullptr), true, {}},
      {"kind 8 v3", envelope(8, 0, nullptr, nullptr), true, {}},
      {"unknown kind v3", envelope(42, 7, nullptr, nullptr), true, {"joined 1234"}},
      {"state v1", envelope(0, 2, &PPeerState_B_struct_type, &st), false, {}},
      {"custom v1", envelope(100, 0, &PCustomMsg_struct_type, &cm), false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    feed(outer(kPeer, c.inner, c.v3));
    EXPECT_EQ(events(), c.want);
    // The clock does not move between cases, yet kPeer can join again at once: the time of the
    // last packet lives in the record, so destroying the record also removes the late check.
    channel_destroy_all_rtc_users(ch);
  }
}

TEST_F(UsersTest, MalformedBroadcastsAreDroppedWithoutARecord) {
  PPeerState_B s = state_of(0x110);
  const std::vector<uint8_t> good = envelope(0, 2, &PPeerState_B_struct_type, &s);
  std::vector<std::vector<uint8_t>> bad;
  // Cuts the good envelope at each possible length, starting with nothing at all. Cuts that still
  // hold a whole header are tried twice, once with the old length field and once with a corrected
  // one, so that both the length check and the body parser get to refuse something.
  for (size_t n = 0; n < good.size(); n++) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    bad.push_back(cut);  // length field now wrong or missing
    if (n >= WEV_HEADER_SIZE) {
      // Only the low byte of the length is written and the high one set to zero, which is right as
      // long as the message stays under 256 bytes.
      cut[0] = static_cast<uint8_t>(n);
      cut[1] = 0;
      bad.push_back(cut);  // consistent length, truncated state
    }
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);  // one byte more than the length field says
  bad.push_back(longer);
  // Sent as v3, the form in which the intact state would have made the user join; a refusal is
  // therefore due to the damage.
  for (const auto &inner : bad) feed(outer(kPeer, inner, true));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(channel_find_rtc_user(ch, kPeer), nullptr);

  // Outer messages cut anywhere never get as far as the user layer.
  const std::vector<uint8_t> whole = outer(kPeer, good, true);
  // Starts at a full header and corrects the length each time, so the cut is found while parsing
  // the body and not by comparing lengths.
  for (size_t n = WEV_HEADER_SIZE; n < whole.size(); n++) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
    cut[0] = static_cast<uint8_t>(n);
    cut[1] = 0;
    feed(cut);
  }
  EXPECT_TRUE(events().empty());
  // The control case: the uncut message still works, and the refused ones left nothing behind that
  // makes this sender count as late.
  feed(whole);
  EXPECT_EQ(events(), Events{"joined 1234"});
}

TEST_F(UsersTest, OwnUidIsALocalRecordAndNeverJoins) {
  send_state(kLocalUid, 0x110);
  EXPECT_TRUE(events().empty());
  rtc_user_t *u = channel_find_rtc_user(ch, kLocalUid);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->is_local);
  EXPECT_EQ(channel_find_online_rtc_user(ch, kLocalUid), nullptr);
  // The bits sent were 0x110, so a zero shows they were not stored. The record has no timer
  // either, which means that silence does not take it offline the way it does a remote user.
  EXPECT_EQ(u->peer_state, 0u);  // nothing of a local record's broadcast is applied
  EXPECT_FALSE(KOSU_ID_VALID(u->timer));
}

TEST_F(UsersTest, UsersPerChannelAreCappedAndDepartedOnesMakeRoom) {
  static_assert(RTC_USER_MAX_PER_CHANNEL >= 500, "a channel of hundreds must fit");
  // Fills the channel with uids from 1000 upwards. The newcomers below start at 5000, so the limit
  // must not grow beyond 4000, or the two ranges would overlap.
  for (uint32_t i = 0; i < RTC_USER_MAX_PER_CHANNEL; i++) send_state(1000 + i, 0x110);
  EXPECT_EQ(events().size(), static_cast<size_t>(RTC_USER_MAX_PER_CHANNEL));
  // Every record online and active: the newcomer is refused, and the application hears of
  // it once, not once per packet.
  send_state(5000, 0x110);
  send_state(5000, 0x110);
  EXPECT_EQ(events(), Events{"error 11"});
  EXPECT_EQ(channel_find_rtc_user(ch, 5000), nullptr);
  // A departed user's record gives way to a newcomer.
  send_notice(1000, INNER_QUIT);
  EXPECT_EQ(events(), Events{"offline 1000 0"});
  send_state(5000, 0x110);
  EXPECT_EQ(events(), Events{"joined 5000"});
  EXPECT_EQ(channel_find_rtc_user(ch, 1000), nullptr);
  // Online and offline records share one limit, so the sum stays at the maximum when one is
  // replaced.
  EXPECT_EQ(ch->users.rtc_users.count + ch->users.rtc_users_offline.count,
            static_cast<uint32_t>(RTC_USER_MAX_PER_CHANNEL));
  // A plain departed record goes before one whose subscription the application changed; that
  // one gives way too when it is the last offline record.
  send_notice(1001, INNER_QUIT);
  send_notice(1002, INNER_QUIT);
  events();
  channel_find_rtc_user(ch, 1001)->subscribed_streams = 0;
  send_state(5001, 0x110);
  EXPECT_EQ(events(), Events{"joined 5001"});
  EXPECT_NE(channel_find_rtc_user(ch, 1001), nullptr);
  EXPECT_EQ(channel_find_rtc_user(ch, 1002), nullptr);
  // Now 1001 is the last offline record, and its changed subscription no longer protects it.
  send_state(5002, 0x110);
  EXPECT_EQ(events(), Events{"joined 5002"});
  EXPECT_EQ(channel_find_rtc_user(ch, 1001), nullptr);
  // With no offline record left, an idle online user (silent 10 s, not yet dropped) gives way
  // to an active newcomer, and the application is told it went offline.
  g_now_ms += RTC_USER_IDLE_MS;
  // Everyone except 1003 speaks again after the pause: the loop starts at 1004, uids 1000 to 1002
  // are already gone, and the next line covers their replacements. That leaves exactly one idle
  // user to give way.
  for (uint32_t i = 4; i < RTC_USER_MAX_PER_CHANNEL; i++) send_state(1000 + i, 0x110);
  for (uint32_t uid : {5000u, 5001u, 5002u}) send_state(uid, 0x110);
  events();
  send_state(5003, 0x110);
  // The application hears of the departure before the arrival, with the same reason, 1, as for a
  // user dropped for silence.
  EXPECT_EQ(events(), (Events{"offline 1003 1", "joined 5003"}));
  EXPECT_EQ(channel_find_rtc_user(ch, 1003), nullptr);
  // Full again with everyone active: the error event comes again after its quiet period.
  send_state(5004, 0x110);
  EXPECT_EQ(events(), Events{"error 11"});
  // A different uid, and still no event: the quiet period holds for the whole channel and not for
  // each refused user.
  send_state(5005, 0x110);
  EXPECT_TRUE(events().empty());
}

TEST_F(UsersTest, AccountNewsResolvesConflicts) {
  svc.use_string_uid = true;
  const kosu_ts_t t = now();
  // Covers each kind of clash: an online and an offline record with the same name under other
  // uids, another name on the wanted uid, an unrelated user, and an offline record without a name.
  struct Rec {
    const char *name;
    uint32_t uid;
    bool online;
  } recs[] = {{"alice", 10, true},
              {"bob", 11, true},
              {"carol", 12, true},
              {nullptr, 13, false},
              {"alice", 14, false}};
  for (const Rec &r : recs) {
    rtc_user_t *u = rtc_user_create(ch, r.name, r.uid);
    ASSERT_NE(u, nullptr);
    if (r.online) {
      channel_online_rtc_user(ch, u, &t);
    } else {
      // A new record is on neither list, so the ones meant to be offline are linked in by hand.
      rtc_list_add_tail(&ch->users.rtc_users_offline, &u->node);
    }
  }
  events();
  // "alice" is now uid 11: the old alice (10) and the other account on 11 (bob) go.
  channel_on_user_info_got(ch, "alice", 11, false);
  EXPECT_EQ(events(), (Events{"offline 10 0", "offline 11 0"}));
  EXPECT_EQ(channel_find_rtc_user(ch, 10), nullptr);
  EXPECT_EQ(channel_find_rtc_user(ch, 11), nullptr);
  EXPECT_EQ(channel_find_rtc_user(ch, 14), nullptr);  // offline alice on another uid
  EXPECT_NE(channel_find_online_rtc_user(ch, 12), nullptr);
  // An offline record without account on the uid takes it over.
  channel_on_user_info_got(ch, "dave", 13, false);
  ASSERT_NE(channel_find_rtc_user(ch, 13), nullptr);
  EXPECT_STREQ(channel_find_rtc_user(ch, 13)->uname, "dave");
}

TEST_F(UsersTest, StringUidBroadcastsWaitForTheAccount) {
  svc.use_string_uid = true;  // no account manager: no account is known
  send_state(kPeer, 0x110);
  // The state and the notice are both dropped, and no record is made for them. A record without
  // its account could not be named to the application.
  send_notice(kPeer, INNER_AUDIO_MUTED, true);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(channel_find_rtc_user(ch, kPeer), nullptr);
  EXPECT_FALSE(channel_is_string_uid_synced(ch, kPeer));
  // With numeric uids there is no account to wait for, so the same user counts as synced straight
  // away.
  svc.use_string_uid = false;
  EXPECT_TRUE(channel_is_string_uid_synced(ch, kPeer));
}

TEST_F(UsersTest, StringUidUserComesOnlineWithItsAccount) {
  svc.use_string_uid = true;
  ch->join.ua_mgr = user_account_mgr_create(ch);
  ASSERT_NE(ch->join.ua_mgr, nullptr);
  // This state arrives too early and is dropped, so it cannot be what brings the user online
  // below.
  send_state(kPeer, 0x110);
  EXPECT_TRUE(events().empty());
  ASSERT_GT(user_account_mgr_add_user(ch->join.ua_mgr, "bob", kPeer), 0);
  // The account is added to the manager first and the news given afterwards. The user comes online
  // through the news itself, without another broadcast from it.
  channel_on_user_info_got(ch, "bob", kPeer, false);
  EXPECT_EQ(events(), Events{"joined 1234"});
  rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->uname, "bob");
  send_state(kPeer, 0x111);
  EXPECT_EQ(events(), Events{"mute_audio 1234 1"});
}

TEST_F(UsersTest, StateIsBroadcastFastAfterLoginThenEveryThreeSeconds) {
  // Puts the channel into the state of waiting for a login reply, so that the reply fed below
  // really completes a login.
  ch->join.state = cst_w_dek_login_res;
  ch->join.first_join = 1;
  // Muted before the login, so the broadcasts have to carry 0x111: the usual 0x110 with the audio
  // mute bit added.
  ch->media.local_mute = RTC_CHANNEL_F_LOCAL_AUDIO_MUTED;
  PLoginEncryptionDekRes_v4 res;
  kosu_init_typed_obj(&PLoginEncryptionDekRes_v4_struct_type, &res);
  res.res_code = 0;
  res.cid = kCid;
  res.uid = kLocalUid;
  feed(envelope(1, URI_PLoginEncryptionDekRes_v4, &PLoginEncryptionDekRes_v4_struct_type, &res));
  kosu_fini_typed_obj(&PLoginEncryptionDekRes_v4_struct_type, &res);
  ASSERT_EQ(ch->join.state, cst_joined);
  const kosu_ts_t login = now();
  ASSERT_EQ(sent_with(URI_PBroadcastPacket3).size(), 1u);  // at once
  std::vector<kosu_ts_t> times;
  // 600 steps of 20 ms, or 12 seconds: the 3 fast seconds and three slow periods after them.
  for (int i = 0; i < 600; i++) {
    g_now_ms += 20;
    // Counting before and after each tick gives the time of each broadcast to the step. The one
    // sent at login came before this loop and is not in times.
    const size_t before = sent_with(URI_PBroadcastPacket3).size();
    channel_on_timer(ch, now());
    if (sent_with(URI_PBroadcastPacket3).size() > before) times.push_back(now() - login);
  }
  ASSERT_FALSE(times.empty());
  // In the fast phase a gap may be up to 200 ms, since the exact spacing is not fixed here.
  // Afterwards it has to be 3,000 ms exactly. The extra 20 ms leave room for the fast broadcast
  // that falls due on the border.
  for (size_t i = 1; i < times.size(); i++) {
    const kosu_ts_t gap = times[i] - times[i - 1];
    if (times[i] <= 3000 + 20)  // the fast one due at 3000 ms still goes out
      EXPECT_LE(gap, 200u) << times[i];
    else
      EXPECT_EQ(gap, 3000u) << times[i];
  }
  // With gaps of 200 ms there are 15 fast broadcasts, from 200 to 3,000 ms, and 3 slow ones at
  // 6,000, 9,000 and 12,000 ms, 18 in all. The bounds allow for a somewhat different fast spacing.
  EXPECT_GE(times.size(), 15u);
  EXPECT_LE(times.size(), 22u);
  for (const Sent &s : sent_with(URI_PBroadcastPacket3)) {
    std::vector<uint8_t> inner = inner_of(s);
    ASSERT_EQ(inner_kind(inner), BROADCAST_KIND(0, 2));
    PPeerState_B st;
    ASSERT_TRUE(parse_body(inner, &PPeerState_B_struct_type, &st));
    EXPECT_EQ(st.state, 0x111u);
  }
  EXPECT_EQ(sent_with(URI_PBroadcastPacket).size(), 0u);  // no codec notice without opus
}

TEST_F(UsersTest, OpusChannelAddsTheCodecNoticeToTheSlowStateBroadcast) {
  ch->opt.audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_OPUS;
  // Makes the slow state broadcast due at once, so a single tick is enough to see it.
  ch->due.next_broadcast_self_state_at = now();
  // Puts the other periodic broadcast off for good. Otherwise it could go out in the same tick and
  // upset the count of one below.
  ch->due.next_broadcast_touch_peer_at = ~0ull;
  run_channel(20);
  auto v1 = sent_with(URI_PBroadcastPacket);
  ASSERT_EQ(v1.size(), 1u);
  std::vector<uint8_t> inner = inner_of(v1[0]);
  EXPECT_EQ(inner_kind(inner), BROADCAST_KIND(10, 0));
  PUnsupportedAudioCodec m;
  ASSERT_TRUE(parse_body(inner, &PUnsupportedAudioCodec_struct_type, &m));
  EXPECT_EQ(bytes_of(m.codecs), std::vector<uint8_t>{120});
  kosu_fini_typed_obj(&PUnsupportedAudioCodec_struct_type, &m);
}

TEST_F(UsersTest, QuitNoticeGoesBeforeTheQuit) {
  channel_quit_dek(ch);
  // The list keeps the order of sending. The notice to the other users has to be first, while the
  // channel is still joined; after the quit it is back in cst_init.
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].uri, URI_PBroadcastPacket);
  EXPECT_EQ(inner_kind(inner_of(g_sent[0])), BROADCAST_KIND(5, 0));
  EXPECT_EQ(g_sent[1].uri, URI_PQuitDek);
  EXPECT_EQ(ch->join.state, cst_init);
}

TEST_F(UsersTest, UsageReportCarriesResolutionAndOnlineUsers) {
  ch->bcast.video_width = 640;
  ch->bcast.video_height = 360;
  // Two users join and one leaves again, so the report has to list the one still online and leave
  // out the offline record.
  send_state(kPeer, 0x110);
  send_state(kPeer + 1, 0x110);
  send_notice(kPeer + 1, INNER_QUIT);
  const kosu_ts_t t = now();
  channel_report_billing(ch, &t);
  EXPECT_EQ(ch->due.should_report_next_billing_at, t + 10000);
  auto r = sent_with(URI_PUserReport);
  ASSERT_EQ(r.size(), 1u);
  PUserReport rep;
  ASSERT_TRUE(parse_body(r[0].wire, &PUserReport_struct_type, &rep));
  // The report is an envelope inside an envelope: the outer message carries the billing message as
  // plain bytes, which are copied out and then parsed on their own.
  std::vector<uint8_t> inner = bytes_of(rep.data);
  kosu_fini_typed_obj(&PUserReport_struct_type, &rep);
  EXPECT_EQ(inner_kind(inner), BROADCAST_KIND(1, 125));
  PVideoBilling_v3 b;
  ASSERT_TRUE(parse_body(inner, &PVideoBilling_v3_struct_type, &b));
  EXPECT_EQ(b.width, 640);
  EXPECT_EQ(b.height, 360);
  EXPECT_EQ(b.profile, 0xFFFFFFFFu);
  ASSERT_EQ(b.peer_states.count, 1u);
  EXPECT_EQ(static_cast<PPeerState_v2 *>(b.peer_states.values)[0].uid, kPeer);
  kosu_fini_typed_obj(&PVideoBilling_v3_struct_type, &b);
}

// The frame rate of a user's high stream as the last 6-second snapshot counted its frames.
TEST_F(UsersTest, UsageReportCarriesTheHighStreamsFrameRate) {
  // Frames are counted over 6 seconds, so 90 frames on the high stream give 90 / 6 = 15. The low
  // stream does not count: 60 frames there and no high stream still give 0.
  const struct {
    uint32_t uid;
    int high_frames, low_frames;  // frames handed over in the period, -1: no such stream
    uint16_t want;
  } users[] = {
      {kPeer, 90, 30, 15}, {kPeer + 1, -1, 60, 0}, {kPeer + 2, -1, -1, 0}, {kPeer + 3, 0, -1, 0}};
  for (const auto &u : users) {
    send_state(u.uid, 0x110);
    rtc_user_t *user = channel_find_rtc_user(ch, u.uid);
    ASSERT_NE(user, nullptr);
    const int frames[2] = {u.high_frames, u.low_frames};
    // Stream 0 is the high one and 1 the low one, in the order of the frames array. A negative
    // count skips the stream altogether, so it does not exist, unlike a stream that exists with 0
    // frames.
    for (uint8_t id = 0; id < 2; id++) {
      if (frames[id] < 0) continue;
      user_video_stream *s = rtc_user_video_stream(ch, user, id, 1);
      ASSERT_NE(s, nullptr);
      video_frame f;
      memset(&f, 0, sizeof(f));
      for (int i = 0; i < frames[id]; i++) {
        video_stream_frame_stat(s, &f, 1000, now());
        s->stat.n_xfer_bytes += 1000;
      }
    }
  }
  kosu_ts_t t = now();
  // Has to run before the billing report, which takes the frame rate from this snapshot and not
  // from the running counters.
  pelmo_report_counters_per_6s(ch, &t);
  channel_report_billing(ch, &t);
  auto r = sent_with(URI_PUserReport);
  ASSERT_EQ(r.size(), 1u);
  PUserReport rep;
  ASSERT_TRUE(parse_body(r[0].wire, &PUserReport_struct_type, &rep));
  std::vector<uint8_t> inner = bytes_of(rep.data);
  kosu_fini_typed_obj(&PUserReport_struct_type, &rep);
  PVideoBilling_v3 b;
  ASSERT_TRUE(parse_body(inner, &PVideoBilling_v3_struct_type, &b));
  ASSERT_EQ(b.peer_states.count, 4u);
  const auto *p = static_cast<const PPeerState_v2 *>(b.peer_states.values);
  // Users appear in the order in which they joined, so the report can be compared with the table
  // by position.
  for (uint16_t i = 0; i < 4; i++) {
    EXPECT_EQ(p[i].uid, users[i].uid);
    EXPECT_EQ(p[i].frameRate, users[i].want) << users[i].uid;
  }
  kosu_fini_typed_obj(&PVideoBilling_v3_struct_type, &b);
}

// A user's own subscription where the channel has a record of it, else the channel's default,
// and asking makes no record.
TEST_F(UsersTest, PeerSubscriptionOfAnUnknownUidIsTheChannelDefault) {
  send_state(kPeer, 0x110);
  channel_find_rtc_user(ch, kPeer)->subscribed_streams = 0x2;
  // The last row is the one with a record: it gives its own 0x2 although the channel's default is
  // 6. A default of 0 is passed on as it is, not taken as missing.
  const struct {
    uint32_t channel_default, uid, want;
  } cases[] = {{7, 424242, 7}, {6, 424242, 6}, {0, 424243, 0}, {6, kPeer, 0x2}};
  for (const auto &c : cases) {
    ch->media.subscribed_streams = c.channel_default;
    EXPECT_EQ(channel_get_peer_sub_status(ch, c.uid), c.want) << c.uid << " " << c.channel_default;
  }
  EXPECT_EQ(channel_find_rtc_user(ch, 424242), nullptr);
  EXPECT_EQ(channel_find_rtc_user(ch, 424243), nullptr);
}

TEST_F(UsersTest, UsageReportOfALargeChannelGoesOutInAsManyReportsAsItNeeds) {
  for (uint32_t i = 0; i < 150; i++) send_state(2000 + i, 0x110);
  const kosu_ts_t t = now();
  channel_report_billing(ch, &t);
  std::vector<uint32_t> uids;
  auto r = sent_with(URI_PUserReport);
  // One report cannot hold all 150 users. The lower bound fails if the rest were cut off instead
  // of being sent in further reports.
  ASSERT_GE(r.size(), 3u);
  for (const Sent &s : r) {
    EXPECT_LE(s.wire.size(), static_cast<size_t>(USER_REPORT_BUF_SIZE));
    PUserReport rep;
    ASSERT_TRUE(parse_body(s.wire, &PUserReport_struct_type, &rep));
    std::vector<uint8_t> inner = bytes_of(rep.data);
    kosu_fini_typed_obj(&PUserReport_struct_type, &rep);
    PVideoBilling_v3 b;
    ASSERT_TRUE(parse_body(inner, &PVideoBilling_v3_struct_type, &b));
    // A split that falls exactly on the last user must not leave an empty report behind.
    EXPECT_GT(b.peer_states.count, 0u);
    for (uint16_t i = 0; i < b.peer_states.count; i++)
      uids.push_back(static_cast<PPeerState_v2 *>(b.peer_states.values)[i].uid);
    kosu_fini_typed_obj(&PVideoBilling_v3_struct_type, &b);
  }
  // Put together, the reports hold each user once and in order, so none was lost or repeated where
  // one report ends and the next begins.
  ASSERT_EQ(uids.size(), 150u);
  for (uint32_t i = 0; i < 150; i++) EXPECT_EQ(uids[i], 2000 + i);
}

TEST_F(UsersTest, SubscriptionReportListsAtMostFiftyUsersOnlineFirst) {
  for (uint32_t i = 0; i < 30; i++) send_state(2000 + i, 0x110);
  for (uint32_t i = 0; i < 30; i++) send_state(3000 + i, 0x110);
  // The users who leave are the ones who joined first, so a list in order of joining would begin
  // with them and fail the check for online users first.
  for (uint32_t i = 0; i < 30; i++) send_notice(2000 + i, INNER_QUIT);  // 30 offline, then
  events();
  ch->dek.sync_version = 9;
  channel_sync_user_subscripted_streams(ch, channel_find_rtc_user(ch, 3000));
  // Without a user the report carries the channel's own settings and leaves out the list of peers
  // entirely, as the second pass of the loop below checks.
  channel_sync_user_subscripted_streams(ch, nullptr);
  auto s = sent_with(URI_PSynchronizeStatus);
  ASSERT_EQ(s.size(), 2u);
  for (int i = 0; i < 2; i++) {
    PSynchronizeStatus m;
    ASSERT_TRUE(parse_body(s[i].wire, &PSynchronizeStatus_struct_type, &m));
    EXPECT_EQ(m.version, 9u);
    EXPECT_EQ(s[i].stream_type, 5);
    ASSERT_GT(m.status.count, 0);
    const char *text = static_cast<const char *>(m.status.values);
    // The terminating zero is part of the counted bytes, which is what lets the text go straight
    // to cJSON_Parse.
    EXPECT_EQ(text[m.status.count - 1], '\0');
    cJSON *j = cJSON_Parse(text);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(j, "streamType")->valueint, 7);
    EXPECT_EQ(cJSON_GetObjectItem(j, "clientRole")->valueint, CLIENT_ROLE_BROADCASTER);
    cJSON *peers = cJSON_GetObjectItem(j, "peers");
    if (i == 0) {
      ASSERT_NE(peers, nullptr);
      // 60 users are known but 50 fit: the 30 online ones, 3000 to 3029, take places 0 to 29, and
      // the offline ones start with 2000 at place 30, so the last 10 of them are left out.
      ASSERT_EQ(cJSON_GetArraySize(peers), 50);
      EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(peers, 0), 0)->valueint, 3000);
      EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(peers, 30), 0)->valueint, 2000);
      EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(peers, 0), 1)->valueint, 7);
    } else {
      EXPECT_EQ(peers, nullptr);
    }
    cJSON_Delete(j);
    kosu_fini_typed_obj(&PSynchronizeStatus_struct_type, &m);
  }
}

TEST_F(UsersTest, MediaControlMessages) {
  EXPECT_EQ(channel_send_peer_media_ctrl_msg(ch, kPeer, "abc", 3), 0);
  EXPECT_EQ(channel_broadcast_media_ctrl_msg(ch, "xyz", 3), 0);
  // A payload as large as the whole buffer leaves no room for the headers around it. The call has
  // to fail without sending, which is why just one broadcast is counted further down.
  std::vector<uint8_t> huge(BROADCAST_BUF_SIZE, 'x');
  EXPECT_EQ(channel_broadcast_media_ctrl_msg(ch, huge.data(), huge.size()), -1);
  auto fb = sent_with(URI_PVideoRtcpFeedback);
  ASSERT_EQ(fb.size(), 1u);
  PVideoRtcpFeedback f;
  ASSERT_TRUE(parse_body(fb[0].wire, &PVideoRtcpFeedback_struct_type, &f));
  EXPECT_EQ(f.peer_uid, kPeer);
  EXPECT_EQ(f.uri, 200);
  EXPECT_EQ(bytes_of(f.payload), (std::vector<uint8_t>{'a', 'b', 'c'}));
  kosu_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &f);
  auto b = sent_with(URI_PBroadcastPacket3);
  ASSERT_EQ(b.size(), 1u);
  std::vector<uint8_t> inner = inner_of(b[0]);
  EXPECT_EQ(inner_kind(inner), BROADCAST_KIND(100, 0));
  PCustomMsg m;
  ASSERT_TRUE(parse_body(inner, &PCustomMsg_struct_type, &m));
  // The inner message leaves its uid at 0. The receiver learns the sender from the outer
  // broadcast, whose uid inner_of has already checked.
  EXPECT_EQ(m.uid, 0u);
  EXPECT_EQ(bytes_of(m.payload), (std::vector<uint8_t>{'x', 'y', 'z'}));
  kosu_fini_typed_obj(&PCustomMsg_struct_type, &m);
  // Each PBroadcastPacket3 takes the next sequence number.
  const uint16_t seq = ch->bcast.broadcast_seq;
  channel_broadcast_self_state(ch);
  // The cast makes the comparison wrap as the counter does, so 65535 is followed by 0.
  EXPECT_EQ(ch->bcast.broadcast_seq, static_cast<uint16_t>(seq + 1));
}

TEST_F(UsersTest, StreamMessagesComeFromTheSendersRecord) {
  ch->join.dsm = data_stream_mgr_create(ch);
  ASSERT_NE(ch->join.dsm, nullptr);
  // The number is 1 each time. This stream id has none of the ordering flags, and the repeated
  // number does not keep the later messages from being delivered.
  auto message = [&](uint32_t uid, const char *text) {
    PStreamMessage m;
    kosu_init_typed_obj(&PStreamMessage_struct_type, &m);
    m.cid = kCid;
    m.uid = uid;
    m.stream_id = 1;
    m.seq = 1;
    m.payload.count = static_cast<uint16_t>(strlen(text));
    m.payload.values = const_cast<char *>(text);
    feed(envelope(1, URI_PStreamMessageUnreliable, &PStreamMessage_struct_type, &m));
  };
  message(kPeer, "hi");
  // The sender's own uid comes back from the edge server and must not show up as a user or as a
  // message.
  message(kLocalUid, "echo");  // this device's own copy
  EXPECT_EQ(events(), (Events{"joined 1234", "stream 1234 1 hi"}));
  rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->last_active_at, now());
  // Messages keep the user online past the silence limit.
  for (int i = 0; i < 30; i++) {
    run_users(1000);
    message(kPeer, "x");
  }
  Events ev = events();
  // Exactly one event per message, so there was no offline event and no new join among them
  // either.
  EXPECT_EQ(ev.size(), 30u);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "offline 1234 1"), 0);
  ASSERT_EQ(ev.back(), "stream 1234 1 x");
}

// Without an on_stream_message callback a stream message leaves no trace: no user record,
// no event, no activity mark, no receive record (a later message of an ordered stream is
// then its first, delivered whatever its number).
TEST_F(UsersTest, StreamMessagesWithoutACallbackLeaveNoTrace) {
  ch->join.dsm = data_stream_mgr_create(ch);
  ASSERT_NE(ch->join.dsm, nullptr);
  auto message = [&](uint32_t uid, uint16_t sid, uint32_t seq, const char *text) {
    PStreamMessage m;
    kosu_init_typed_obj(&PStreamMessage_struct_type, &m);
    m.cid = kCid;
    m.uid = uid;
    m.stream_id = sid;
    m.seq = seq;
    m.payload.count = static_cast<uint16_t>(strlen(text));
    m.payload.values = const_cast<char *>(text);
    feed(envelope(1, URI_PStreamMessage, &PStreamMessage_struct_type, &m));
  };
  // Removed for the first half of the test and put back later, with the same channel and user
  // throughout.
  svc.handler.on_stream_message = nullptr;
  message(kPeer, 1, 1, "unseen");
  EXPECT_EQ(channel_find_rtc_user(ch, kPeer), nullptr);
  EXPECT_TRUE(events().empty());
  send_state(kPeer, 0x110);
  rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(events(), Events{"joined 1234"});
  // Moves the clock past the user's last activity. If the message below did touch the activity
  // time, the value would change and the comparison would notice.
  run_users(1000);
  const kosu_ts_t active = u->last_active_at;
  // 0xC001 is 49153: stream 1 with the two top bits set, the ordered and reliable kind for which
  // gaps matter.
  message(kPeer, 0xC001, 5, "five");
  EXPECT_EQ(u->last_active_at, active);
  run_users(500);
  EXPECT_TRUE(sent_with(URI_PStreamMessageNak).empty()) << "no request for the missing ones";
  svc.handler.on_stream_message = on_stream;
  // If number 5 had been remembered, 7 would have to wait for 6. With no memory of the stream, 7
  // is simply its first message and is delivered at once.
  message(kPeer, 0xC001, 7, "seven");
  EXPECT_EQ(events(), (Events{"stream 1234 49153 seven"}));
  EXPECT_EQ(u->last_active_at, now());
}

TEST_F(UsersTest, PongGivesSpeakerDelaysAndResyncsSubscriptions) {
  send_state(kPeer, 0x110);
  send_state(kPeer + 1, 0x110);
  // One known user and one the channel has no record of; the delay of the second is ignored.
  i32_i16_pair_t speakers[] = {{kPeer, 42}, {999999, 7}};
  PPong1_v7 pong;
  kosu_init_typed_obj(&PPong1_v7_struct_type, &pong);
  pong.cid = kCid;
  pong.uid = kLocalUid;
  pong.ts = now();
  pong.version = 4;
  // The server's version, 4, differs from the channel's 2. The channel then moves to one past the
  // server's, 4 + 1 = 5, and sends its subscriptions again under that number.
  ch->dek.sync_version = 2;
  pong.speakers.count = 2;
  pong.speakers.values = speakers;
  feed(envelope(1, URI_PPong1_v7, &PPong1_v7_struct_type, &pong));
  EXPECT_EQ(channel_find_rtc_user(ch, kPeer)->dek_delay, 42);
  EXPECT_EQ(channel_find_rtc_user(ch, kPeer + 1)->dek_delay, 0);
  EXPECT_EQ(channel_find_rtc_user(ch, 999999), nullptr);  // a speaker makes no record
  EXPECT_EQ(ch->dek.sync_version, 5u);
  auto s = sent_with(URI_PSynchronizeStatus);
  ASSERT_EQ(s.size(), 1u);
  PSynchronizeStatus m;
  ASSERT_TRUE(parse_body(s[0].wire, &PSynchronizeStatus_struct_type, &m));
  EXPECT_EQ(m.version, 5u);
  cJSON *j = cJSON_Parse(static_cast<const char *>(m.status.values));
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j, "peers")), 2);
  cJSON_Delete(j);
  kosu_fini_typed_obj(&PSynchronizeStatus_struct_type, &m);
  // The same version again: nothing to send.
  pong.version = 5;
  feed(envelope(1, URI_PPong1_v7, &PPong1_v7_struct_type, &pong));
  EXPECT_EQ(sent_with(URI_PSynchronizeStatus).size(), 1u);
}

// Senders are looked up by index, not by a walk: across joins, quits, rejoins and records
// giving way, every lookup agrees with a walk of the lists, and each rejoined sender's
// ordered stream starts afresh (its old stream record went with it).
TEST_F(UsersTest, SenderLookupsFollowJoinsLeavesAndRejoinsOfManyUsers) {
  ch->join.dsm = data_stream_mgr_create(ch);
  ASSERT_NE(ch->join.dsm, nullptr);
  // 300 users stay below the channel's limit of at least 500, so no record is pushed out to make
  // room during the test.
  constexpr uint32_t kFirst = 2000, kMany = 300;
  constexpr uint16_t kOrdered = DATA_STREAM_F_RELIABLE | DATA_STREAM_F_ORDERED | 1;
  auto message = [&](uint32_t uid, uint32_t seq) {
    PStreamMessage m;
    kosu_init_typed_obj(&PStreamMessage_struct_type, &m);
    m.cid = kCid;
    m.uid = uid;
    m.stream_id = kOrdered;
    m.seq = seq;
    char text[] = "m";
    m.payload.count = 1;
    m.payload.values = text;
    feed(envelope(1, URI_PStreamMessage, &PStreamMessage_struct_type, &m));
  };
  // The slow reference: it goes through the list entry by entry and does not touch the index that
  // the real lookups use.
  auto walk = [](rtc_list_t *l, uint32_t uid) -> rtc_user_t * {
    rtc_user_t *u;
    list_for_each_entry(u, &l->head, node) {
      if (u->uid == uid) return u;
    }
    return nullptr;
  };
  auto agree = [&](const char *phase) {
    SCOPED_TRACE(phase);
    // The range reaches 5 uids past either end, so lookups that should find nothing are compared
    // as well.
    for (uint32_t uid = kFirst - 5; uid < kFirst + kMany + 5; uid++) {
      rtc_user_t *on = walk(&ch->users.rtc_users, uid);
      rtc_user_t *any = on ? on : walk(&ch->users.rtc_users_offline, uid);
      ASSERT_EQ(channel_find_online_rtc_user(ch, uid), on) << uid;
      ASSERT_EQ(channel_find_rtc_user(ch, uid), any) << uid;
    }
  };
  auto count = [](const Events &ev, const std::string &e) {
    return std::count(ev.begin(), ev.end(), e);
  };
  agree("empty");
  // The first message brings its sender online, and being the first of an ordered stream, it is
  // delivered even though its number is 7.
  for (uint32_t i = 0; i < kMany; i++) message(kFirst + i, 7);
  Events ev = events();
  EXPECT_EQ(count(ev, "stream " + std::to_string(kFirst + kMany - 1) + " " +
                          std::to_string(kOrdered) + " m"),
            1);
  EXPECT_EQ(ch->users.rtc_users.count, kMany);
  agree("joined");
  // Every third user quits; the rest go on with their streams.
  for (uint32_t i = 0; i < kMany; i += 3) send_notice(kFirst + i, INNER_QUIT);
  agree("some quit");
  // Just enough time for the users who quit not to count as late any more.
  g_now_ms += RTC_USER_LATE_GAP_MS;
  // Those who stayed go on from 7 to 8. Those who quit start again at 1, which would be an old
  // number, and dropped, if their earlier stream record had survived.
  for (uint32_t i = 0; i < kMany; i++) message(kFirst + i, i % 3 ? 8 : 1);
  ev = events();
  for (uint32_t i = 0; i < kMany; i++) {
    const std::string uid = std::to_string(kFirst + i);
    EXPECT_EQ(count(ev, "stream " + uid + " " + std::to_string(kOrdered) + " m"), 1) << uid;
    // Only the users who quit join again; the others must not have been taken for new ones.
    EXPECT_EQ(count(ev, "joined " + uid), i % 3 ? 0 : 1) << uid;
  }
  EXPECT_EQ(ch->users.rtc_users.count, kMany);
  EXPECT_EQ(ch->users.rtc_users_offline.count, 0u);
  agree("rejoined");
  // Records freed outright, and a user made again from nothing.
  channel_destroy_all_rtc_users(ch);
  agree("destroyed");
  message(kFirst + 1, 9);
  EXPECT_EQ(channel_find_online_rtc_user(ch, kFirst + 1)->uid, kFirst + 1);
  agree("one back");
}

// The uid index lives beside the record: each record made, or taken back from the parked
// ones, gets a fresh index of its own, and a parked record holds none.
TEST_F(UsersTest, EveryChannelRecordHasItsOwnUidIndexAndAParkedOneNone) {
  // Fails to compile if the index is put back inside the record, since the record could then not
  // be the smaller of the two.
  static_assert(sizeof(rtc_channel_t) < sizeof(rtc_uid_index_t), "the index is not inline");
  ASSERT_NE(ch->users.users_by_uid, nullptr);
  send_state(kPeer, 0x110);
  ASSERT_NE(channel_find_online_rtc_user(ch, kPeer), nullptr);
  // The index is filled in on use: it is marked as built here after a user joined and was looked
  // up, while a new record starts with both of its indexes unbuilt.
  EXPECT_TRUE(ch->users.users_by_uid[0].built);
  rtc_channel_t *other = service_create_channel(&svc);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->users.users_by_uid, nullptr);
  EXPECT_NE(other->users.users_by_uid, ch->users.users_by_uid);
  rtc_list_del(&svc.channels, &other->node);
  service_delete_channel(&svc, other);
  // Reading the deleted channel is allowed because its memory is kept for reuse, as the check for
  // the same pointer below confirms. Only its index has been given up.
  EXPECT_EQ(other->users.users_by_uid, nullptr);  // parked, not freed
  rtc_channel_t *again = service_create_channel(&svc);
  ASSERT_EQ(again, other);
  ASSERT_NE(again->users.users_by_uid, nullptr);
  EXPECT_FALSE(again->users.users_by_uid[0].built);
  EXPECT_FALSE(again->users.users_by_uid[1].built);
  // kPeer is online in ch, so finding nobody here shows that the reused record does not look into
  // another channel's index.
  EXPECT_EQ(channel_find_rtc_user(again, kPeer), nullptr);
  rtc_list_del(&svc.channels, &again->node);
  service_delete_channel(&svc, again);
}

}  // namespace
