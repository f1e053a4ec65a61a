// The KCP engine on a fake clock: delivery over a simulated link under loss, reordering,
// duplication and outages, the segment header on the wire, the send caps, and the
// retransmission, fast-retransmission and congestion-window rules.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ikcp.h"
#include "tests/rdt/ikcp_sim.h"

namespace {

using rdt_sim::LinkModel;
using rdt_sim::Pipe;

// The user pointer handed to an engine. With `out` null a datagram goes nowhere after being
// recorded, and `now` is not read then, so those tests drive the engine purely by the time they
// pass to ze_ikcp_update. The pointers are borrowed and must outlive the engine's use of them.
struct Side {
  Pipe *out = nullptr;
  const uint32_t *now = nullptr;
  std::vector<std::string> wire;  // every datagram put out, when recording
  bool record = false;
};

// Recording comes before the link, so `wire` also holds datagrams that the link goes on to lose.
int SideOutput(const char *buf, int len, ze_ikcpcb *, void *user) {
  auto *s = static_cast<Side *>(user);
  if (s->record) s->wire.emplace_back(buf, static_cast<size_t>(len));
  if (s->out) s->out->Send(buf, len, *s->now);
  return 0;
}

using KcpPtr = std::unique_ptr<ze_ikcpcb, void (*)(ze_ikcpcb *)>;
// The engine keeps `side` as its user pointer, so a test declares the side before the engine. Two
// engines that talk to each other need the same conv, since input refuses a foreign one with -1.
KcpPtr Make(uint32_t conv, Side *side) {
  KcpPtr k(ze_ikcp_create(conv, side), ze_ikcp_release);
  k->output = SideOutput;
  return k;
}

enum class Profile { kCommand, kData };

// The command profile runs without the congestion window; the data profile keeps it and backs off
// more slowly.
void Configure(ze_ikcpcb *k, Profile p) {
  if (p == Profile::kCommand) {
    ze_ikcp_nodelay(k, 1, 20, 2, 1);
  } else {
    ze_ikcp_nodelay(k, 0, 20, 2, 0);
    // Must follow the nodelay call, which picks a minimum RTO of its own and would overwrite this
    // one.
    k->rx_minrto = 1000;
  }
  // Send window 128, receive window 256. The MTU of 1322 less the 28-byte header leaves 1294
  // payload bytes for each segment.
  ze_ikcp_wndsize(k, 128, 256);
  ze_ikcp_setmtu(k, 1400 - 78);
}

// The first four bytes hold the index and the rest follow from index and position, so a reader can
// rebuild the expected bytes from the message itself. Byte 4 of message 2 is 2 * 31 + 4 = 66.
// Lengths under 4 are raised to 4 to leave room for the index.
std::string Message(uint32_t i, size_t len) {
  std::string m(len < 4 ? 4 : len, '\0');
  memcpy(&m[0], &i, 4);
  for (size_t j = 4; j < m.size(); j++) m[j] = static_cast<char>((i * 31 + j) & 0xFF);
  return m;
}

// The flags start true and are cleared by the first bad message, so a run that delivers nothing
// still shows them true. They mean something just together with the `delivered` count.
struct SimResult {
  uint32_t delivered = 0;
  bool in_order = true, intact = true;
  uint32_t finished_at = 0;
};

// Sends `count` messages from a to b through the link and reads them at b.
SimResult RunSim(const LinkModel &model, Profile profile, uint32_t count, uint32_t seed) {
  uint32_t now = 0;
  // Each direction has its own generator, so losses on the way out are not mirrored on the
  // acknowledgements.
  Pipe ab(model, seed), ba(model, seed + 1);
  Side sa{&ab, &now}, sb{&ba, &now};
  KcpPtr a = Make(7, &sa), b = Make(7, &sb);
  Configure(a.get(), profile);
  Configure(b.get(), profile);
  std::mt19937 rng(seed + 2);
  SimResult r;
  uint32_t next = 0;
  // Far larger than the longest message of 6003 bytes, so a negative result from the read below
  // means there is no whole message yet, not that the buffer is too small.
  std::vector<char> buf(1 << 20);
  // The bound of 900 simulated seconds turns a stalled transfer into a failed count instead of an
  // endless loop.
  for (now = 0; now < 900000 && r.delivered < count; now += 10) {
    // Datagrams are taken in before the updates, so acknowledgements they cause can leave in the
    // flush of the same tick.
    ab.Deliver(now,
               [&](const std::string &d) { ze_ikcp_input(b.get(), d.data(), (long)d.size()); });
    ba.Deliver(now,
               [&](const std::string &d) { ze_ikcp_input(a.get(), d.data(), (long)d.size()); });
    // Keeps a bounded backlog in the sender. The check is made before each message, so one of five
    // fragments can take 255 waiting segments to 260.
    while (next < count && ze_ikcp_waitsnd(a.get()) < 256) {
      // Commands are 4 to 256 bytes and fit one segment. Data messages are 4 to 6003 bytes, which
      // at 1294 per segment makes up to five fragments, so reassembly is exercised too.
      const size_t len = profile == Profile::kCommand ? 4 + rng() % 253 : 4 + rng() % 6000;
      std::string m = Message(next, len);
      EXPECT_EQ(ze_ikcp_send(a.get(), m.data(), (int)m.size(), 0), 0);
      next++;
    }
    ze_ikcp_update(a.get(), now);
    ze_ikcp_update(b.get(), now);
    // Reads until nothing whole is left, since one datagram can fill a gap and release several
    // messages at once.
    for (;;) {
      int n = ze_ikcp_recv(b.get(), buf.data(), (int)buf.size(), nullptr);
      if (n < 0) break;
      uint32_t idx;
      memcpy(&idx, buf.data(), 4);
      // The index has to equal the number delivered so far, so a lost, repeated or swapped message
      // each shows up here.
      if (idx != r.delivered) r.in_order = false;
      if (std::string(buf.data(), (size_t)n) != Message(idx, (size_t)n)) r.intact = false;
      r.delivered++;
    }
  }
  r.finished_at = now;
  // The engine sets this state at the twentieth transmission of one segment; a run that got there
  // would have delivered by luck.
  EXPECT_NE(a->state, 0xFFFFFFFFu) << "the link was declared dead";
  return r;
}

struct SimCase {
  const char *name;
  LinkModel model;
};

// Each link model is run with both profiles.
class DeliveryTest : public ::testing::TestWithParam<std::tuple<SimCase, Profile>> {};

TEST_P(DeliveryTest, EveryMessageOnceInOrderAndIntact) {
  const SimCase &c = std::get<0>(GetParam());
  const Profile p = std::get<1>(GetParam());
  const uint32_t count = 400;
  // The seed fixes losses, jitter and message lengths, so a failure can be repeated from the seed
  // it prints.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SimResult r = RunSim(c.model, p, count, seed);
    EXPECT_EQ(r.delivered, count) << c.name << " seed " << seed;
    EXPECT_TRUE(r.in_order) << c.name << " seed " << seed;
    EXPECT_TRUE(r.intact) << c.name << " seed " << seed;
  }
}

