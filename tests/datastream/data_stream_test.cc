// The data-stream engine on a fake clock, with the channel replaced by a recorder.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kosu_mm.h"
#include "kosu_time.h"
#include "data_stream_engine.h"
#include "zeltu_rtc_api.h"

namespace {

// Shared fake time in milliseconds for both fixtures. Their SetUp puts it back to 1000000, since a
// global outlives each test, and it moves only when a test adds to it.
std::atomic<uint64_t> g_now_ms{1000000};
// The engine takes the time from its caller: a clock read of its own is a fault.
uint64_t clock_read_ns() {
  // ADD_FAILURE does not stop the test, so a plausible time still has to be returned: milliseconds
  // turned into the nanoseconds a tick source yields.
  ADD_FAILURE() << "the data-stream engine read the clock";
  return g_now_ms.load() * 1000000ull;
}

constexpr uint32_t kLocalUid = 7;
constexpr uint32_t kRemoteUid = 42;

// One flat record for all message kinds. Fields that a kind lacks stay zero because rec_send
// value-initialises it, and payload and list are copies that outlive the engine's buffers.
struct Sent {
  uint16_t uri;
  int stream_type;
  uint16_t stream_id;
  uint32_t seq;
  uint32_t source;
  uint32_t last_seq;
  std::string payload;
  std::vector<uint32_t> list;
};

struct Delivered {
  uint32_t uid;
  int stream_id;
  std::string data;
};

// Passed as ctx to the callbacks below that need state. Tests flip the three switches between
// calls, so one stream can see a failure and then a success.
struct Recorder {
  std::vector<Sent> sent;
  std::vector<Delivered> delivered;
  std::vector<std::pair<int, std::string>> errors;
  bool crypto = false;
  bool encrypt_fails = false;
  bool decrypt_fails = false;
};

std::string bytes_str(const kosu_dynamic_bytes_t &b) {
  return std::string(static_cast<const char *>(b.values), b.count);
}

// The message comes in untyped, so the uri alone decides the cast. Reliable and unreliable
// messages share one struct and therefore one branch.
int rec_send(void *ctx, uint16_t uri, const kosu_type_info_t *, const void *msg, int st) {
  auto *r = static_cast<Recorder *>(ctx);
  Sent s{};
  s.uri = uri;
  s.stream_type = st;
  switch (uri) {
    case URI_PStreamMessage:
    case URI_PStreamMessageUnreliable: {
      auto *m = static_cast<const PStreamMessage *>(msg);
      s.stream_id = m->stream_id, s.seq = m->seq, s.payload = bytes_str(m->payload);
      break;
    }
    case URI_PStreamMessageRexferred: {
      auto *m = static_cast<const PStreamMessageRexferred *>(msg);
      s.stream_id = m->stream_id, s.seq = m->seq, s.payload = bytes_str(m->payload);
      break;
    }
    case URI_PStreamMessageSync: {
      auto *m = static_cast<const PStreamMessageSync *>(msg);
      s.stream_id = m->stream_id, s.seq = m->seq, s.last_seq = m->lastSeq;
      break;
    }
    case URI_PStreamMessageNak: {
      auto *m = static_cast<const PStreamMessageNak *>(msg);
      s.stream_id = m->stream_id, s.source = m->source;
      auto *v = static_cast<const uint32_t *>(m->list.values);
      // The count is in elements, not bytes, so it can be added directly to the uint32_t pointer.
      s.list.assign(v, v + m->list.count);
      break;
    }
  }
  r->sent.push_back(s);
  // Success whatever the uri, so the engine under these tests does not meet a failing channel.
  return 0;
}

void rec_deliver(void *ctx, uint32_t uid, int sid, const char *d, size_t n, uint64_t) {
  // The length is passed explicitly, which keeps zero bytes inside the payload. A null pointer is
  // swapped for an empty literal, which is valid only together with n equal to 0.
  static_cast<Recorder *>(ctx)->delivered.push_back({uid, sid, std::string(d ? d : "", n)});
}
void rec_error(void *ctx, int code, const char *text) {
  static_cast<Recorder *>(ctx)->errors.push_back({code, text});
}
bool rec_crypto(void *ctx) { return static_cast<Recorder *>(ctx)->crypto; }

// A reversible stand-in cipher: prefix "E:" on the way out.
int rec_encrypt(void *ctx, rtc_packet_t *pkt) {
  // Fails before touching the packet, so the payload is left exactly as the engine handed it over.
  if (static_cast<Recorder *>(ctx)->encrypt_fails) return -1;
  // The bytes are copied into out first, because the next step may free the memory they came from.
  std::string out = "E:" + bytes_str(pkt->payload);
  // Only a payload marked allocated belongs to the packet. One that merely points at another
  // buffer must not be freed here.
  if (pkt->payload.allocated) kosu_free(pkt->payload.values);
  // Clears the old pointer and count before the copy; otherwise the array would still describe the
  // memory just released.
  kosu_dynamic_array_init(&pkt->payload);
  kosu_dynamic_bytes_copy_data(&pkt->payload, out.data(), out.size());
  return 0;
}
int rec_decrypt(void *ctx, rtc_packet_t *pkt) {
  std::string in = bytes_str(pkt->payload);
  // rfind with position 0 matches only at the very start, so this is a prefix test. "plain" has no
  // "E:" and is reported as a failed decryption.
  if (static_cast<Recorder *>(ctx)->decrypt_fails || in.rfind("E:", 0) != 0) return -1;
  std::string out = in.substr(2);
  if (pkt->payload.allocated) kosu_free(pkt->payload.values);
  kosu_dynamic_array_init(&pkt->payload);
  // An input of just "E:" decrypts to nothing; the array then stays in its freshly initialised,
  // empty state.
  if (!out.empty()) kosu_dynamic_bytes_copy_data(&pkt->payload, out.data(), out.size());
  return 0;
}
bool rec_accept(void *, uint32_t uid, kosu_ts_t) { return uid != kLocalUid; }
// The retry interval for missing messages follows from this: 3 x 20 = 60 ms, which the gap test
// below relies on.
uint16_t rec_rtt(void *) { return 20; }
uint32_t rec_cid(void *) { return 99; }
uint32_t rec_uid(void *) { return kLocalUid; }

// Filled by position, so the order must match the fields of data_stream_ops_t. Encrypt and decrypt
// have the same signature, and swapping them would still compile.
const data_stream_ops_t kOps = {rec_send,    rec_deliver, rec_error, rec_crypto, rec_encrypt,
                                rec_decrypt, rec_accept,  rec_rtt,   rec_cid,    rec_uid};

class DataStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1000000;
    // Installed before the engine is created, so a clock read during creation is caught too.
    kosu_tick_set_source(clock_read_ns);
    mgr = data_stream_engine_create(&kOps, &rec);
    ASSERT_NE(mgr, nullptr);
  }
  void TearDown() override {
    // Destroyed while the trap is still installed, so a clock read during teardown also fails the
    // test.
    data_stream_engine_destroy(mgr);
    kosu_tick_set_source(nullptr);
  }
  uint64_t now() const { return g_now_ms.load(); }
  void advance(uint64_t ms) { g_now_ms += ms; }
  int make_stream(bool reliable, bool ordered) {
    int id = -1;
    EXPECT_EQ(data_stream_engine_create_stream(mgr, &id, reliable, ordered, now()), 0);
    return id;
  }
  // Hands back the engine's own result, so callers can check refusals as well as successes. The
  // payload is n copies of fill.
  int send(int id, size_t n, char fill = 'x') {
    std::string s(n, fill);
    return data_stream_engine_send_msg(mgr, id, s.data(), s.size(), now());
  }
  // A remote message arriving now.
  void recv(uint16_t sid, uint32_t seq, const std::string &p, uint32_t uid = kRemoteUid) {
    PStreamMessage m;
    memset(&m, 0, sizeof(m));
    m.uid = uid, m.stream_id = sid, m.seq = seq;
    // An empty string leaves the zeroed array from the memset, so the engine gets a message with
    // no payload.
    if (!p.empty()) kosu_dynamic_bytes_copy_data(&m.payload, p.data(), p.size());
    data_stream_engine_on_message(mgr, &m, now());
  }
  // Announces the last number the remote sender has used. The sync's own seq stays 0 here.
  void sync(uint16_t sid, uint32_t last) {
    PStreamMessageSync s{};
    s.uid = kRemoteUid, s.stream_id = sid, s.lastSeq = last;
    data_stream_engine_on_sync(mgr, &s, now());
  }
  // uid is who asks and source is whose stream is asked about; the engine must answer only when
  // source is its own user. The array borrows from list, which is a by-value parameter and lives
  // until the call returns.
  void nak(uint16_t sid, uint32_t source, std::vector<uint32_t> list) {
    PStreamMessageNak n{};
    n.uid = kRemoteUid, n.source = source, n.stream_id = sid;
    n.list.values = list.data();
    n.list.count = static_cast<uint16_t>(list.size());
    data_stream_engine_on_nak(mgr, &n, now());
  }
  std::vector<std::string> delivered_data() const {
    std::vector<std::string> v;
    for (auto &d : rec.delivered) v.push_back(d.data);
    return v;
  }
  // Returns copies, so a result taken earlier does not change when later calls add to rec.sent.
  std::vector<Sent> sent_on(uint16_t uri) const {
    std::vector<Sent> v;
    for (auto &s : rec.sent)
      if (s.uri == uri) v.push_back(s);
    return v;
  }

  // The engine is given the address of this member as its ctx, so it has to outlive mgr, which
  // TearDown destroys first.
  Recorder rec;
  data_stream_engine_t *mgr = nullptr;
};

