// Peer messages on a fake clock: compression rule, dialogues, the one resend and the time-out
// whatever the pass times, results, the send cache limit, and received-message handling.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kosu/kernel/mpq_internal.h"
#include "rtc_service.h"
#include "tests/kosu/test_mpq_util.h"
#include "tests/rtm/rtm_fixture.h"

namespace {

using rtm_test::InMessage;
using rtm_test::Manager;

std::string compressible(size_t n) { return std::string(n, 'a'); }

std::string noise(size_t n) {
  std::mt19937 g(7);
  std::string s(n, 0);
  for (auto &c : s) c = static_cast<char>(g());
  return s;
}

struct Out {
  PMessageV1 m;
  Out() { kosu_init_typed_obj(&PMessageV1_struct_type, &m); }
  ~Out() { kosu_fini_typed_obj(&PMessageV1_struct_type, &m); }
  std::string payload() const {
    return std::string(static_cast<const char *>(m.payload.values), m.payload.count);
  }
};

int send(Manager &t, const std::string &peer, uint64_t id, const std::string &body, kosu_ts_t now) {
  return rtm_send_peer_message_at(t.m, peer.c_str(), id,
                                  reinterpret_cast<const uint8_t *>(body.data()), body.size(), now);
}

struct CompressionCase {
  const char *name;
  std::string body;
  bool compression_on;
  bool compressed;
  bool deflated;  // zlib ran, whether its output was used or not
};

TEST(RtmSend, CompressionRuleAndDetails) {
  const CompressionCase cases[] = {
      {"128 bytes never", compressible(128), true, false, false},
      {"129 compressible", compressible(129), true, true, true},
      {"129 incompressible", noise(129), true, false, true},
      {"large compressible", compressible(31744), true, true, true},
      {"large incompressible, not even tried", noise(31744), true, false, false},
      {"setting off", compressible(5000), false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Manager t;
    t.m->enable_compression = c.compression_on;
    ASSERT_EQ(0, send(t, "bob", 9, c.body, 1000));
    auto sent = t.SentOf(URI_PMessageV1);
    ASSERT_EQ(1u, sent.size());
    Out o;
    ASSERT_TRUE(rtm_test::decode(&PMessageV1_struct_type, &o.m, sent[0].wire));
    EXPECT_EQ(c.compressed, (o.m.options & RTM_OPT_COMPRESSED) != 0);
    EXPECT_EQ(c.deflated, zip_streams_allocations(t.m->zip) > 0);
    if (c.compressed) {
      EXPECT_EQ(0u, o.m.details.count);
      EXPECT_LE(o.m.payload.count, c.body.size());
      // Independent inflate: zlib itself.
      std::vector<uint8_t> back(c.body.size());
      uLongf n = back.size();
      ASSERT_EQ(Z_OK, uncompress(back.data(), &n, static_cast<const Bytef *>(o.m.payload.values),
                                 o.m.payload.count));
      EXPECT_EQ(c.body, std::string(back.begin(), back.begin() + (long)n));
    } else {
      EXPECT_EQ(RTM_OPT_BASE, o.m.options);
      EXPECT_EQ(c.body, o.payload());
      ASSERT_EQ(1u, o.m.details.count);
      auto *p = static_cast<const str_str_pair_t *>(o.m.details.values);
      EXPECT_EQ("description", std::string((const char *)p->str1.values, p->str1.count));
      EXPECT_EQ("Binary", std::string((const char *)p->str2.values, p->str2.count));
    }
    EXPECT_EQ("alice", std::string((const char *)o.m.src_user_id.values, o.m.src_user_id.count));
    EXPECT_EQ("bob", std::string((const char *)o.m.dst_user_id.values, o.m.dst_user_id.count));
    EXPECT_EQ(t.m->instance_id, o.m.instance_id);
  }
}

// One manager's streams serve message after message: each sent body is a zlib stream of its
// own (zlib inflates it alone), each received one inflates to its body whatever came before,
// and after the first round trip of each kind nothing more is allocated for compression.
TEST(RtmSend, ReusedCompressionStreamsStayIndependentPerMessage) {
  Manager t;
  const std::string bodies[] = {compressible(8192), noise(4000) + compressible(200),
                                compressible(129), std::string(1024, 'q') + noise(64),
                                compressible(31744)};
  uint32_t allocs_after_first_round = 0;
  uint64_t seq = 0;
  for (int round = 0; round < 2; round++) {
    for (const auto &body : bodies) {
      SCOPED_TRACE(body.size());
      const size_t before = t.rec.sent.size();
      ASSERT_EQ(0, send(t, "bob", seq, body, 1000 + seq));
      ASSERT_EQ(before + 1, t.rec.sent.size());
      Out o;
      ASSERT_TRUE(rtm_test::decode(&PMessageV1_struct_type, &o.m, t.rec.sent.back().wire));
      ASSERT_TRUE(o.m.options & RTM_OPT_COMPRESSED);
      std::vector<uint8_t> back(body.size());
      uLongf n = back.size();
      ASSERT_EQ(Z_OK, uncompress(back.data(), &n, static_cast<const Bytef *>(o.m.payload.values),
                                 o.m.payload.count));
      EXPECT_EQ(body, std::string(back.begin(), back.begin() + (long)n));
      InMessage in("bob", "alice", 77, ++seq, o.m.options, o.payload());
      t.Receive(URI_PMessageV1, &PMessageV1_struct_type, in.msg, 100);
      ASSERT_EQ(seq, t.rec.data.size());
      EXPECT_EQ(body, t.rec.data.back());
    }
    if (round == 0) allocs_after_first_round = zip_streams_allocations(t.m->zip);
  }
  EXPECT_GT(allocs_after_first_round, 0u);
  EXPECT_EQ(allocs_after_first_round, zip_streams_allocations(t.m->zip));
}

TEST(RtmSend, IdleDialogueIsReplaced) {
  struct {
    kosu_ts_t gap;
    bool same_dialogue;
    uint64_t second_seq;
  } cases[] = {{9000, true, 2}, {10000, true, 2}, {11000, false, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.gap);
    Manager t;
    ASSERT_EQ(0, send(t, "bob", 1, "x", 1000));
    ASSERT_EQ(0, send(t, "bob", 2, "y", 1000 + c.gap));
    auto sent = t.SentOf(URI_PMessageV1);
    ASSERT_EQ(2u, sent.size());
    Out a, b;
    ASSERT_TRUE(rtm_test::decode(&PMessageV1_struct_type, &a.m, sent[0].wire));
    ASSERT_TRUE(rtm_test::decode(&PMessageV1_struct_type, &b.m, sent[1].wire));
    EXPECT_EQ(1u, a.m.seq);
    EXPECT_GE(a.m.dialogue_id, 1ull << 32);
    EXPECT_EQ(c.same_dialogue, a.m.dialogue_id == b.m.dialogue_id);
    EXPECT_EQ(c.second_seq, b.m.seq);
  }
}

// Pass times as a slow timer could produce them: a pass just before 6 s and the next one past
// 7 s must still resend once; the message then times out between 10 and 11 s.
TEST(RtmSend, OneResendWhateverThePassTimesThenTimeOut) {
  const std::vector<std::vector<kosu_ts_t>> passes = {
      {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000},
      {5999, 7000, 8100, 9200, 10300, 11400},
      {5950, 7050, 10050},
      {6999, 8000, 10001},
      {3000, 9900, 10900},
  };
  for (const auto &p : passes) {
    SCOPED_TRACE(::testing::PrintToString(p));
    Manager t;
    ASSERT_EQ(0, send(t, "bob", 5, "hello", 0));
    std::vector<kosu_ts_t> resent_at;
    kosu_ts_t timed_out_at = 0;
    for (kosu_ts_t now : p) {
      const size_t before = t.SentOf(URI_PMessageV1).size();
      rtm_check_tx_timeout(t.m, now, false);
      if (t.SentOf(URI_PMessageV1).size() > before) resent_at.push_back(now);
      if (!timed_out_at && !t.rec.results.empty()) timed_out_at = now;
    }
    ASSERT_EQ(1u, resent_at.size());
    EXPECT_GE(resent_at[0], 6000u);
    ASSERT_EQ(1u, t.rec.results.size());
    EXPECT_EQ(RTM_MSG_STATE_TIMEOUT, t.rec.results[0].state);
    EXPECT_EQ(5u, t.rec.results[0].msg_id);
    EXPECT_EQ("bob", t.rec.results[0].peer);
    EXPECT_GT(timed_out_at, 10000u);
    EXPECT_LE(timed_out_at, 11400u);
    EXPECT_EQ(1u, t.m->stat.total.tx_rexfer_times);
    EXPECT_EQ(1u, t.m->stat.total.tx_cnts_timeout);
    EXPECT_EQ(0u, t.m->tx_cached.count);
  }
}

TEST(RtmSend, ReloginResendsOnlyYoungMessages) {
  Manager t;
  ASSERT_EQ(0, send(t, "bob", 1, "old", 0));
  ASSERT_EQ(0, send(t, "bob", 2, "young", 3000));
  t.rec.sent.clear();
  rtm_check_tx_timeout(t.m, 5500, true);
  auto sent = t.SentOf(URI_PMessageV1);
  ASSERT_EQ(1u, sent.size());
  Out o;
  ASSERT_TRUE(rtm_test::decode(&PMessageV1_struct_type, &o.m, sent[0].wire));
  EXPECT_EQ("young", o.payload());
  EXPECT_EQ(2u, o.m.seq);
  // The aged resend is still owed to both.
  t.rec.sent.clear();
  rtm_check_tx_timeout(t.m, 9100, false);
  EXPECT_EQ(2u, t.SentOf(URI_PMessageV1).size());
}

TEST(RtmSend, ResultsAreMatchedOnceAndMissesCounted) {
  Manager t;
  ASSERT_EQ(0, send(t, "bob", 1, "a", 100));
  ASSERT_EQ(0, send(t, "bob", 2, "b", 100));
  const uint64_t dlg = rtm_find_peer(t.m, "bob")->dialogue_id;
  PMessageResV1 ok{t.m->instance_id, dlg, 1, 0}, unreachable{t.m->instance_id, dlg, 2, 1},
      unknown{t.m->instance_id, dlg, 7, 0};
  t.Receive(URI_PMessageResV1, &PMessageAckV1_struct_type, ok, 300);
  t.Receive(URI_PMessageResV1, &PMessageAckV1_struct_type, ok, 310);  // duplicate: skipped
  t.Receive(URI_PMessageResV1, &PMessageAckV1_struct_type, unreachable, 320);
  t.Receive(URI_PMessageResV1, &PMessageAckV1_struct_type, unknown, 330);
  ASSERT_EQ(2u, t.rec.results.size());
  EXPECT_EQ(1u, t.rec.results[0].msg_id);
  EXPECT_EQ(RTM_MSG_STATE_RECEIVED, t.rec.results[0].state);
  EXPECT_EQ(2u, t.rec.results[1].msg_id);
  EXPECT_EQ(RTM_MSG_STATE_UNREACHABLE, t.rec.results[1].state);
  EXPECT_EQ(1u, t.m->stat.total.tx_resmiss_times);
  EXPECT_EQ(100u, t.m->stat.total.tx_delay_min);  // (300 - 100) / 2
  EXPECT_EQ(0u, t.m->tx_cached.count);
}

TEST(RtmSend, FullCacheRefusesAndSendFailureCachesNothing) {
  Manager t;
  for (int i = 0; i < RTM_TX_SLOTS; i++) ASSERT_EQ(0, send(t, "bob", (uint64_t)i, "m", 10));
  EXPECT_EQ(-ERR_RTM_EXCEED_SND_BUFFER, send(t, "bob", 999, "m", 10));
  EXPECT_EQ(1u, t.m->stat.total.tx_reject_times);

  Manager f;
  f.rec.fail_send = true;
  EXPECT_EQ(-ERR_RTM_EXCEED_SND_BUFFER, send(f, "bob", 1, "m", 10));
  EXPECT_EQ(0u, f.m->tx_cached.count);
  EXPECT_EQ(1u, f.m->stat.total.tx_failed_times);
}

std::string deflated(const std::string &s) {
  std::vector<uint8_t> out(compressBound(s.size()));
  uLongf n = out.size();
  EXPECT_EQ(Z_OK, compress(out.data(), &n, (const Bytef *)s.data(), s.size()));
  return std::string(out.begin(), out.begin() + (long)n);
}

struct ReceiveCase {
  const char *name;
  uint64_t options;
  std::string payload;
  bool delivered;
  std::string expect;
  bool acked;
};

TEST(RtmReceive, DeliveryInflationAndAcknowledgement) {
  const std::string big = compressible(RTM_PAYLOAD_BUF + 1);
  const ReceiveCase cases[] = {
      {"plain", 3, "hi", true, "hi", true},
      {"deflated", 3 | 0x1000, deflated(compressible(20000)), true, compressible(20000), true},
      {"bit 13 also inflates", 3 | 0x2000, deflated("abc"), true, "abc", true},
      {"top byte 1: no ack", 3 | (1ull << 56), "hi", true, "hi", false},
      {"top byte 101: ack", 3 | (101ull << 56), "hi", true, "hi", true},
      {"corrupt deflate dropped", 3 | 0x1000, "not zlib", false, "", false},
      {"inflates past the buffer", 3 | 0x1000, deflated(big), false, "", false},
      {"plain past the buffer", 3, big, false, "", false},
      {"plain at the buffer", 3, compressible(RTM_PAYLOAD_BUF), true, compressible(RTM_PAYLOAD_BUF),
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Manager t;
    InMessage in("bob", "alice", 77, 1, c.options, c.payload);
    t.Receive(URI_PMessageV1, &PMessageV1_struct_type, in.msg, 100);
    ASSERT_EQ(c.delivered ? 1u : 0u, t.rec.data.size());
    if (c.delivered) {
      EXPECT_EQ(c.expect, t.rec.data[0]);
      EXPECT_EQ("bob", t.rec.data_from[0]);
    }
    auto acks = t.SentOf(URI_PMessageAckV1);
    ASSERT_EQ(c.acked ? 1u : 0u, acks.size());
    if (c.acked) {
      PMessageAckV1 a;
      ASSERT_TRUE(rtm_test::decode(&PMessageAckV1_struct_type, &a, acks[0].wire));
      EXPECT_EQ(in.msg.instance_id, a.instance_id);
      EXPECT_EQ(77u, a.dialogue_id);
      EXPECT_EQ(1u, a.seq);
      EXPECT_EQ(0u, a.code);
    }
  }
}

// A copy that comes again is delivered once; it is acked each time, since the sender resends
// only while it has no result (the ack or the result was lost), so its result comes instead of
// a time-out for a message that arrived.
TEST(RtmReceive, DuplicateDeliveredOnceAckedAgainAndOwnMessageSkipped) {
  Manager t;
  InMessage in("bob", "alice", 77, 4, 3, "once");
  for (int i = 0; i < 3; i++) t.Receive(URI_PMessageV1, &PMessageV1_struct_type, in.msg, 100);
  EXPECT_EQ(1u, t.rec.data.size());
  EXPECT_EQ(3u, t.SentOf(URI_PMessageAckV1).size());
  // Never delivered (does not inflate) or asking no ack: the copies get no ack either.
  InMessage broken("bob", "alice", 79, 1, 3 | 0x1000, "not zlib");
  InMessage quiet("bob", "alice", 80, 1, 3 | (1ull << 56), "no ack");
  for (int i = 0; i < 2; i++) {
    t.Receive(URI_PMessageV1, &PMessageV1_struct_type, broken.msg, 100);
    t.Receive(URI_PMessageV1, &PMessageV1_struct_type, quiet.msg, 100);
  }
  EXPECT_EQ(2u, t.rec.data.size());
  EXPECT_EQ(3u, t.SentOf(URI_PMessageAckV1).size());
  InMessage self("alice", "alice", 78, 1, 3, "echo");
  t.Receive(URI_PMessageV1, &PMessageV1_struct_type, self.msg, 100);
  EXPECT_EQ(2u, t.rec.data.size());
}

// The oldest remembered id is forgotten once all receive slots are used.
TEST(RtmReceive, OldestIdForgottenWhenSlotsRunOut) {
  Manager t;
  for (uint64_t s = 1; s <= RTM_RX_SLOTS + 1; s++) {
    InMessage in("bob", "alice", 5, s, 3, "x");
    t.Receive(URI_PMessageV1, &PMessageV1_struct_type, in.msg, 100);
  }
  ASSERT_EQ((size_t)RTM_RX_SLOTS + 1, t.rec.data.size());
  InMessage first("bob", "alice", 5, 1, 3, "x"), last("bob", "alice", 5, RTM_RX_SLOTS + 1, 3, "x");
  t.Receive(URI_PMessageV1, &PMessageV1_struct_type, last.msg, 100);
  EXPECT_EQ((size_t)RTM_RX_SLOTS + 1, t.rec.data.size());
  t.Receive(URI_PMessageV1, &PMessageV1_struct_type, first.msg, 100);
  EXPECT_EQ((size_t)RTM_RX_SLOTS + 2, t.rec.data.size());
}

// Every recorded id sits in exactly one bucket chain of its index, and no chain runs on into
// another's slots.
template <typename Slot>
bool index_whole(const uint16_t *heads, uint32_t buckets, const Slot *slots, size_t n,
                 size_t recorded) {
  std::vector<bool> seen(n, false);
  size_t found = 0;
  for (uint32_t b = 0; b < buckets; b++) {
    for (uint16_t i = heads[b]; i; i = slots[i - 1].id_next) {
      if (i > n || seen[i - 1]) return false;
      seen[i - 1] = true;
      found++;
    }
  }
  return found == recorded;
}

// Received ids and result ids against a model of the rule (an id is a duplicate while it is one
// of the last N recorded), over a small id space so repeats and evictions interleave.
TEST(RtmReceive, DuplicatesFollowTheLastRecordedIdsThroughEvictions) {
  struct Model {
    size_t slots;
    std::deque<std::tuple<uint64_t, uint64_t, uint64_t>> order;
    std::set<std::tuple<uint64_t, uint64_t, uint64_t>> ids;
    bool Take(const std::tuple<uint64_t, uint64_t, uint64_t> &id) {
      if (ids.count(id)) return false;
      if (order.size() == slots) {
        ids.erase(order.front());
        order.pop_front();
      }
      order.push_back(id);
      ids.insert(id);
      return true;
    }
  };
  std::mt19937 g(11);
  {
    Manager t;
    Model model{RTM_RX_SLOTS, {}, {}};
    size_t expect = 0;
    for (int i = 0; i < 4 * RTM_RX_SLOTS; i++) {
      const uint64_t dialogue = 1 + g() % 3, seq = 1 + g() % 1500;
      InMessage in("bob", "alice", dialogue, seq, 3, "x");
      t.Receive(URI_PMessageV1, &PMessageV1_struct_type, in.msg, 100);
      expect += model.Take({0, dialogue, seq}) ? 1 : 0;
      ASSERT_EQ(expect, t.rec.data.size()) << "message " << i;
      ASSERT_TRUE(index_whole(t.m->rx_ids, RTM_RX_ID_BUCKETS, t.m->rx_cache_buf.msgs, RTM_RX_SLOTS,
                              t.m->rx_cached.count))
          << "message " << i;
    }
  }
  {
    Manager t;
    Model model{RTM_RES_SLOTS, {}, {}};
    uint32_t expect = 0;
    for (int i = 0; i < 4 * RTM_RES_SLOTS; i++) {
      const uint64_t instance = 1 + g() % 2, dialogue = 1 + g() % 2, seq = 1 + g() % 400;
      PMessageResV1 res{instance, dialogue, seq, 0};
      t.Receive(URI_PMessageResV1, &PMessageAckV1_struct_type, res, 100);
      // Nothing was sent, so every result that is not skipped counts a miss.
      expect += model.Take({instance, dialogue, seq}) ? 1 : 0;
      ASSERT_EQ(expect, t.m->stat.total.tx_resmiss_times) << "result " << i;
      ASSERT_TRUE(index_whole(t.m->res_ids, RTM_RES_ID_BUCKETS, t.m->tx_res_cache_buf.msg_ress,
                              RTM_RES_SLOTS, t.m->tx_res_cached.count))
          << "result " << i;
    }
  }
}

// The callback queue as the ack leaves: what is queued on it and whether its thread was kicked.
struct CbAtAck {
  kosu_mpq_t q = -1;
  int queued = -1, kicks = -1, asleep = -1;
};
CbAtAck g_at_ack;
std::atomic<int> g_app_msgs{0};

void app_data(const char *, const void *, size_t) { g_app_msgs++; }

ssize_t send_noting_cb(rtm_manager_t *m, uint16_t uri, const kosu_type_info_t *type,
                       const void *msg) {
  if (uri == URI_PMessageAckV1) {
    g_at_ack.queued = kosu_mpq_queued_count(g_at_ack.q);
    mp_queue *qp = __mpq_get(g_at_ack.q);
    if (qp) {
      g_at_ack.kicks = qp->kick_q_count.load();
      g_at_ack.asleep = qp->need_kicking.load();
      mpq_put(qp);
    }
  }
  return rtm_test::rec_send(m, uri, type, msg);
}

// Through the real callback queue: with an ack to send, the application's message is queued
// before the ack goes and the callback thread sleeps on, unkicked, until after it; without one
// the message is delivered all the same.
TEST(RtmReceive, AckGoesBeforeTheCallbackThreadIsWoken) {
  struct Case {
    const char *name;
    uint64_t options;
    bool acked;
  } cases[] = {{"ack", 3, true}, {"no ack", 3 | (1ull << 56), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mpqtest::Queue cb(100);
    rtc_service_t svc;
    memset(&svc, 0, sizeof(svc));
    svc.cb_q = cb;
    rtm_test::Recorder rec;
    rtm_test::current() = &rec;
    const rtm_ops_t ops = {send_noting_cb, rtm_test::rec_event, nullptr, rtm_test::rec_result};
    rtm_manager_t *m = rtm_manager_create_detached("alice", &ops);
    ASSERT_NE(m, nullptr);
    m->rtm_state = RTM_STATE_RUNNING;
    m->rtm_context = &svc;
    m->handler.on_rtm_data = app_data;
    g_at_ack = CbAtAck{cb, -1, -1, -1};
    g_app_msgs = 0;
    mp_queue *qp = __mpq_get(cb);
    ASSERT_NE(qp, nullptr);
    ASSERT_TRUE(mpqtest::eventually([&] { return qp->need_kicking.load() != 0; }));
    mpq_put(qp);
    InMessage in("bob", "alice", 77, 1, c.options, "hi");
    std::vector<uint8_t> w =
        rtm_test::envelope(0, URI_PMessageV1, &PMessageV1_struct_type, &in.msg);
    const kosu_ts_t now = 100;
    rtm_manager_on_data(m, w.data(), w.size(), &now);
    EXPECT_TRUE(mpqtest::eventually([] { return g_app_msgs.load() == 1; }));
    ASSERT_EQ(c.acked ? 1u : 0u, rec.sent.size());
    if (c.acked) {
      EXPECT_EQ(1, g_at_ack.queued);
      EXPECT_EQ(0, g_at_ack.kicks);
      EXPECT_EQ(1, g_at_ack.asleep);
    }
    m->rtm_context = nullptr;
    rtm_manager_destroy_detached(m);
    rtm_test::current() = nullptr;
  }
}

// Two SDKs started together on one host: each process makes its manager and a dialogue id
// on the same frozen tick and as early in its life as it can. Their ids differ and keep
// their form (at least 2^32, below 2^63).
uint64_t g_frozen_ns = 0;
uint64_t frozen_ns() { return g_frozen_ns; }

TEST(RtmIds, TwoProcessesInOneMillisecondGetDifferentIds) {
  g_frozen_ns = kosu_tick_ns();
  kosu_tick_set_source(frozen_ns);
  int fds[2][2];
  pid_t kids[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(0, pipe(fds[i]));
    kids[i] = fork();
    ASSERT_GE(kids[i], 0);
    if (kids[i] == 0) {
      // The first ids a fresh process makes: what a second SDK on the host would send.
      const uint64_t ids[2] = {rtm_random_id(), rtm_random_id()};
      _exit(write(fds[i][1], ids, sizeof(ids)) == sizeof(ids) ? 0 : 1);
    }
    close(fds[i][1]);
  }
  kosu_tick_set_source(nullptr);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2; i++) {
    uint64_t ids[2] = {0, 0};
    EXPECT_EQ(static_cast<ssize_t>(sizeof(ids)), read(fds[i][0], ids, sizeof(ids)));
    close(fds[i][0]);
    int status = 0;
    EXPECT_EQ(kids[i], waitpid(kids[i], &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (uint64_t id : ids) {
      EXPECT_GE(id, 1ull << 32);
      EXPECT_LT(id, 1ull << 63);
      seen.insert(id);
    }
  }
  EXPECT_EQ(4u, seen.size()) << "instance and dialogue ids repeat across the two processes";
  Manager a, b;
  EXPECT_NE(a.m->instance_id, b.m->instance_id);
  EXPECT_GE(a.m->instance_id, 1ull << 32);
}

}  // namespace