// The default outage of [0, 0) is empty, so cases that leave it out lose nothing to it.
LinkModel Model(int loss, int dup, uint32_t delay, uint32_t jitter, uint32_t out_from = 0,
                uint32_t out_to = 0) {
  LinkModel m;
  m.loss_pct = loss;
  m.dup_pct = dup;
  m.delay_ms = delay;
  m.jitter_ms = jitter;
  m.outage_from = out_from;
  m.outage_to = out_to;
  return m;
}

// In "reorder" the delay ranges from 10 to 90 ms, so a datagram can overtake one sent up to 80 ms
// earlier. In "burst_outage" both directions are dead for four seconds, acknowledgements included.
const SimCase kCases[] = {
    {"clean", Model(0, 0, 30, 0)},
    {"loss10", Model(10, 0, 30, 30)},
    {"loss30", Model(30, 0, 30, 30)},
    {"reorder", Model(0, 0, 10, 80)},
    {"duplicate", Model(0, 30, 30, 10)},
    {"everything", Model(10, 10, 20, 60)},
    {"burst_outage", Model(0, 0, 30, 0, 500, 4500)},
};

INSTANTIATE_TEST_SUITE_P(Links, DeliveryTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Profile::kCommand, Profile::kData)),
                         [](const auto &info) {
                           // gtest accepts just letters, digits and underscores here and needs
                           // each name to be unique, which is why the case names have no spaces
                           // and the profile is appended: "loss10" gives loss10_cmd and
                           // loss10_data.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Profile::kCommand ? "_cmd" : "_data");
                         });

// ---- Segments on the wire ----

// Builds one segment as the wire has it, independently of the engine's encoder.
std::string Seg(uint8_t cmd, uint32_t conv, uint32_t sn, uint32_t una, uint16_t wnd, uint32_t ts,
                const std::string &data = "", uint8_t frg = 0, uint8_t byte2 = 0,
                uint32_t len_override = 0xFFFFFFFF) {
  // 0xFFFFFFFF stands for "use the real size", so that one value cannot be forged as a length.
  // Other overrides let the field disagree with the bytes that follow.
  const uint32_t len = len_override == 0xFFFFFFFF ? (uint32_t)data.size() : len_override;
  // The header is 28 bytes. Bytes 1 and 3 are not written below and stay zero.
  std::string s(28, '\0');
  auto be32 = [&](size_t at, uint32_t v) {
    s[at] = (char)(v >> 24), s[at + 1] = (char)(v >> 16), s[at + 2] = (char)(v >> 8),
    s[at + 3] = (char)v;
  };
  s[0] = 1;
  s[2] = (char)byte2;
  be32(4, conv);
  s[8] = (char)cmd;
  s[9] = (char)frg;
  s[10] = (char)(wnd >> 8), s[11] = (char)wnd;
  be32(12, ts);
  be32(16, sn);
  be32(20, una);
  be32(24, len);
  return s + data;
}