// The low bits count streams from 1, and the high bits carry flags: 0x4000 for ordered and 0x8000
// for reliable. The second stream, ordered only, is 0x4000 + 2 = 0x4002; the third, with both, is
// 0xC000 + 3 = 0xC003. The same layout explains the ids 0x4001 and 0xC001 in the receive tests.
TEST_F(DataStreamTest, StreamIdsCarryFlagsAndAreLimitedToFive) {
  EXPECT_EQ(make_stream(false, false), 1);
  EXPECT_EQ(make_stream(false, true), 0x4002);
  EXPECT_EQ(make_stream(true, true), 0xC003);
  make_stream(false, false);
  make_stream(false, false);
  int id = 0;
  EXPECT_EQ(data_stream_engine_create_stream(mgr, &id, false, false, now()),
            -ERR_TOO_MANY_DATA_STREAMS);
  EXPECT_EQ(data_stream_engine_create_stream(nullptr, &id, false, false, now()),
            -ERR_INVALID_STATE);
  EXPECT_EQ(send(77, 4), -ERR_NOT_EXIST_STREAM_ID);
}

// The second stream starts at 1 again although two messages went out before it, so the counter
// belongs to the stream and not to the channel. Unreliable messages use stream type 1, reliable
// ones type 0.
TEST_F(DataStreamTest, MessagesAreNumberedPerStreamOnTheirUri) {
  const int u = make_stream(false, false), r = make_stream(true, true);
  ASSERT_EQ(send(u, 3), 0);
  ASSERT_EQ(send(u, 3), 0);
  ASSERT_EQ(send(r, 3), 0);
  ASSERT_EQ(rec.sent.size(), 3u);
  EXPECT_EQ(rec.sent[0].uri, URI_PStreamMessageUnreliable);
  EXPECT_EQ(rec.sent[0].stream_type, 1);
  EXPECT_EQ(rec.sent[0].seq, 1u);
  EXPECT_EQ(rec.sent[1].seq, 2u);
  EXPECT_EQ(rec.sent[2].uri, URI_PStreamMessage);
  EXPECT_EQ(rec.sent[2].stream_type, 0);
  EXPECT_EQ(rec.sent[2].seq, 1u);
}

