// Event reports built from a channel's report head, read back with protobuf-c's own unpacker:
// the envelope id, the common head and each event's fields, and what never goes into a report.
// The builders meet no channel and no service: a head record, a recording sender and the time.
// The last tests read a stand-in channel into the head through core's adapter.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "compiled/hempi_report_items.pb-c.h"
#include "compiled/mivo.pb-c.h"
#include "compiled/payload.pb-c.h"
#include "pelmo_report.h"
#include "pelmo_service.h"
#include "rtc_channel.h"
#include "rtc_pelmo_report.h"
#include "rtc_service.h"

namespace {

// One captured report. The payload is copied out during the send call, so a test does not depend
// on how long the report itself lives.
struct Sent {
  uint32_t cid;
  std::vector<uint8_t> payload;
};

std::vector<Sent> g_sent;

// Stands in for the transport. The capture is a global because the ops are plain functions and the
// context pointer given to them is null.
ssize_t rec_send(void *, const struct pelmo_report *r) {
  g_sent.push_back({r->header.cid, std::vector<uint8_t>(r->data, r->data + r->data_len)});
  return 1;
}
uint32_t rec_zero(void *) { return 0; }
size_t rec_limit(void *) { return 1352; }

// The 123 ms at the end make the units visible: a field in milliseconds keeps them, one in seconds
// is 1766000000.
constexpr kosu_ts_t kWallMs = 1766000000123;

// Gives each test a fresh sender and a filled head. The usual path is one builder call, Take() for
// the message bytes, Unpack() for the fields and Free() for the result.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture outlives a single test, so reports left by an earlier one must go before Take()
    // counts them.
    g_sent.clear();
    pelmo_service_ops_t ops = {rec_send, rec_zero, rec_limit, nullptr};
    sender_ = pelmo_service_create(&ops);
    ch_.sender = sender_;
    ch_.wall_ms = kWallMs;
    // Set by hand to agree with now_: 3500 minus a join at 1000 is 2500. The adapter tests below
    // have this computed from such a join time.
    ch_.elapse = 2500;
    ch_.sid = "fedcba9876543210fedcba9876543210";
    ch_.cname = "room";
    ch_.local_ip = "10.0.0.2";
    ch_.cid = 77;
    ch_.uid = 1001;
    ch_.app_id = "app-id";
    ch_.install_id = "0123456789abcdef0123456789abcdef";
    ch_.device_id = "dev";
    ch_.sdk_version = "1.2.3";
    ch_.git_commit = "abcdef";
    ch_.area = 1;
  }
  void TearDown() override { pelmo_service_destroy(sender_); }
  // The one report sent since the last call: its envelope id and message bytes.
  int32_t Take(std::vector<uint8_t> *msg) {
    // Exactly one report is required. Otherwise the result is -1, which stops the caller at its
    // ASSERT on the id before it reads the bytes.
    EXPECT_EQ(g_sent.size(), 1u);
    if (g_sent.size() != 1) return -1;
    // Copied, because the capture is cleared on the next line.
    const Sent s = g_sent.back();
    g_sent.clear();
    Io__Zeltu__Pb__Message *env =
        io__zeltu__pb__message__unpack(nullptr, s.payload.size(), s.payload.data());
    EXPECT_NE(env, nullptr);
    if (!env) return -1;
    EXPECT_TRUE(env->has_id && env->has_msg);
    // The inner bytes are copied out here since freeing the envelope below releases them.
    msg->assign(env->msg.data, env->msg.data + env->msg.len);
    const int32_t id = env->id;
    io__zeltu__pb__message__free_unpacked(env, nullptr);
    return id;
  }
  template <typename M>
  M *Unpack(const ProtobufCMessageDescriptor *d, const std::vector<uint8_t> &b) {
    // The cast works because a generated protobuf-c struct begins with the common message base. M
    // and the descriptor must name the same message; nothing checks that they do. The caller owns
    // the result and passes it to Free().
    auto *m = reinterpret_cast<M *>(protobuf_c_message_unpack(d, nullptr, b.size(), b.data()));
    EXPECT_NE(m, nullptr);
    return m;
  }
  static void Free(void *m) {
    // Accepts null, which protobuf-c's unpacker returns for bytes it cannot parse.
    if (m) protobuf_c_message_free_unpacked(static_cast<ProtobufCMessage *>(m), nullptr);
  }

  pelmo_service_t *sender_ = nullptr;
  pelmo_channel_info_t ch_ = {};
  const kosu_ts_t now_ = 3500;
};