TEST(IkcpWire, SegmentHeaderIsBigEndianWithVersionTypeAndMarks) {
  // The conv and the time used here have four different bytes each, so a swapped byte order cannot
  // pass unnoticed.
  uint32_t now = 0;
  Side side{nullptr, &now};
  side.record = true;
  KcpPtr k = Make(0x01020304, &side);
  k->version = 1;
  k->msgtype = 1;
  ASSERT_EQ(ze_ikcp_send(k.get(), "abc", 3, 1), 0);
  k->cwnd = 2;  // the first flush would otherwise only open the window
  // No window size was set, so the segment advertises the default of 255.
  ze_ikcp_update(k.get(), 0x0A0B0C0D);
  ASSERT_EQ(side.wire.size(), 1u);
  // Hand-made: version 1, flags 0, msgtype 1 | encrypted 0x20, conv, PUSH, frg 0, wnd 255,
  // ts, sn 0, una 0, len 3, data.
  const unsigned char expect[] = {1, 0, 0x21, 0, 1, 2, 3, 4, 81, 0, 0, 255, 0x0A, 0x0B, 0x0C, 0x0D,
                                  0, 0, 0,    0, 0, 0, 0, 0, 0,  0, 0, 3,   'a',  'b',  'c'};
  // The length is passed explicitly because the expected bytes contain zeros, which would end a C
  // string early.
  EXPECT_EQ(side.wire[0], std::string((const char *)expect, sizeof(expect)));
}

// The output set by ze_ikcp_setoutput takes the datagrams; ze_ikcp_check names the next due
// update: at once before the first, then the next flush, or a segment's resend when sooner.
TEST(IkcpApi, SetoutputTakesTheDatagramsAndCheckNamesTheNextDueUpdate) {
  uint32_t now = 0;
  Side side{nullptr, &now};
  side.record = true;
  KcpPtr k(ze_ikcp_create(9, &side), ze_ikcp_release);
  ze_ikcp_setoutput(k.get(), SideOutput);
  // A flush interval of a second is long enough for a resend to fall due between two flushes,
  // which the later checks need.
  ASSERT_EQ(ze_ikcp_interval(k.get(), 1000), 0);
  EXPECT_EQ(ze_ikcp_check(k.get(), 5), 5u);  // never updated
  ze_ikcp_update(k.get(), 0);
  EXPECT_EQ(ze_ikcp_check(k.get(), 10), 1000u);  // nothing outstanding: the next flush
  ASSERT_EQ(ze_ikcp_send(k.get(), "abc", 3, 0), 0);
  // Opens the window so that the message leaves in the flush at 1000.
  k->cwnd = 2;
  ze_ikcp_update(k.get(), 1000);
  ASSERT_EQ(side.wire.size(), 1u);
  // Sent at 1000 with the default rto of 200 plus an eighth: resend due at 1225.
  EXPECT_EQ(ze_ikcp_check(k.get(), 1100), 1225u);
  // The next flush would be at 2000, but the resend was due at 1225; a time already past is
  // reported as the current one, not as an earlier one.
  EXPECT_EQ(ze_ikcp_check(k.get(), 1300), 1300u);  // overdue: at once
  EXPECT_EQ(ze_ikcp_check(nullptr, 7), 7u);
}

TEST(IkcpWire, RetransmissionCarriesTheMarkAndReceiverCountsIt) {
  uint32_t now = 0;
  Side sa{nullptr, &now}, sb{nullptr, &now};
  sa.record = true;
  KcpPtr a = Make(9, &sa), b = Make(9, &sb);
  ze_ikcp_send(a.get(), "x", 1, 0);
  a->cwnd = 2;
  ze_ikcp_update(a.get(), 0);
  ze_ikcp_update(a.get(), 1000);  // past the initial RTO of 200 ms
  ASSERT_EQ(sa.wire.size(), 2u);
  EXPECT_EQ((uint8_t)sa.wire[0][2] & 0x10, 0);
  EXPECT_EQ((uint8_t)sa.wire[1][2] & 0x10, 0x10);
  // Just the second copy reaches the receiver, as if the first had been lost. It is new data
  // there, and the mark alone makes it count as a retransmission.
  ASSERT_EQ(ze_ikcp_input(b.get(), sa.wire[1].data(), (long)sa.wire[1].size()), 0);
  EXPECT_EQ(b->stat.recv_retx_pkts, 1u);
  EXPECT_EQ(a->stat.send_retx_pkts, 1u);
  int enc = -1;
  char buf[8];
  EXPECT_EQ(ze_ikcp_recv(b.get(), buf, sizeof(buf), &enc), 1);
  // The message was sent with the encrypted flag 0, and the retransmission mark beside it must not
  // leak into that flag.
  EXPECT_EQ(enc, 0);
}