struct RateCase {
  const char *name;
  int streams;       // sends rotate over this many streams
  size_t size;       // payload bytes
  int accepted;      // sends that pass within one second
  int refused_with;  // the result of the next one
};

class DataStreamRateTest : public DataStreamTest, public ::testing::WithParamInterface<RateCase> {};

// Time stands still while the accepted sends go out, so they all fall into one second. Moving 1001
// ms on puts them outside it, and the same size passes again.
TEST_P(DataStreamRateTest, LimitsWithinOneSecond) {
  const RateCase &c = GetParam();
  std::vector<int> ids;
  for (int i = 0; i < c.streams; i++) ids.push_back(make_stream(false, false));
  for (int i = 0; i < c.accepted; i++) ASSERT_EQ(send(ids[i % c.streams], c.size), 0) << i;
  EXPECT_EQ(send(ids[c.accepted % c.streams], c.size), c.refused_with);
  advance(1001);
  EXPECT_EQ(send(ids[0], c.size), 0);
}

// Each row reaches one limit. 60 x 10 bytes is far below the byte limit, so the count stops it. 30
// x 1024 = 30720 bytes is exactly the byte limit, so the 31st send is refused after only 30
// messages. 5 streams x 60 = 300 messages carry just 300 bytes. 30 x 1000 = 30000 still passes,
// but the next send would make 31000, although each stream has sent only 6 messages.
INSTANTIATE_TEST_SUITE_P(
    Table, DataStreamRateTest,
    ::testing::Values(RateCase{"stream_60_messages", 1, 10, 60, -ERR_DATA_STREAM_SEND_TOO_OFTEN},
                      RateCase{"channel_30720_bytes", 1, 1024, 30, -ERR_DATA_STREAM_BITRATE_LIMIT},
                      RateCase{"channel_300_messages", 5, 1, 300, -ERR_DATA_STREAM_SEND_TOO_OFTEN},
                      RateCase{"channel_bytes_across_streams", 5, 1000, 30,
                               -ERR_DATA_STREAM_BITRATE_LIMIT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DataStreamTest, RefusedByStreamStillCountsOnChannel) {
  std::vector<int> ids;
  for (int i = 0; i < 5; i++) ids.push_back(make_stream(false, false));
  for (int i = 0; i < 60; i++) ASSERT_EQ(send(ids[0], 1), 0);
  EXPECT_EQ(send(ids[0], 1), -ERR_DATA_STREAM_SEND_TOO_OFTEN);  // 61 on the channel
  for (int s = 1; s <= 3; s++)
    for (int i = 0; i < 60; i++) ASSERT_EQ(send(ids[s], 1), 0);
  for (int i = 0; i < 59; i++) ASSERT_EQ(send(ids[4], 1), 0);  // channel now at 300
  // Channel count: 60 + 1 refused + 180 + 59 = 300. This is only the 60th message on its stream,
  // so the stream limit would let it pass; the channel refuses it as the 301st. Had the refused
  // send not counted, the channel would stand at 299 and accept it.
  EXPECT_EQ(send(ids[4], 1), -ERR_DATA_STREAM_SEND_TOO_OFTEN);
}

TEST_F(DataStreamTest, FailedEncryptionReturnsErrorAndKeepsTheNumber) {
  rec.crypto = true;
  const int r = make_stream(true, true);
  rec.encrypt_fails = true;
  // Nothing goes out and no number is used up: the next send gets 1. Otherwise receivers would see
  // a gap for a message that was never sent.
  EXPECT_EQ(send(r, 5), -ERR_ENCRYPTION);
  EXPECT_TRUE(rec.sent.empty());
  rec.encrypt_fails = false;
  ASSERT_EQ(send(r, 2, 'a'), 0);
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].seq, 1u);
  EXPECT_EQ(rec.sent[0].payload, "E:aa");
  // The resend carries the cached, encrypted form.
  nak(static_cast<uint16_t>(r), kLocalUid, {1});
  auto rs = sent_on(URI_PStreamMessageRexferred);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].payload, "E:aa");
}

// Stream 1 is neither ordered nor reliable, so nothing holds back the second message except the
// failed decryption.
TEST_F(DataStreamTest, ReceivedPayloadIsDecryptedOrDropped) {
  rec.crypto = true;
  recv(1, 1, "E:hi");
  recv(1, 2, "plain");
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"hi"}));
}

// Without the ordered flag the numbers play no part: neither the step back from 2 to 1 nor the
// repeated 2 holds a message up.
TEST_F(DataStreamTest, UnorderedDeliversEveryCopyInArrivalOrder) {
  recv(1, 2, "b");
  recv(1, 1, "a");
  recv(1, 2, "b");
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"b", "a", "b"}));
}