TEST_F(EventTest, QuitCarriesTheHeadAndTheResolutionTime) {
  pelmo_event_quit(&ch_, now_);
  std::vector<uint8_t> b;
  ASSERT_EQ(Take(&b), PELMO_ID_QUIT);
  auto *q = Unpack<Io__Zeltu__Pb__Hempi__Quit>(&io__zeltu__pb__hempi__quit__descriptor, b);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->sid, "fedcba9876543210fedcba9876543210");
  EXPECT_STREQ(q->cname, "room");
  EXPECT_EQ(q->cid, 77);
  EXPECT_EQ(q->uid, 1001);
  // Taken from the head as it stands, not worked out again from the time argument.
  EXPECT_EQ(q->elapse, 2500);
  EXPECT_EQ(q->lts, static_cast<int64_t>(kWallMs));  // wall-clock ms
  EXPECT_STREQ(q->ip, "10.0.0.2");
  EXPECT_FALSE(q->success);
  EXPECT_EQ(q->dnsparsedtime, 2000);
  Free(q);
}

TEST_F(EventTest, SessionDescribesTheSdkAndTheJoin) {
  pelmo_event_session(&ch_, now_);
  std::vector<uint8_t> b;
  ASSERT_EQ(Take(&b), PELMO_ID_SESSION);
  auto *s = Unpack<Io__Zeltu__Pb__Hempi__Session>(&io__zeltu__pb__hempi__session__descriptor, b);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->vk, "app-id");
  EXPECT_STREQ(s->installid, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(s->did, "dev");
  EXPECT_STREQ(s->info, "mivo lite");
  EXPECT_STREQ(s->cpuid, "CPU_NA");
  EXPECT_EQ(s->os1, 6);
  EXPECT_EQ(s->clienttype, 40);
  EXPECT_EQ(s->channelmode, 4);
  EXPECT_EQ(s->areacode, 1);
  // SDK version and commit are joined by an underscore into one field.
  EXPECT_STREQ(s->ver, "1.2.3_abcdef");
  EXPECT_STREQ(s->ssid, "");
  EXPECT_STREQ(s->stringuid, "") << "only in string-uid mode";
  Free(s);
}

TEST_F(EventTest, DispatchResultMarksErrorsAndTheFirstSuccess) {
  struct {
    int32_t sc;
    uint32_t successes;
    bool success, first;
    const char *isp;  // what the dispatch reply named
  } cases[] = {{0, 1, true, true, "loopback-isp"},
               {0, 2, true, false, nullptr},
               {5, 0, false, false, nullptr}};
  for (const auto &c : cases) {
    // The count already includes the dispatch being reported, so 1 together with code 0 marks the
    // first success and 2 does not.
    ch_.ccga_success_count = c.successes;
    ch_.isp_name = c.isp;
    // On failure there is no local WAN address; the null must come out as an empty string. The
    // null isp_name of the later cases is expected to do the same.
    pelmo_conn_event_data_t d = {c.sc, "127.0.0.1:8000", c.sc ? nullptr : "10.0.0.9"};
    // The mapped error code is a separate argument: 101 must arrive as ec while the server's own
    // code 5 stays in sc.
    pelmo_event_mabe(&ch_, now_, &d, c.sc ? 101 : 0);
    std::vector<uint8_t> b;
    ASSERT_EQ(Take(&b), PELMO_ID_MABE);
    auto *m = Unpack<Io__Zeltu__Pb__Hempi__Mabe>(&io__zeltu__pb__hempi__mabe__descriptor, b);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->success, c.success) << c.sc;
    EXPECT_EQ(m->firstsuccess, c.first) << c.sc << " " << c.successes;
    EXPECT_EQ(m->sc, c.sc);
    EXPECT_EQ(m->ec, c.sc ? 101 : 0);
    EXPECT_STREQ(m->serverip, "127.0.0.1:8000");
    EXPECT_STREQ(m->localwanip, c.sc ? "" : "10.0.0.9");
    EXPECT_STREQ(m->ispname, c.isp ? c.isp : "");
    EXPECT_EQ(m->responsetime, m->elapse);
    Free(m);
  }
  pelmo_event_mabe(&ch_, now_, nullptr, 0);  // the record is required
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(EventTest, PeerOfflineReasonTextsStayInTheTable) {
  struct {
    // The texts are picked by number, so the cases include values on both sides of the known
    // range: 9 and -1 must give the fallback text and not read outside a table.
    int32_t reason;
    const char *text;
  } cases[] = {{0, "quit"},    {1, "dropped"}, {2, "become audience"},
               {3, "unknown"}, {9, "unknown"}, {-1, "unknown"}};
  for (const auto &c : cases) {
    pelmo_peer_offline_data_t d = {1002, c.reason};
    pelmo_event_peer_offline_status(&ch_, now_, &d);
    std::vector<uint8_t> b;
    ASSERT_EQ(Take(&b), PELMO_ID_PEER_OFFLINE_STATUS);
    auto *m = Unpack<Io__Zeltu__Pb__Hempi__PeerOfflineStatus>(
        &io__zeltu__pb__hempi__peer_offline_status__descriptor, b);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->peer, 1002);
    EXPECT_STREQ(m->reason, c.text) << c.reason;
    Free(m);
  }
}