TEST(IkcpWire, MalformedDatagramsAreRefused) {
  uint32_t now = 0;
  Side side{nullptr, &now};
  KcpPtr k = Make(5, &side);
  // -1 means a short header or a foreign conv, -2 a length that does not fit the datagram or the
  // command, -3 a bad command or a segment outside the limits. A frg of 255 announces 256
  // fragments, one more than the default window of 255 can hold.
  struct Case {
    const char *what;
    std::string bytes;
    int expect;
  } cases[] = {
      {"27 bytes", std::string(27, '\0'), -1},
      {"foreign conv", Seg(81, 6, 0, 0, 255, 0, "a"), -1},
      {"len beyond the datagram", Seg(81, 5, 0, 0, 255, 0, "a", 0, 0, 2), -2},
      {"len with the top bit", Seg(81, 5, 0, 0, 255, 0, "", 0, 0, 0x80000001u), -2},
      {"command 80", Seg(80, 5, 0, 0, 255, 0), -3},
      {"command 85", Seg(85, 5, 0, 0, 255, 0), -3},
      {"ack with data", Seg(82, 5, 0, 0, 255, 0, "zz"), -2},
      {"more fragments than the window", Seg(81, 5, 0, 0, 255, 0, "a", 255), -3},
      {"segment beyond the largest MTU", Seg(81, 5, 0, 0, 255, 0, std::string(1473, 'q')), -3},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ze_ikcp_input(k.get(), c.bytes.data(), (long)c.bytes.size()), c.expect) << c.what;
  EXPECT_EQ(ze_ikcp_input(k.get(), nullptr, 40), -1);
  // None of the refused segments may have left anything in either receive list.
  EXPECT_EQ(k->nrcv_buf + k->nrcv_que, 0u);
  // A bad segment after a good one keeps the good one.
  std::string two = Seg(81, 5, 0, 0, 255, 0, "ok") + Seg(99, 5, 1, 0, 255, 0);
  // A negative result does not mean that nothing was taken: segments ahead of the bad one have
  // already been stored.
  EXPECT_EQ(ze_ikcp_input(k.get(), two.data(), (long)two.size()), -3);
  char buf[4];
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr), 2);
}

// A segment acknowledging more than was sent (forged, or flipped on the way) is refused, so
// the messages still waiting for their acknowledgement stay queued and arrive.
TEST(IkcpWire, AcknowledgementBeyondWhatWasSentIsRefused) {
  uint32_t now = 0;
  Side side{nullptr, &now};
  KcpPtr k = Make(5, &side);
  // Three one-byte messages become sn 0 to 2, so the largest acceptable una is 3.
  for (const char *m : {"a", "b", "c"}) ASSERT_EQ(ze_ikcp_send(k.get(), m, 1, 0), 0);
  k->cwnd = 4;
  ze_ikcp_update(k.get(), 0);
  ASSERT_EQ(k->snd_nxt, 3u);
  ASSERT_EQ(k->nsnd_buf, 3u);
  // una names the next sn the peer expects. 4 is the smallest value beyond what was sent, and
  // 0x7fffffff is still ahead of 3 when the difference is taken as a signed 32-bit number.
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"ack with una 4", Seg(82, 5, 0, 4, 255, 0)},
      {"push with una 1000", Seg(81, 5, 0, 1000, 255, 0, "x")},
      {"probe with una 0x7fffffff", Seg(83, 5, 0, 0x7fffffffu, 255, 0)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ze_ikcp_input(k.get(), c.bytes.data(), (long)c.bytes.size()), -3) << c.what;
    EXPECT_EQ(k->nsnd_buf, 3u) << c.what;
  }
  // The data in the push with the bad una was refused along with its header.
  EXPECT_EQ(k->nrcv_buf + k->nrcv_que, 0u);
  const std::string all = Seg(82, 5, 2, 3, 255, 0);  // una at what was sent: all acknowledged
  // The ack names sn 2, while una 3 covers everything below 3, so this one segment empties the
  // send buffer.
  EXPECT_EQ(ze_ikcp_input(k.get(), all.data(), (long)all.size()), 0);
  EXPECT_EQ(k->nsnd_buf, 0u);
}

// ---- Sending ----

TEST(IkcpSend, FragmentCountsAndLimits) {
  uint32_t now = 0;
  Side side{nullptr, &now};
  KcpPtr k = Make(1, &side);
  // The default MTU of 1400 less the 28-byte header.
  ASSERT_EQ(k->mss, 1372u);
  // Room for 255 fragments, so the refused length of 1372 * 254 + 1 still lies inside the buffer.
  std::vector<char> big(1372 * 255);
  struct Case {
    int len;
    int result;
    uint32_t segments;
  } cases[] = {
      {0, 0, 1}, {1372, 0, 1}, {1373, 0, 2}, {1372 * 254, 0, 254}, {1372 * 254 + 1, -3, 0}};
  // An empty message takes one segment of its own. One byte past 254 full fragments is refused
  // whole, with no part of it left queued. No update runs in between, so the queue just grows.
  for (const Case &c : cases) {
    const uint32_t before = k->nsnd_que;
    EXPECT_EQ(ze_ikcp_send(k.get(), big.data(), c.len, 0), c.result) << c.len;
    EXPECT_EQ(k->nsnd_que - before, c.segments) << c.len;
  }
  EXPECT_EQ(ze_ikcp_send(k.get(), big.data(), -1, 0), -1);
  // The 1373-byte message: first fragment frg 1, then frg 0.
  const ze_IKCPSEG *first = reinterpret_cast<const ze_IKCPSEG *>(k->snd_queue.next->next->next);
  // The empty message and the 1372-byte one hold one node each, so the third node starts the
  // 1373-byte message. frg counts the fragments still to come and reaches 0 on the last.
  EXPECT_EQ(first->frg, 1u);
  EXPECT_EQ(first->len, 1372u);
}