// The first is refused because of its sender's uid, through rec_accept. The other two come from an
// accepted uid and are dropped for the bits 0x2000 and 0x1000 in the stream id.
TEST_F(DataStreamTest, OwnAndFlaggedStreamsAreDropped) {
  recv(1, 1, "mine", kLocalUid);
  recv(0x2001, 1, "account");
  recv(0x1001, 1, "reserved");
  EXPECT_TRUE(rec.delivered.empty());
}

struct OrderCase {
  const char *name;
  uint16_t stream_id;
  std::vector<uint32_t> arrivals;
  std::vector<uint32_t> delivered;
};

class DataStreamOrderTest : public DataStreamTest,
                            public ::testing::WithParamInterface<OrderCase> {};

// Each payload is its own number as text, so the delivered strings show the order directly. No
// timer runs, so only arrivals can release held messages.
TEST_P(DataStreamOrderTest, DeliversInSequence) {
  const OrderCase &c = GetParam();
  for (uint32_t s : c.arrivals) recv(c.stream_id, s, std::to_string(s));
  std::vector<std::string> want;
  for (uint32_t s : c.delivered) want.push_back(std::to_string(s));
  EXPECT_EQ(delivered_data(), want);
}

// The first arrival sets the start: after 10, number 9 is behind and dropped. With 1, 2, 4 in, 4
// waits, its second copy is dropped, and 3 releases both. The window is 360 numbers: 362 is 361
// past 1 and refused, while 361 is 360 past it and held, but not delivered as 3 to 360 are
// missing. In the last row 0 counts as two after 0xFFFFFFFE, so differences must be taken modulo
// 2^32.
INSTANTIATE_TEST_SUITE_P(
    Table, DataStreamOrderTest,
    ::testing::Values(OrderCase{"reordered", 0x4001, {1, 3, 2}, {1, 2, 3}},
                      OrderCase{"first_whatever_seq", 0x4001, {10, 9, 11}, {10, 11}},
                      OrderCase{"duplicates_dropped", 0xC001, {1, 2, 2, 1, 4, 4, 3}, {1, 2, 3, 4}},
                      OrderCase{"too_far_ahead", 0x4001, {1, 362, 2}, {1, 2}},
                      OrderCase{"just_inside_window", 0x4001, {1, 361, 2}, {1, 2}},
                      OrderCase{"wraps_around",
                                0x4001,
                                {0xFFFFFFFE, 0, 0xFFFFFFFF, 1},
                                {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

// The gap opens at 0 ms, when 5 arrives while 2 is expected. It is asked for at 50 ms, not at 100
// ms because only 50 of the 60 ms have passed, and again at 150 ms. At 5000 ms it is given up.
TEST_F(DataStreamTest, ReliableGapIsNakedThenGivenUp) {
  recv(0xC001, 1, "1");
  recv(0xC001, 5, "5");
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  auto naks = sent_on(URI_PStreamMessageNak);
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0].source, kRemoteUid);
  // Missing numbers are listed newest first.
  EXPECT_EQ(naks[0].list, (std::vector<uint32_t>{4, 3, 2}));
  // Not asked again before the interval (3 x rtt = 60 ms).
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  EXPECT_EQ(sent_on(URI_PStreamMessageNak).size(), 1u);
  // 3 and 4 are held, not delivered, because 2 is still missing; they only shorten the next
  // request to {2}.
  recv(0xC001, 3, "3");
  recv(0xC001, 4, "4");
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  naks = sent_on(URI_PStreamMessageNak);
  ASSERT_EQ(naks.size(), 2u);
  EXPECT_EQ(naks[1].list, (std::vector<uint32_t>{2}));
  // Syncs keep the stream alive until the give-up.
  for (int t = 150; t < 4950; t += 50) {
    advance(50);
    // Nothing else arrives after 100 ms, and a reliable stream that is silent for 5000 ms is
    // forgotten, which would mix up the two timeouts.
    if (t % 1000 == 0) sync(0xC001, 5);
    data_stream_engine_on_timer(mgr, now());
  }
  // The clock is now at 4950 ms, one tick before the limit, and the gap still blocks everything
  // after 1.
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"1"}));
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"1", "3", "4", "5"}));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].first, ERR_DATA_STREAM_TIME_OUT);
  // 49153 is 0xC001. Number 2 is the one missed; 3, 4 and 5 are the three that were cached and are
  // now released.
  EXPECT_EQ(rec.errors[0].second, "user_id: 42, stream_id: 49153, missed: 1, cached: 3");
  // Late copies are dropped; the next in order flows.
  recv(0xC001, 2, "2");
  recv(0xC001, 6, "6");
  EXPECT_EQ(delivered_data().back(), "6");
  EXPECT_EQ(delivered_data().size(), 5u);
}

// Id 0x4001 lacks the reliable bit, so the gap is waited out but not asked for. The 100 ticks end
// at exactly 5000 ms, where 2 is given up and 3 released.
TEST_F(DataStreamTest, OrderedUnreliableGapTimesOutWithoutNak) {
  recv(0x4001, 1, "1");
  recv(0x4001, 3, "3");
  for (int t = 0; t < 5000; t += 50) {
    advance(50);
    data_stream_engine_on_timer(mgr, now());
  }
  EXPECT_TRUE(sent_on(URI_PStreamMessageNak).empty());
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"1", "3"}));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].second, "user_id: 42, stream_id: 16385, missed: 1, cached: 1");
}