TEST_F(EventTest, FirstFrameReportsCarryOnlyTheHeadAndThePeer) {
  // Width and height are passed as 0, 0 and the peer as 1002. The bytes are checked directly,
  // since an unpacked message would not show where the encoding ends.
  pelmo_event_first_video_frame_decoded(&ch_, now_, 0, 0, 1002);
  std::vector<uint8_t> b;
  ASSERT_EQ(Take(&b), PELMO_ID_FIRST_VIDEO_FRAME_DECODED);
  // The last bytes are the peer (field 9): 48 EA 07; width and height are not written.
  ASSERT_GE(b.size(), 3u);
  // 0x48 is field 9 as a varint (9 * 8 + 0). 1002 is 7 * 128 + 106, so the low seven bits 0x6A
  // with the continuation bit give 0xEA, followed by 0x07.
  EXPECT_EQ(std::vector<uint8_t>(b.end() - 3, b.end()), (std::vector<uint8_t>{0x48, 0xEA, 0x07}));
  pelmo_event_first_video_frame_drawed(&ch_, now_, 0, 0, 1002);
  ASSERT_EQ(Take(&b), PELMO_ID_FIRST_VIDEO_FRAME_DRAWED);
}

TEST_F(EventTest, FirstPacketReportsCarryTheCodecAndTheAudioOneThePeer) {
  pelmo_event_first_audio_packet_received(&ch_, now_, 5, 1002);
  std::vector<uint8_t> b;
  ASSERT_EQ(Take(&b), PELMO_ID_FIRST_AUDIO_PACKET_RECEIVED);
  auto *a = Unpack<Io__Zeltu__Pb__Hempi__FirstAudioPacketReceived>(
      &io__zeltu__pb__hempi__first_audio_packet_received__descriptor, b);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->codec, 5);
  EXPECT_EQ(a->peer, 1002);
  EXPECT_EQ(a->cid, 77);
  Free(a);
  // The peer is passed here as well, but only the codec and the head's cid are compared.
  pelmo_event_first_video_packet_received(&ch_, now_, 6, 1002);
  ASSERT_EQ(Take(&b), PELMO_ID_FIRST_VIDEO_PACKET_RECEIVED);
  auto *v = Unpack<Io__Zeltu__Pb__Hempi__FirstVideoPacketReceived>(
      &io__zeltu__pb__hempi__first_video_packet_received__descriptor, b);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->codec, 6);
  EXPECT_EQ(v->cid, 77);
  Free(v);
}

TEST_F(EventTest, StunLoginPutsTheWanIpInTheHead) {
  kosu_sk_addr_t stun;
  kosu_ip_sk_addr_from_string(&stun, "127.0.0.3", 3478);
  pelmo_event_P2pStunLoginFailed(&ch_, now_, "10.1.2.3", &stun);
  std::vector<uint8_t> b;
  ASSERT_EQ(Take(&b), PELMO_ID_P2P_STUN_LOGIN_FAILED);
  auto *m = Unpack<Io__Zeltu__Pb__Hempi__P2pStunLoginFailed>(
      &io__zeltu__pb__hempi__p2p_stun_login_failed__descriptor, b);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->ip, "10.1.2.3");
  // The socket address is written as text with its port, 3478.
  EXPECT_STREQ(m->serverip, "127.0.0.3:3478");
  EXPECT_EQ(m->code, 0);
  Free(m);
}