TEST(IkcpSend, ByteCapRefusesWholeMessagesAndReleasesBelowHalf) {
  uint32_t now = 0;
  Pipe ab(LinkModel{}, 1), ba(LinkModel{}, 2);
  Side sa{&ab, &now}, sb{&ba, &now};
  KcpPtr a = Make(3, &sa), b = Make(3, &sb);
  // 600 bytes fit under the cap, but 600 + 500 = 1100 do not, so the second message is refused
  // with -4 and the counters keep their values.
  a->nsnd_bytes_max = 1000;
  std::string m600(600, 'a'), m500(500, 'b');
  EXPECT_EQ(ze_ikcp_send(a.get(), m600.data(), 600, 0), 0);
  EXPECT_EQ(ze_ikcp_send(a.get(), m500.data(), 500, 0), -4);
  EXPECT_EQ(a->nsnd_que, 1u);
  EXPECT_EQ(a->nsnd_bytes, 600u);
  // Release needs fewer than 500 bytes queued, half the cap, and 600 are. The gap between the two
  // limits keeps a blocked caller from being woken for every acknowledged packet.
  EXPECT_EQ(ze_ikcp_can_release_block(a.get()), 0);
  // Bytes stay counted until they are acknowledged, so the peer has to be updated as well for its
  // acknowledgements to flow back.
  for (now = 0; now < 2000 && a->nsnd_bytes; now += 10) {
    ab.Deliver(now,
               [&](const std::string &d) { ze_ikcp_input(b.get(), d.data(), (long)d.size()); });
    ba.Deliver(now,
               [&](const std::string &d) { ze_ikcp_input(a.get(), d.data(), (long)d.size()); });
    ze_ikcp_update(a.get(), now);
    ze_ikcp_update(b.get(), now);
  }
  EXPECT_EQ(a->nsnd_bytes, 0u);
  EXPECT_EQ(a->nsnd_pkts, 0u);
  EXPECT_EQ(a->inflight, 0u);
  EXPECT_EQ(ze_ikcp_can_release_block(a.get()), 1);
  EXPECT_EQ(ze_ikcp_send(a.get(), m500.data(), 500, 0), 0);
  EXPECT_EQ(ze_ikcp_can_release_block(a.get()), 0);  // 500 is not below half of 1000
}

// ---- Receiving ----

TEST(IkcpRecv, MessageLargerThanTheBufferCanBeDiscardedAndTheNextOneRead) {
  uint32_t now = 0;
  Side side{nullptr, &now};
  KcpPtr k = Make(5, &side);
  std::string big(3000, 'B');
  // Three fragments of 1000 bytes, then a small message.
  std::string dg = Seg(81, 5, 0, 0, 255, 0, big.substr(0, 1000), 2) +
                   Seg(81, 5, 1, 0, 255, 0, big.substr(1000, 1000), 1) +
                   Seg(81, 5, 2, 0, 255, 0, big.substr(2000), 0) + Seg(81, 5, 3, 0, 255, 0, "next");
  // One datagram may carry several segments; the size limit on input applies to each segment, not
  // to their sum.
  ASSERT_EQ(ze_ikcp_input(k.get(), dg.data(), (long)dg.size()), 0);
  char buf[100];
  EXPECT_EQ(ze_ikcp_peeksize(k.get()), 3000);
  // -3 says that a message is ready but the buffer is too small. It stays at the head and holds
  // back "next" until it is discarded.
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr), -3);
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr), -3);  // it stays: the caller drops it
  EXPECT_EQ(ze_ikcp_discard(k.get()), 3000);
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr), 4);
  EXPECT_EQ(std::string(buf, 4), "next");
  EXPECT_EQ(ze_ikcp_discard(k.get()), -1);
}

TEST(IkcpRecv, IncompleteMessagePeeksAndDuplicatesAreDropped) {
  uint32_t now = 0;
  Side side{nullptr, &now};
  KcpPtr k = Make(5, &side);
  std::string first = Seg(81, 5, 0, 0, 255, 0, "ab", 1);
  ze_ikcp_input(k.get(), first.data(), (long)first.size());
  // The same fragment again. If it were stored, the message read below would be wrong or the last
  // read would not find the queue empty.
  ze_ikcp_input(k.get(), first.data(), (long)first.size());
  char buf[16];
  // -2 means the first fragment is here but the message is not whole; -1, at the end, means there
  // is nothing at all.
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr), -2);
  std::string second = Seg(81, 5, 1, 0, 255, 0, "cd", 0);
  ze_ikcp_input(k.get(), second.data(), (long)second.size());
  // A negative length asks for a peek: the bytes are copied and the message stays for the next
  // read.
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, -(int)sizeof(buf), nullptr), 4);  // peek
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Two fragments, counted once for the peek and once for the real read.
  EXPECT_EQ(k->stat.deli_pkts, 4u);  // the peek counts too
  EXPECT_EQ(ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr), -1);
}

TEST(IkcpRecv, AcknowledgementsPendingBetweenFlushesAreCapped) {
  uint32_t now = 0;
  Side side{nullptr, &now};
  KcpPtr k = Make(5, &side);
  // Old segments are acknowledged again and again, never stored.
  std::string s = Seg(81, 5, 0, 0, 255, 0, "z");
  ze_ikcp_input(k.get(), s.data(), (long)s.size());
  char buf[4];
  // Once read, sn 0 lies behind the window, so each copy fed in below is old.
  ze_ikcp_recv(k.get(), buf, sizeof(buf), nullptr);
  // No update runs here, so nothing empties the list. Without the cap, a peer repeating one old
  // segment could grow it without limit.
  for (int i = 0; i < ze_IKCP_ACKLIST_MAX + 500; i++)
    ze_ikcp_input(k.get(), s.data(), (long)s.size());
  EXPECT_EQ(k->ackcount, (uint32_t)ze_IKCP_ACKLIST_MAX);
  EXPECT_EQ(k->nrcv_buf + k->nrcv_que, 0u);
}