TEST_F(DataStreamTest, SyncMarksLostTailAndUnknownSyncIsIgnored) {
  sync(0xC001, 9);  // never heard of: no record
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  EXPECT_TRUE(rec.sent.empty());
  recv(0xC001, 1, "1");
  // No message after 1 has arrived, so nothing received shows that 2 and 3 are lost. The sync's
  // last number reveals them, and they are requested like any other gap.
  sync(0xC001, 3);
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  auto naks = sent_on(URI_PStreamMessageNak);
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0].list, (std::vector<uint32_t>{3, 2}));
  recv(0xC001, 2, "2");
  recv(0xC001, 3, "3");
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"1", "2", "3"}));
}

// Behind 10, number 3 would normally be dropped as old. After 5000 ms of silence it is taken as a
// new start instead, without an error. A number ahead of the old one is treated differently, as
// the silence cases below show.
TEST_F(DataStreamTest, SilentReliableStreamIsForgotten) {
  recv(0xC001, 10, "10");
  advance(5000);
  data_stream_engine_on_timer(mgr, now());
  recv(0xC001, 3, "3");  // a fresh start: delivered whatever its number
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"10", "3"}));
  EXPECT_TRUE(rec.errors.empty());
}

// A reliable record that has gone silent keeps the number it delivered last: what arrives
// after the silence shows the gap, which is asked for and, when it stays missing, given up
// with a 626 naming the missed count. The window's own pending gap is reported as well.
struct SilenceCase {
  const char *name;
  std::vector<uint32_t> before;  // arrivals before the silence
  bool sync_after;               // then a sync of `after` instead of a message
  uint32_t after;
  // Compared with the last request sent, since a gap pending before the silence has already caused
  // requests of its own.
  std::vector<uint32_t> first_nak;
  std::vector<std::string> delivered;  // by the end
  std::vector<std::string> errors;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it, the
// parameter would be shown as raw bytes.
void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.name; }

class DataStreamSilenceTest : public DataStreamTest,
                              public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(DataStreamSilenceTest, GapAcrossTheSilenceIsAskedForAndReported) {
  const SilenceCase &c = GetParam();
  for (uint32_t s : c.before) recv(0xC001, s, std::to_string(s));
  // 6000 ms without traffic is longer than the 5000 ms after which a record counts as silent and a
  // gap is given up.
  for (int t = 0; t < 6000; t += 50) {
    advance(50);
    data_stream_engine_on_timer(mgr, now());
  }
  if (c.sync_after)
    sync(0xC001, c.after);
  else
    recv(0xC001, c.after, std::to_string(c.after));
  // A single tick is enough for the request, and checking now catches it before the later loop
  // gives the gap up.
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  auto naks = sent_on(URI_PStreamMessageNak);
  ASSERT_FALSE(naks.empty());
  EXPECT_EQ(naks.back().list, c.first_nak);
  for (int t = 0; t < 6000; t += 50) {
    advance(50);
    data_stream_engine_on_timer(mgr, now());
  }
  EXPECT_EQ(delivered_data(), c.delivered);
  std::vector<std::string> texts;
  for (auto &e : rec.errors) {
    EXPECT_EQ(e.first, ERR_DATA_STREAM_TIME_OUT);
    texts.push_back(e.second);
  }
  EXPECT_EQ(texts, c.errors);
}

// From 10 to 14, numbers 11 to 13 are missed and 14 is cached. A sync of 12 brings no message, so
// two are missed and none cached. With a window of 360, the third row sends 375: 11 to 15 no
// longer fit and are reported first as 5, then 16 to 374 as 359, while one request names only the
// ten newest. In the last row 2 is given up during the silence, so afterwards only 4 is asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, DataStreamSilenceTest,
    ::testing::Values(SilenceCase{"message_after_the_silence",
                                  {10},
                                  false,
                                  14,
                                  {13, 12, 11},
                                  {"10", "14"},
                                  {"user_id: 42, stream_id: 49153, missed: 3, cached: 1"}},
                      SilenceCase{"sync_after_the_silence",
                                  {10},
                                  true,
                                  12,
                                  {12, 11},
                                  {"10"},
                                  {"user_id: 42, stream_id: 49153, missed: 2, cached: 0"}},
                      SilenceCase{"beyond_the_window",
                                  {10},
                                  false,
                                  10 + DATA_STREAM_WINDOW_SLOTS + 5,
                                  {374, 373, 372, 371, 370, 369, 368, 367, 366, 365},
                                  {"10", "375"},
                                  {"user_id: 42, stream_id: 49153, missed: 5, cached: 0",
                                   "user_id: 42, stream_id: 49153, missed: 359, cached: 1"}},
                      SilenceCase{"pending_gap_when_it_goes_silent",
                                  {1, 3},
                                  false,
                                  5,
                                  {4},
                                  {"1", "3", "5"},
                                  {"user_id: 42, stream_id: 49153, missed: 1, cached: 1",
                                   "user_id: 42, stream_id: 49153, missed: 1, cached: 1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A number after the silence that the sender could not have reached in that time (a stream
// sends at most 60 a second) gives up nothing: the sync is ignored and the message starts the
// stream afresh, as after a sender's restart.
TEST_F(DataStreamTest, ImplausibleJumpAfterTheSilenceGivesUpNothing) {
  recv(0xC001, 10, "10");
  for (int t = 0; t < 6000; t += 50) {
    advance(50);
    data_stream_engine_on_timer(mgr, now());
  }
  // At 60 a second, six seconds allow about 360 new numbers, so a jump of a million cannot be a
  // real gap.
  sync(0xC001, 10 + 1000000);
  advance(50);
  data_stream_engine_on_timer(mgr, now());
  EXPECT_TRUE(sent_on(URI_PStreamMessageNak).empty());
  recv(0xC001, 10 + 2000000, "far");
  // Follows "far" directly, and its delivery shows that the fresh start took the new number as its
  // position.
  recv(0xC001, 10 + 2000001, "next");
  for (int t = 0; t < 6000; t += 50) {
    advance(50);
    data_stream_engine_on_timer(mgr, now());
  }
  EXPECT_TRUE(sent_on(URI_PStreamMessageNak).empty());
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"10", "far", "next"}));
  EXPECT_TRUE(rec.errors.empty());
}