TEST_F(EventTest, ReliableDataEventsAreGenericEventsWithoutChannelFields) {
  struct {
    // The three builders share one signature, so a table of function pointers can run the same
    // checks on each.
    void (*fn)(const pelmo_channel_info_t *, kosu_ts_t, uint32_t, const char *);
    uint32_t eid;
    const char *name;
  } cases[] = {{pelmo_event_rdt_try_connect_peer, 26, "RdtTryConnectPeer"},
               {pelmo_event_rdt_peer_connected, 27, "RdtPeerConnected"},
               {pelmo_event_rdt_peer_disconnected, 28, "RdtPeerDisconnected"}};
  for (const auto &c : cases) {
    c.fn(&ch_, now_, 1002, "why");
    std::vector<uint8_t> b;
    ASSERT_EQ(Take(&b), PELMO_ID_EVENT);
    auto *e = Unpack<Io__Zeltu__Pb__Event>(&io__zeltu__pb__event__descriptor, b);
    ASSERT_NE(e, nullptr);
    // All three arrive under the same envelope id; the number and the name inside are what tell
    // them apart.
    EXPECT_EQ(e->eid, c.eid);
    EXPECT_STREQ(e->ename, c.name);
    EXPECT_EQ(e->peer, 1002u);
    EXPECT_STREQ(e->reason, "why");
    EXPECT_STREQ(e->sid, "fedcba9876543210fedcba9876543210");
    // The head does hold cid 77 and uid 1001, so the cleared flags show that the builder leaves
    // them out and not that they were unknown.
    EXPECT_FALSE(e->has_cid);
    EXPECT_FALSE(e->has_uid);
    EXPECT_EQ(e->token, nullptr);
    EXPECT_EQ(e->elapse, 2500u);
    EXPECT_EQ(e->lts, static_cast<int64_t>(kWallMs));
    Free(e);
  }
}

TEST_F(EventTest, ReportsTravelWithTheChannelCid) {
  pelmo_mute_peer_data_t d = {1002, 1};
  pelmo_event_audio_mute_peer_status(&ch_, now_, &d);
  ASSERT_EQ(g_sent.size(), 1u);
  // This is the cid in the report's header, next to the payload and not inside the message.
  EXPECT_EQ(g_sent[0].cid, 77u);
  const struct pelmo_report *r = pelmo_service_find(sender_, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sent_at, now_) << "stamped with the report's time";
  // Whole seconds: 1766000000123 / 1000 = 1766000000, with the 123 ms dropped.
  EXPECT_EQ(r->header.sent_ts, static_cast<uint32_t>(kWallMs / 1000));
  g_sent.clear();
  // Only the head's copy of the pointer is cleared. sender_ still holds the service, so TearDown()
  // can destroy it.
  ch_.sender = nullptr;  // no sender: the report is dropped
  pelmo_event_audio_mute_peer_status(&ch_, now_, &d);
  EXPECT_TRUE(g_sent.empty());
}

// Core's adapter: a stand-in channel on a stand-in service read into the head.
class ChannelHeadTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    memset(&service_, 0, sizeof(service_));
    // Must follow the memset, which would wipe the links of an initialised list head.
    rtc_list_init(&service_.channels);
    service_.app_id = "app-id";
    strcpy(service_.service_uuid, "0123456789abcdef0123456789abcdef");
    strcpy(service_.device_id, "dev");
    service_.area = 1;
    service_.pelmo = sender_;
    channel_ = static_cast<rtc_channel_t *>(calloc(1, sizeof(rtc_channel_t)));
    channel_->service = &service_;
    channel_->join.name = name_;
    channel_->join.uid = 1001;
    channel_->join.cid = 77;
    // One success is already counted, so the failed dispatch in the first test below meets the
    // count that marks a first success. Its code alone must keep the mark off.
    channel_->mabe.ccga_success_count = 1;
    strcpy(channel_->join.session_uuid, "fedcba9876543210fedcba9876543210");
    // With now_ at 3500 this gives the elapsed 2500 ms that the tests expect.
    channel_->join.create_ts = 1000;
  }
  void TearDown() override {
    // The channel points at the service, which points at the sender, so it is freed before the
    // base class destroys the sender.
    free(channel_);
    EventTest::TearDown();
  }
  // The channel keeps a pointer to this buffer, so it has to live as long as the channel.
  char name_[8] = "room";
  rtc_service_t service_;
  rtc_channel_t *channel_ = nullptr;
};