// ---- Retransmission and congestion ----

// A sender with n segments in flight, its datagrams recorded.
struct Sender {
  // The declaration order matters: `side` takes the address of `now` and the engine that of
  // `side`, so a Sender must also stay where it was built.
  uint32_t now = 0;
  Side side{nullptr, &now};
  KcpPtr k = Make(4, &side);
  explicit Sender(int n, int nodelay = 0, int resend = 2, int nc = 0) {
    side.record = true;
    ze_ikcp_nodelay(k.get(), nodelay, 10, resend, nc);
    ze_ikcp_wndsize(k.get(), 256, 256);
    // Wide enough for the n segments to leave in the single flush at time 0. They carry ts 0,
    // which the acknowledgements built by the tests echo.
    k->cwnd = 200;
    for (int i = 0; i < n; i++) ze_ikcp_send(k.get(), "p", 1, 0);
    ze_ikcp_update(k.get(), 0);
  }
  void Input(const std::string &d) {
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_EQ(ze_ikcp_input(k.get(), d.data(), (long)d.size()), 0);
  }
  // Walks the circular list until it is back at its head. The cast relies on the list node being
  // the first member of a segment. Null means sn is no longer in flight; a returned pointer is
  // good until that segment is acknowledged.
  const ze_IKCPSEG *SndSeg(uint32_t sn) {
    for (ze_IQUEUEHEAD *p = k->snd_buf.next; p != &k->snd_buf; p = p->next) {
      auto *s = reinterpret_cast<const ze_IKCPSEG *>(p);
      if (s->sn == sn) return s;
    }
    return nullptr;
  }
};

TEST(IkcpRetransmit, AcksInOneDatagramRaiseFastackByTheirCount) {
  Sender s(8);
  // una stays 0, so sn 0 to 4 remain in flight and each is passed over by three acknowledgements.
  // They count singly even though they share one datagram.
  s.Input(Seg(82, 4, 5, 0, 255, 0) + Seg(82, 4, 6, 0, 255, 0) + Seg(82, 4, 7, 0, 255, 0));
  for (uint32_t sn = 0; sn < 5; sn++) EXPECT_EQ(s.SndSeg(sn)->fastack, 3u) << sn;
  EXPECT_EQ(s.SndSeg(5), nullptr);
}

TEST(IkcpRetransmit, FastResendWaitsTwiceTheSmoothedRttAndNeverWithoutCwnd) {
  for (int nc : {0, 1}) {
    Sender s(4, 0, 2, nc);
    // An RTT sample of 100 ms from an ack of sn 3 at t=100; sn 0..2 get fastack 1.
    s.now = 100;
    // Moves the engine's clock to 100 first; the ack echoes ts 0, which makes the sample 100 ms.
    ze_ikcp_update(s.k.get(), 100);
    s.Input(Seg(82, 4, 3, 0, 255, 0));
    ASSERT_EQ(s.k->rx_srtt, 100);
    s.Input(Seg(82, 4, 3, 0, 255, 0));  // sn 0..2 now at fastack 2
    const size_t sent = s.side.wire.size();
    // The first sends were stamped while srtt was 0, so a fast resend is due at once.
    s.now = 150;
    // The ordinary timeout is not due before 225, so a resend at 150 can come from the fast path
    // alone.
    ze_ikcp_update(s.k.get(), 150);
    if (nc) {
      EXPECT_EQ(s.side.wire.size(), sent) << "nocwnd never fast-resends";
      EXPECT_EQ(s.k->congstate, ze_CONGEST_SLOW_START);
      continue;
    }
    ASSERT_GT(s.side.wire.size(), sent);
    EXPECT_EQ(s.SndSeg(0)->xmit, 2u);
    // The next fast resend is barred until twice the srtt of 100 has gone by, at 350. The two
    // updates below, at 340 and 360, fall on either side of it.
    EXPECT_EQ(s.SndSeg(0)->fastresendts, 150u + 200u);
    EXPECT_EQ(s.k->congstate, ze_CONGEST_RECOVERY);
    // Fresh evidence right away: not before 2 * srtt since the resend.
    s.Input(Seg(82, 4, 3, 0, 255, 0) + Seg(82, 4, 3, 0, 255, 0));
    const size_t after = s.side.wire.size();
    s.now = 340;
    ze_ikcp_update(s.k.get(), 340);
    EXPECT_EQ(s.SndSeg(0)->xmit, 2u) << "resent again before 2 * srtt";
    s.now = 360;
    ze_ikcp_update(s.k.get(), 360);
    EXPECT_EQ(s.SndSeg(0)->xmit, 3u);
    EXPECT_GT(s.side.wire.size(), after);
  }
}