// Number 2 is behind 10 and would be dropped if the record still existed. The uid 12345 has sent
// nothing, so this also covers going offline without any record.
TEST_F(DataStreamTest, PeerOfflineDropsItsRecords) {
  recv(0x4001, 10, "10");
  data_stream_engine_on_peer_offline(mgr, kRemoteUid);
  data_stream_engine_on_peer_offline(mgr, 12345);
  recv(0x4001, 2, "2");
  EXPECT_EQ(delivered_data(), (std::vector<std::string>{"10", "2"}));
}

// One stream more than the cap, each with a single message: the last stream gets no record and its
// message is not delivered.
TEST_F(DataStreamTest, ReceiveStreamsPerPeerAreCapped) {
  for (uint16_t i = 1; i <= DATA_STREAM_MAX_PEER_STREAMS + 1; i++) recv(i, 1, "m");
  EXPECT_EQ(rec.delivered.size(), static_cast<size_t>(DATA_STREAM_MAX_PEER_STREAMS));
}

// Syncs carry two numbers: seq counts the syncs themselves, 1 then 2, while last_seq is the number
// of the last message sent, 2 here. They go out with stream type 1 even for a reliable stream,
// whose messages use 0.
TEST_F(DataStreamTest, SenderSendsSyncsEverySecond) {
  const int r = make_stream(true, true);
  ASSERT_EQ(send(r, 1), 0);
  ASSERT_EQ(send(r, 1), 0);
  advance(999);
  data_stream_engine_on_timer(mgr, now());
  EXPECT_TRUE(sent_on(URI_PStreamMessageSync).empty());
  advance(2);
  data_stream_engine_on_timer(mgr, now());
  advance(1001);
  data_stream_engine_on_timer(mgr, now());
  auto syncs = sent_on(URI_PStreamMessageSync);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].seq, 1u);
  EXPECT_EQ(syncs[1].seq, 2u);
  EXPECT_EQ(syncs[1].last_seq, 2u);
  EXPECT_EQ(syncs[0].stream_type, 1);
}

TEST_F(DataStreamTest, NakIsAnsweredOnlyForOwnStreamsAndCapped) {
  const int r = make_stream(true, true);
  for (int i = 0; i < 20; i++) ASSERT_EQ(send(r, 1), 0);
  std::vector<uint32_t> all;
  for (uint32_t s = 1; s <= 20; s++) all.push_back(s);
  nak(static_cast<uint16_t>(r), kRemoteUid, all);  // another user's stream of the same id
  EXPECT_TRUE(sent_on(URI_PStreamMessageRexferred).empty());
  nak(static_cast<uint16_t>(r), kLocalUid, all);
  auto rs = sent_on(URI_PStreamMessageRexferred);
  ASSERT_EQ(rs.size(), static_cast<size_t>(DATA_STREAM_NAK_ANSWER_MAX));
  EXPECT_EQ(rs[0].seq, 1u);
  EXPECT_EQ(rs[0].stream_type, 0);
  // Per second: the cap holds across many requests, then opens again.
  for (int i = 0; i < 100; i++) nak(static_cast<uint16_t>(r), kLocalUid, all);
  EXPECT_EQ(sent_on(URI_PStreamMessageRexferred).size(),
            static_cast<size_t>(DATA_STREAM_RESEND_PER_SEC));
  advance(1000);
  nak(static_cast<uint16_t>(r), kLocalUid, {5});
  EXPECT_EQ(sent_on(URI_PStreamMessageRexferred).size(),
            static_cast<size_t>(DATA_STREAM_RESEND_PER_SEC) + 1);
}

// 20 ms apart makes 50 sends a second, under the limit of 60, so all 301 are accepted. By then 1
// has lost its place in the cache and 999 was never sent, so only 301 can be answered.
TEST_F(DataStreamTest, NakForReusedCacheSlotGetsNoAnswer) {
  const int r = make_stream(true, true);
  for (int i = 0; i < 301; i++) {
    ASSERT_EQ(send(r, 1), 0) << i;
    advance(20);
  }
  nak(static_cast<uint16_t>(r), kLocalUid, {1, 301, 999});
  auto rs = sent_on(URI_PStreamMessageRexferred);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].seq, 301u);
}

}  // namespace