TEST_F(ChannelHeadTest, TheChannelAndItsServiceFillTheHead) {
  // Left uninitialised on purpose of the checks: what they read has to be written by the adapter.
  pelmo_channel_info_t h;
  channel_pelmo_info(channel_, &now_, &h);
  EXPECT_EQ(h.sender, sender_);
  EXPECT_STREQ(h.sid, "fedcba9876543210fedcba9876543210");
  EXPECT_STREQ(h.cname, "room");
  EXPECT_EQ(h.cid, 77u);
  EXPECT_EQ(h.uid, 1001u);
  EXPECT_EQ(h.elapse, 2500) << "since the join started";
  // The adapter reads the real clock, so only a lower bound can be checked; it is high enough to
  // rule out seconds.
  EXPECT_GT(h.wall_ms, 1600000000000u);
  EXPECT_STREQ(h.local_ip, "") << "no report transport";
  EXPECT_STREQ(h.app_id, "app-id");
  EXPECT_STREQ(h.install_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h.area, 1);
  EXPECT_EQ(h.string_uid, nullptr);
  EXPECT_EQ(h.isp_name, nullptr) << "no dispatch reply yet";
  // Without a time the elapsed value cannot be computed and becomes -1, which differs from a true
  // 0.
  channel_pelmo_info(channel_, nullptr, &h);
  EXPECT_EQ(h.elapse, -1) << "no time";
  // The channel's entry points read the same head: a failed dispatch, its code mapped and
  // not marked first.
  pelmo_conn_event_data_t d = {5, "127.0.0.1:8000", nullptr};
  pelmo_report_mabe_event(channel_, &d, &now_);
  std::vector<uint8_t> b;
  ASSERT_EQ(Take(&b), PELMO_ID_MABE);
  auto *m = Unpack<Io__Zeltu__Pb__Hempi__Mabe>(&io__zeltu__pb__hempi__mabe__descriptor, b);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->uid, 1001);
  EXPECT_EQ(m->elapse, 2500);
  // Only a nonzero code is required for server code 5, so the test does not pin the table's entry.
  EXPECT_NE(m->ec, 0) << "the look-up's code table";
  EXPECT_FALSE(m->firstsuccess) << "only a success is the first one";
  Free(m);
}

TEST_F(ChannelHeadTest, RenewTokenNeverCarriesTheToken) {
  const char token[] = "secret-token-text-0123456789";
  pelmo_renew_token_data_t d = {token};
  pelmo_report_renew_token_event(channel_, &d, &now_);
  std::vector<uint8_t> b;
  ASSERT_EQ(Take(&b), PELMO_ID_RENEW_TOKEN);
  // Searches the raw message bytes, so the text would be found in whichever field it had been put;
  // the check below then looks at the token field itself.
  EXPECT_EQ(std::string(b.begin(), b.end()).find("secret"), std::string::npos);
  auto *m =
      Unpack<Io__Zeltu__Pb__Hempi__RenewToken>(&io__zeltu__pb__hempi__renew_token__descriptor, b);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->token, "");
  Free(m);
}

// A local mute says why sending stopped; an unmute says nothing.
TEST_F(ChannelHeadTest, LocalMuteReportsSendingStoppedByTheUserOnly) {
  channel_->join.state = cst_joined;
  // Pairs each mute function with the event it must report, so audio and video go through the same
  // steps.
  const struct {
    void (*mute)(rtc_channel_t *, bool);
    int32_t id;
  } cases[] = {{channel_mute_local_audio, PELMO_ID_AUDIO_SENDING_STOPPED},
               {channel_mute_local_video, PELMO_ID_VIDEO_SENDING_STOPPED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    g_sent.clear();
    c.mute(channel_, true);
    std::vector<uint8_t> b;
    ASSERT_EQ(Take(&b), c.id);
    const ProtobufCMessageDescriptor *d =
        c.id == PELMO_ID_AUDIO_SENDING_STOPPED
            ? &io__zeltu__pb__hempi__audio_sending_stopped__descriptor
            : &io__zeltu__pb__hempi__video_sending_stopped__descriptor;
    // The two messages are separate generated types with a field of the same name, hence a branch
    // for each.
    if (c.id == PELMO_ID_AUDIO_SENDING_STOPPED) {
      auto *m = Unpack<Io__Zeltu__Pb__Hempi__AudioSendingStopped>(d, b);
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(m->reason, "Mute-Self;");
      Free(m);
    } else {
      auto *m = Unpack<Io__Zeltu__Pb__Hempi__VideoSendingStopped>(d, b);
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(m->reason, "Mute-Self;");
      Free(m);
    }
    // Follows a mute, so the state really changes here and the silence is not just the result of a
    // call that had nothing to do.
    c.mute(channel_, false);
    EXPECT_TRUE(g_sent.empty()) << "an unmute reports nothing";
  }
}

}  // namespace