TEST(IkcpCongestion, RecoveryHalvesInflightOrCwndClampedTo32And256) {
  // The threshold is half of the larger of the two values, held within 32 to 256: 100/40 gives 50,
  // 20/120 gives 60, 10/10 gives 5 and is raised to 32, 1000/40 gives 500 and is cut to 256.
  struct Case {
    uint32_t inflight, cwnd, ssthresh;
  } cases[] = {{100, 40, 50}, {10, 10, 32}, {1000, 40, 256}, {20, 120, 60}};
  for (const Case &c : cases) {
    Sender s(1);
    s.k->cwnd = 200;
    s.now = 10;
    ze_ikcp_update(s.k.get(), 10);
    s.Input(Seg(82, 4, 1, 0, 255, 0));  // no such sn: nothing acked, fastack of sn 0 += 1
    ze_ikcp_send(s.k.get(), "q", 1, 0);
    // Set again so that the window cannot be what holds sn 1 back.
    s.k->cwnd = 200;
    s.now = 20;
    ze_ikcp_update(s.k.get(), 20);  // sn 1 goes out
    s.Input(Seg(82, 4, 1, 0, 255, 0) + Seg(82, 4, 1, 0, 255, 0));
    // sn 0: fastack >= 2, one fast resend adds 1 to inflight.
    s.k->inflight = c.inflight - 1;
    // Both inputs are overwritten just before the flush that does the fast resend, so the
    // threshold is worked out from the values of the case.
    s.k->cwnd = c.cwnd;
    s.now = 30;
    ze_ikcp_update(s.k.get(), 30);
    EXPECT_EQ(s.k->congstate, ze_CONGEST_RECOVERY) << c.inflight << "/" << c.cwnd;
    EXPECT_EQ(s.k->ssthresh, c.ssthresh) << c.inflight << "/" << c.cwnd;
    // The window is the threshold plus the fast-resend limit of 2 given to the Sender.
    EXPECT_EQ(s.k->cwnd, c.ssthresh + 2) << c.inflight << "/" << c.cwnd;
  }
}

TEST(IkcpCongestion, TimeoutRestartsSlowStartFromTwo) {
  struct Case {
    uint32_t window, ssthresh;
  } cases[] = {{20, 32}, {100, 50}, {600, 256}};
  for (const Case &c : cases) {
    Sender s(1);
    ze_ikcp_wndsize(s.k.get(), (int)c.window, 256);
    // With the peer's window and cwnd at 1000, the send window is the smallest of the three and
    // decides the result: 20 halves to 10 and is raised to 32, 100 gives 50, 600 gives 300 and is
    // cut to 256.
    s.k->rmt_wnd = 1000;
    s.k->cwnd = 1000;
    s.now = 10;
    ze_ikcp_update(s.k.get(), 10);  // first send
    s.now = 5000;
    ze_ikcp_update(s.k.get(), 5000);  // past its RTO
    EXPECT_EQ(s.k->congstate, ze_CONGEST_SLOW_START);
    EXPECT_EQ(s.k->ssthresh, c.ssthresh) << c.window;
    EXPECT_EQ(s.k->cwnd, 2u);
  }
}

TEST(IkcpCongestion, WindowGrowsByAcksInSlowStartThenByOnePerWindow) {
  Sender s(64);
  // Lowered after the 64 segments have left, so there are enough in flight for the 37
  // acknowledgements below while the window starts just under the threshold.
  s.k->cwnd = 30;
  s.k->ssthresh = 32;
  s.now = 10;
  ze_ikcp_update(s.k.get(), 10);
  // Three acks with una: slow start adds 3 (the count of acks in the datagram).
  s.Input(Seg(82, 4, 0, 1, 255, 10) + Seg(82, 4, 1, 2, 255, 10) + Seg(82, 4, 2, 3, 255, 10));
  // Slow start may step over the threshold of 32 within one datagram; the mode changes with later
  // acknowledgements.
  EXPECT_EQ(s.k->cwnd, 33u);
  EXPECT_EQ(s.k->congstate, ze_CONGEST_SLOW_START);
  // Above the threshold: 33 acks make one more packet of window.
  for (uint32_t sn = 3; sn < 3 + 33; sn++) s.Input(Seg(82, 4, sn, sn + 1, 255, 10));
  EXPECT_EQ(s.k->cwnd, 34u);
  EXPECT_EQ(s.k->congstate, ze_CONGEST_AVOID);
  // The peer's window bounds it.
  s.Input(Seg(84, 4, 0, 36, 20, 0));
  s.Input(Seg(82, 4, 36, 37, 20, 10));
  // The window of 34 is cut to the 20 the peer advertises.
  EXPECT_EQ(s.k->cwnd, 20u);
}

TEST(IkcpRto, BackOffPerNodelayModeAndTheCap) {
  struct Case {
    int nodelay;
    uint32_t rto0, rto1, rto2;
  } cases[] = {
      {0, 200, 400, 800},  // rto + max(rto, rx_rto)
      {1, 200, 300, 450},  // rto + rto / 2
      {2, 200, 300, 400},  // rto + rx_rto / 2
  };
  for (const Case &c : cases) {
    Sender s(1, c.nodelay);
    // A resend reuses the same node and nothing is acknowledged here, so the pointer stays good
    // through both updates.
    const ze_IKCPSEG *seg = s.SndSeg(0);
    ASSERT_EQ(seg->rto, c.rto0);
    // Read from the segment rather than computed, because the first deadline can lie later than
    // the RTO: in mode 0 it is 200 plus an eighth, 225. Later deadlines are exactly one RTO after
    // the resend.
    uint32_t t = seg->resendts;
    s.now = t;
    ze_ikcp_update(s.k.get(), t);
    // Without a sample rx_rto stays 200. Mode 0 doubles, 200, 400, 800; mode 1 adds half of the
    // current value, 200, 300, 450; mode 2 adds a fixed 100, 200, 300, 400.
    EXPECT_EQ(seg->rto, c.rto1) << c.nodelay;
    EXPECT_EQ(seg->resendts, t + c.rto1);
    t = seg->resendts;
    s.now = t;
    ze_ikcp_update(s.k.get(), t);
    EXPECT_EQ(seg->rto, c.rto2) << c.nodelay;
  }
}