namespace {

// ---- Two managers over a relay that can withhold everything toward the receiver ----

// One user's side: its manager, and what its application got.
struct Peer {
  uint32_t uid = 0;
  data_stream_engine_t *mgr = nullptr;
  // The elaborated name also declares Relay in this namespace, which lets Peer point to it before
  // its definition.
  struct Relay *relay = nullptr;
  std::vector<std::string> delivered;
  std::vector<std::string> errors;  // texts of 626 events
};

// A message on its way, with its own copy of the payload.
struct InFlight {
  // Time at which the message is due. The uri tells which of nak, sync and msg holds data; a
  // resend is stored as msg.
  uint64_t at;
  Peer *to;
  uint16_t uri;
  PStreamMessageNak nak;
  PStreamMessageSync sync;
  PStreamMessage msg;
  std::string payload;
  std::vector<uint32_t> list;
};

// Peers and queued messages hold raw pointers into this object, so it must not move once a test
// has set it up.
struct Relay {
  Peer a, b;
  uint64_t delay_ms = 20;
  uint64_t withhold_from = 0, withhold_to = 0;  // toward b, by send time
  std::vector<InFlight> q;

  Peer *other(Peer *p) { return p == &a ? &b : &a; }
  void Deliver(uint64_t now) {
    // Due messages leave the queue before any is handled: the engine may answer from within its
    // handler, and relay_send then appends to q, which could invalidate a loop over it. Order of
    // sending is kept.
    std::vector<InFlight> due;
    for (size_t i = 0; i < q.size();)
      if (q[i].at <= now) {
        due.push_back(std::move(q[i]));
        // The next element slides into position i, so i is not advanced in this branch.
        q.erase(q.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    for (InFlight &f : due) {
      switch (f.uri) {
        case URI_PStreamMessage:
        case URI_PStreamMessageRexferred:
          // The pointer is set only now, after the last move of the record: a short string keeps
          // its bytes inside the object, so an earlier pointer would dangle.
          borrow_str(&f.msg.payload, f.payload);
          data_stream_engine_on_message(f.to->mgr, &f.msg, now);
          break;
        case URI_PStreamMessageSync:
          data_stream_engine_on_sync(f.to->mgr, &f.sync, now);
          break;
        case URI_PStreamMessageNak:
          f.nak.list.values = f.list.data();
          f.nak.list.count = static_cast<uint16_t>(f.list.size());
          data_stream_engine_on_nak(f.to->mgr, &f.nak, now);
          break;
      }
    }
  }
  static void borrow_str(kosu_dynamic_bytes_t *b, std::string &s) {
    b->count = static_cast<uint16_t>(s.size());
    // Marks the bytes as borrowed: they belong to the string, and code that checks this flag will
    // not free them.
    b->allocated = 0;
    b->values = s.empty() ? nullptr : &s[0];
  }
};

Peer *peer_of(void *ctx) { return static_cast<Peer *>(ctx); }

int relay_send(void *ctx, uint16_t uri, const kosu_type_info_t *, const void *m, int) {
  Peer *from = peer_of(ctx);
  Relay *r = from->relay;
  const uint64_t now = g_now_ms.load();
  Peer *to = r->other(from);
  // The sender is told the send worked, as with a packet lost on the way. The span includes its
  // start but not its end, so the default of 0 to 0 withholds nothing.
  if (to == &r->b && now >= r->withhold_from && now < r->withhold_to) return 0;
  InFlight f{};
  f.at = now + r->delay_ms;
  f.to = to;
  f.uri = uri;
  if (uri == URI_PStreamMessage) {
    f.msg = *static_cast<const PStreamMessage *>(m);
  } else if (uri == URI_PStreamMessageRexferred) {
    auto *x = static_cast<const PStreamMessageRexferred *>(m);
    // A resend is rewritten into the ordinary message struct, so Deliver can pass both kinds to
    // the same handler.
    f.msg.cid = x->cid, f.msg.uid = x->uid, f.msg.stream_id = x->stream_id, f.msg.seq = x->seq;
    f.msg.sent_ts = x->sent_ts;
    f.msg.payload = x->payload;
  } else if (uri == URI_PStreamMessageSync) {
    f.sync = *static_cast<const PStreamMessageSync *>(m);
  } else if (uri == URI_PStreamMessageNak) {
    f.nak = *static_cast<const PStreamMessageNak *>(m);
    auto *v = static_cast<const uint32_t *>(f.nak.list.values);
    f.list.assign(v, v + f.nak.list.count);
    // The struct copy still points at the sender's array. The numbers are already in f.list, so
    // the borrowed pointer is cleared; Deliver sets a new one.
    kosu_dynamic_array_init(&f.nak.list);
  } else {
    // Other kinds, such as unreliable messages, are not relayed; the outage test uses only a
    // reliable stream.
    return 0;
  }
  if (uri == URI_PStreamMessage || uri == URI_PStreamMessageRexferred) {
    // Takes the bytes while the sender's buffer is still valid, then clears the pointer so the
    // queued record depends on nothing outside itself.
    f.payload = bytes_str(f.msg.payload);
    kosu_dynamic_array_init(&f.msg.payload);
  }
  r->q.push_back(std::move(f));
  return 0;
}
void relay_deliver(void *ctx, uint32_t, int, const char *d, size_t n, uint64_t) {
  peer_of(ctx)->delivered.emplace_back(d ? d : "", n);
}
void relay_error(void *ctx, int code, const char *text) {
  EXPECT_EQ(code, ERR_DATA_STREAM_TIME_OUT);
  peer_of(ctx)->errors.emplace_back(text);
}
bool relay_crypto(void *) { return false; }
int relay_crypt(void *, rtc_packet_t *) { return -1; }
bool relay_accept(void *ctx, uint32_t uid, kosu_ts_t) { return uid != peer_of(ctx)->uid; }
uint32_t relay_uid(void *ctx) { return peer_of(ctx)->uid; }

// relay_crypt fills both the encrypt and decrypt places. With encryption reported as off, its
// failure result would only show if the engine called it anyway.
const data_stream_ops_t kRelayOps = {relay_send,  relay_deliver, relay_error,  relay_crypto,
                                     relay_crypt, relay_crypt,   relay_accept, rec_rtt,
                                     rec_cid,     relay_uid};

struct OutageCase {
  const char *name;
  uint64_t outage_ms;
  uint64_t every_ms;  // one message each
  int count;
};

void PrintTo(const OutageCase &c, std::ostream *os) { *os << c.name; }

class DataStreamOutageTest : public ::testing::TestWithParam<OutageCase> {
 protected:
  void SetUp() override {
    g_now_ms = 1000000;
    kosu_tick_set_source(clock_read_ns);
    for (Peer *p : {&relay.a, &relay.b}) {
      p->relay = &relay;
      p->mgr = data_stream_engine_create(&kRelayOps, p);
      ASSERT_NE(p->mgr, nullptr);
    }
    relay.a.uid = 7;
    relay.b.uid = 42;
  }
  void TearDown() override {
    for (Peer *p : {&relay.a, &relay.b}) data_stream_engine_destroy(p->mgr);
    kosu_tick_set_source(nullptr);
  }
  // 10 ms steps: the relay delivers, the 50 ms timers run, `each` sends.
  void Run(uint64_t ms, const std::function<void(uint64_t)> &each = nullptr) {
    for (uint64_t t = 0; t < ms; t += 10) {
      g_now_ms += 10;
      const uint64_t now = g_now_ms.load();
      // Arrivals come before the timers, so a message due in this step can close a gap before the
      // engine decides to ask for it or give it up.
      relay.Deliver(now);
      if (each) each(now);
      // The clock starts at a multiple of the timer period and moves by 10, so it lands on each
      // period exactly.
      if (now % DATA_STREAM_TIMER_MS == 0)
        for (Peer *p : {&relay.a, &relay.b}) data_stream_engine_on_timer(p->mgr, now);
    }
  }
  Relay relay;
};

// The relay withholds every message toward the receiver for a while, longer than a silent
// receive record lives. Each message the sender's API took is then delivered once and in
// order, or counted as missed in a 626 event: none goes unaccounted for.
TEST_P(DataStreamOutageTest, EveryAcceptedMessageIsDeliveredInOrderOrReportedMissed) {
  const OutageCase &c = GetParam();
  int id = 0;
  ASSERT_EQ(data_stream_engine_create_stream(relay.a.mgr, &id, true, true, g_now_ms.load()), 0);
  const uint64_t start = g_now_ms.load();
  // Two seconds of normal traffic come first, so the receiver already has a record and a position
  // when the outage begins.
  relay.withhold_from = start + 2000;
  relay.withhold_to = relay.withhold_from + c.outage_ms;
  int sent = 0;
  // Covers all sends and the outage, plus 20 s for requests, resends and give-ups to finish. For
  // the first case that is 300 x 40 + 5000 + 20000 = 37000 ms.
  Run(static_cast<uint64_t>(c.count) * c.every_ms + c.outage_ms + 20000, [&](uint64_t now) {
    if (sent < c.count && (now - start) % c.every_ms == 0) {
      const std::string m = std::to_string(sent + 1);
      // Inside a lambda, ASSERT leaves only the lambda and the run goes on; the check of sent
      // afterwards is what ends the test.
      ASSERT_EQ(data_stream_engine_send_msg(relay.a.mgr, id, m.data(), m.size(), now), 0);
      sent++;
    }
  });
  ASSERT_EQ(sent, c.count);
  std::vector<int> got;
  for (const std::string &m : relay.b.delivered) got.push_back(std::stoi(m));
  // Strictly rising numbers rule out both a wrong order and a second delivery of the same message.
  for (size_t i = 1; i < got.size(); i++) ASSERT_LT(got[i - 1], got[i]) << "at " << i;
  int missed = 0;
  for (const std::string &t : relay.b.errors) {
    const size_t at = t.find("missed: ");
    ASSERT_NE(at, std::string::npos) << t;
    // "missed: " is 8 characters long, so the number starts at at + 8, and stoi stops at the
    // comma: "missed: 3, cached: 1" adds 3.
    missed += std::stoi(t.substr(at + 8));
  }
  EXPECT_EQ(static_cast<int>(got.size()) + missed, c.count)
      << got.size() << " delivered, " << missed << " reported missed";
  // Peer a only sends data and receives none, so it has no gaps to report.
  EXPECT_TRUE(relay.a.errors.empty());
  // If no message has been pushed out of the sender's cache, each one can still be resent after
  // the outage, so a missed count would mean the repair failed.
  if (c.count <= DATA_STREAM_CACHE_SLOTS) {
    EXPECT_EQ(missed, 0) << "all were still cached";
  }
}

// The first two outages end while sending goes on; 300 messages at 40 ms take 12 s. In the 30 s
// cases sending ends during the outage, so the receiver has to learn of the lost tail afterwards.
// The last case sends for 18 s at 20 ms, and about 800 of its 900 messages are withheld, so part
// of them can only be reported as missed.
INSTANTIATE_TEST_SUITE_P(Table, DataStreamOutageTest,
                         ::testing::Values(OutageCase{"outage_5s", 5000, 40, 300},
                                           OutageCase{"outage_8s", 8000, 40, 300},
                                           OutageCase{"outage_30s", 30000, 40, 300},
                                           OutageCase{"outage_30s_beyond_the_cache", 30000, 20,
                                                      900}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