TEST(IkcpRto, RttSamplesSetTheRtoWithinItsBounds) {
  struct Case {
    uint32_t rtt;
    int nodelay;
    int32_t rto;
  } cases[] = {
      {10, 1, 30},        // srtt 10 + max(10, 20) = 30 -> floor 30 holds
      {10, 0, 100},       // floor 100
      {400, 0, 1200},     // 400 + 4 * 200
      {90000, 0, 20000},  // capped
  };
  for (const Case &c : cases) {
    Sender s(1, c.nodelay);
    s.now = c.rtt;
    // The ack echoes ts 0, so the engine's clock has to stand at the wanted RTT when it arrives. A
    // first sample sets the variation to half of itself: 400 gives 400 + 4 * 200 = 1200.
    ze_ikcp_update(s.k.get(), c.rtt);
    s.Input(Seg(82, 4, 0, 1, 255, 0));
    EXPECT_EQ(s.k->rx_rto, c.rto) << c.rtt;
  }
}

// Acknowledgements echo the time the peer writes: forged ones a whole clock half away must not
// overflow the smoothing (UBSan watches) and leave the RTO at its cap.
TEST(IkcpRto, ForgedEchoTimesStayWithinBounds) {
  Sender s(2);
  // An echo of 0 now gives a sample close to the largest signed 32-bit value. The first ack sets
  // the averages and the second goes through the smoothing, where multiplying in 32 bits would
  // overflow.
  s.now = 0x7FFFFFF0u;
  ze_ikcp_update(s.k.get(), s.now);
  s.Input(Seg(82, 4, 0, 0, 255, 0));
  s.Input(Seg(82, 4, 1, 0, 255, 0));
  s.Input(Seg(82, 4, 7, 0, 255, 0x80000000u));  // from the future: no sample
  EXPECT_EQ(s.k->rx_rto, 20000);
  EXPECT_GT(s.k->rx_srtt, 0);
  EXPECT_GE(s.k->rx_rttval, 0);
}

TEST(IkcpRto, TwentiethTransmissionMarksTheLinkDead) {
  Sender s(1, 1);
  // The constructor made the first transmission, so 18 timeouts bring the count to 19, one short
  // of the limit. Each step jumps straight to the segment's own deadline.
  for (int i = 0; i < 18; i++) {
    s.now = s.SndSeg(0)->resendts;
    ze_ikcp_update(s.k.get(), s.now);
  }
  EXPECT_EQ(s.SndSeg(0)->xmit, 19u);
  EXPECT_EQ(s.k->state, 0u);
  s.now = s.SndSeg(0)->resendts;
  ze_ikcp_update(s.k.get(), s.now);
  EXPECT_EQ(s.k->state, 0xFFFFFFFFu);
}

TEST(IkcpWindow, ClosedPeerWindowIsProbedAfterSevenSecondsThenLonger) {
  Sender s(1);
  s.Input(Seg(84, 4, 0, 0, 0, 0));  // the peer's window is 0
  s.side.wire.clear();
  s.now = 10;
  ze_ikcp_update(s.k.get(), 10);
  EXPECT_EQ(s.k->probe_wait, 7000u);
  // Counts by command, because resends of sn 0 go out on the same wire. It steps over each segment
  // by its header and the low 16 bits of its length.
  auto probes = [&]() {
    int n = 0;
    for (const std::string &d : s.side.wire)
      for (size_t at = 0; at + 28 <= d.size();
           at += 28 + ((uint8_t)d[at + 27] | (uint8_t)d[at + 26] << 8))
        n += (uint8_t)d[at + 8] == 83;
    return n;
  };
  // The wait was set at 10, so the probe is due at 7010 and the last update in this loop, at 7000,
  // is still too early.
  for (uint32_t t = 20; t < 7010; t += 10) ze_ikcp_update(s.k.get(), s.now = t);
  EXPECT_EQ(probes(), 0);
  ze_ikcp_update(s.k.get(), s.now = 7010);
  EXPECT_EQ(probes(), 1);
  // The wait grows by half each time: 7000 + 3500.
  EXPECT_EQ(s.k->probe_wait, 10500u);
  // A probe is answered with the window.
  Sender r(0);
  r.Input(Seg(83, 4, 0, 0, 255, 0));
  r.side.wire.clear();
  // Nothing is in flight here, so the one datagram can hold just the answer: command 84 with the
  // full receive window of 256.
  ze_ikcp_update(r.k.get(), 100);
  ASSERT_EQ(r.side.wire.size(), 1u);
  EXPECT_EQ((uint8_t)r.side.wire[0][8], 84);
  EXPECT_EQ((uint8_t)r.side.wire[0][10] << 8 | (uint8_t)r.side.wire[0][11], 256);
}

}  // namespace
