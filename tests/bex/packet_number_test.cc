// Packet numbers: 24-bit comparisons across the wrap, interval lists and receive times.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "bex_base.h"
#include "bex_packet_number.h"
#include "bex_packet_number_indexed_queue.h"
#include "bex_packet_number_queue.h"

namespace {

// Checks circular 24-bit packet number arithmetic and the containers that rely on it: merged
// interval lists, ordered receive times and the indexed queue. In this order 0xFFFFFF comes before
// 0, and each container is taken across that wrap; gaps, repeats and refused input are covered as
// well. List tests turn the contents into plain vectors and compare them whole, while queue tests
// read back a value derived from the number. Steps within a test build on the state left by
// earlier ones, so their order matters.
struct CmpCase {
  pkt_num_t l, r;
  bool less, less_eq, greater, greater_eq;
};

// l is less than r when r lies 1 to 0x7FFFFE steps ahead modulo 2^24: from 0xFFFFFE to 1 is 3
// steps. At distances 0x7FFFFF, 0x800000 and 0x800001 all four comparisons are false, so "not
// less" does not imply "greater or equal".
TEST(BexPacketNumber, ComparisonsAcrossTheWrap) {
  const CmpCase cases[] = {
      {0xFFFFFE, 1, true, true, false, false},
      {1, 0xFFFFFE, false, false, true, true},
      {5, 5, false, true, false, true},
      {0, 0x7FFFFF, false, false, false, false},  // 0x7FFFFF apart: unordered
      {0x7FFFFF, 0, false, false, false, false},
      {0, 0x800000, false, false, false, false},
      {0, 0x800001, false, false, false, false},
      {0, 0x7FFFFE, true, true, false, false},  // 0x7FFFFE apart: ordered
      {0xFFFFFF, 0, true, true, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pkt_num_less(c.l, c.r), c.less) << c.l << " " << c.r;
    EXPECT_EQ(pkt_num_less_or_equal(c.l, c.r), c.less_eq) << c.l << " " << c.r;
    EXPECT_EQ(pkt_num_greater(c.l, c.r), c.greater) << c.l << " " << c.r;
    EXPECT_EQ(pkt_num_greater_or_equal(c.l, c.r), c.greater_eq) << c.l << " " << c.r;
  }
  EXPECT_EQ(pkt_num_plus_delta(0xFFFFFF, 1), 0u);
  EXPECT_EQ(pkt_num_minus_delta(0, 1), 0xFFFFFFu);
  EXPECT_EQ(pkt_num_minus_pkt_num(2, 0xFFFFFE), 4u);
  EXPECT_EQ(pkt_num_max(0xFFFFFE, 3), 3u);
  EXPECT_EQ(pkt_num_min(0xFFFFFE, 3), 0xFFFFFEu);
  EXPECT_TRUE(uint32_is_greater_than(1, 0xFFFFFFFFu));
  EXPECT_FALSE(uint32_is_greater_than(7, 7));
  EXPECT_TRUE(uint32_is_greater_or_equal(7, 7));
  EXPECT_FALSE(uint32_is_greater_or_equal(0, 0x80000000u));
}

using Iv = std::pair<uint32_t, uint32_t>;

// Pairs are half-open and come out in list order, so comparing vectors also checks the sorting.
std::vector<Iv> intervals(const rtc_list_t &l) {
  std::vector<Iv> out;
  const struct list_head *pos;
  list_for_each(pos, &l.head) {
    const interval_t *iv = list_entry(pos, interval_t, node);
    out.emplace_back(iv->left, iv->right);
  }
  return out;
}

TEST(BexPacketNumberQueue, AddMergesAndOrders) {
  // The after field is the whole list once pkt and the rows above it have been added, so rows
  // cannot be reordered. Adding 8 to {5,8} and {9,10} closes the gap and leaves {5,10}; adding 7
  // again changes nothing.
  struct Step {
    uint32_t pkt;
    std::vector<Iv> after;
  };
  const Step steps[] = {
      {5, {{5, 6}}},
      {6, {{5, 7}}},
      {7, {{5, 8}}},
      {9, {{5, 8}, {9, 10}}},
      {8, {{5, 10}}},
      {3, {{3, 4}, {5, 10}}},
      {4, {{3, 10}}},
      {7, {{3, 10}}},
      {20, {{3, 10}, {20, 21}}},
      {12, {{3, 10}, {12, 13}, {20, 21}}},
      {11, {{3, 10}, {11, 13}, {20, 21}}},
      {10, {{3, 13}, {20, 21}}},
  };
  rtc_list_t l;
  rtc_list_init(&l);
  for (const auto &s : steps) {
    pkt_num_queue_add(&l, s.pkt);
    EXPECT_EQ(intervals(l), s.after) << "after adding " << s.pkt;
    EXPECT_EQ(l.count, s.after.size());
  }
  EXPECT_EQ(pkt_num_queue_min(&l), 3u);
  EXPECT_EQ(pkt_num_queue_max(&l), 20u);
  EXPECT_TRUE(pkt_num_queue_contains(&l, 12));
  EXPECT_FALSE(pkt_num_queue_contains(&l, 15));
  // PKT_NUM_NONE is ignored, so the two intervals {3,13} and {20,21} remain.
  pkt_num_queue_add(&l, PKT_NUM_NONE);
  EXPECT_EQ(l.count, 2u);
  pkt_num_queue_clear(&l);
  EXPECT_EQ(pkt_num_queue_min(&l), PKT_NUM_NONE);
}

TEST(BexPacketNumberQueue, StaysOneIntervalAcrossTheWrap) {
  rtc_list_t l;
  rtc_list_init(&l);
  pkt_num_queue_add(&l, 0xFFFFFF);
  // The right end wraps to 0, so an interval can have left numerically above right without being
  // empty.
  EXPECT_EQ(intervals(l), (std::vector<Iv>{{0xFFFFFF, 0}}));
  pkt_num_queue_add(&l, 0);
  EXPECT_EQ(intervals(l), (std::vector<Iv>{{0xFFFFFF, 1}}));
  // A number after a gap beyond the wrap goes to the tail, one below the head to the head.
  pkt_num_queue_add(&l, 3);
  // 0xFFFFFE is still missing, so this starts an interval of its own. Adding 0xFFFFFE, 1 and 2
  // below closes both gaps, and {0xFFFFFD, 4} then holds seven numbers.
  pkt_num_queue_add(&l, 0xFFFFFD);
  EXPECT_EQ(intervals(l), (std::vector<Iv>{{0xFFFFFD, 0xFFFFFE}, {0xFFFFFF, 1}, {3, 4}}));
  pkt_num_queue_add(&l, 0xFFFFFE);
  pkt_num_queue_add(&l, 1);
  pkt_num_queue_add(&l, 2);
  EXPECT_EQ(intervals(l), (std::vector<Iv>{{0xFFFFFD, 4}}));
  EXPECT_EQ(pkt_num_queue_min(&l), 0xFFFFFDu);
  EXPECT_EQ(pkt_num_queue_max(&l), 3u);
  pkt_num_queue_clear(&l);
}

TEST(BexPacketNumberQueue, AddRangeOnlyAtTheEnds) {
  rtc_list_t l;
  rtc_list_init(&l);
  pkt_num_queue_add_range(&l, 5, 10);
  // Ending at 5, where the head begins, this range is merged; {1,2} below stops short of 3 and
  // stays separate.
  pkt_num_queue_add_range(&l, 3, 5);
  EXPECT_EQ(intervals(l), (std::vector<Iv>{{3, 10}}));
  pkt_num_queue_add_range(&l, 1, 2);
  pkt_num_queue_add_range(&l, 20, 30);
  pkt_num_queue_add_range(&l, 4, 6);  // overlaps: refused
  pkt_num_queue_add_range(&l, 7, 7);  // empty
  EXPECT_EQ(intervals(l), (std::vector<Iv>{{1, 2}, {3, 10}, {20, 30}}));
  pkt_num_queue_clear(&l);
  pkt_num_queue_add_range(&l, 2, 5);
  pkt_num_queue_add_range(&l, 0xFFFFF0, 0xFFFFF8);  // below the head across the wrap
  EXPECT_EQ(intervals(l), (std::vector<Iv>{{0xFFFFF0, 0xFFFFF8}, {2, 5}}));
  pkt_num_queue_clear(&l);
}

TEST(BexPacketNumberQueue, ReceiveTimesInOrder) {
  rtc_list_t l;
  rtc_list_init(&l);
  EXPECT_EQ(recv_pkt_times_add(&l, 5, 50), 0);
  EXPECT_EQ(recv_pkt_times_add(&l, 9, 90), 0);
  EXPECT_EQ(recv_pkt_times_add(&l, 7, 70), 0);
  EXPECT_EQ(recv_pkt_times_add(&l, 5, 51), -1);
  EXPECT_EQ(recv_pkt_times_add(&l, 0xFFFFFF, 1), 0);  // before 5 across the wrap
  std::vector<uint32_t> order;
  const struct list_head *pos;
  list_for_each(pos, &l.head) {
    order.push_back(list_entry(pos, recv_ack_pkt_time_t, node)->pkt_num);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0xFFFFFF, 5, 7, 9}));
  EXPECT_EQ(recv_pkt_times_add(nullptr, 1, 1), -1);
  recv_pkt_times_clear(&l);
  EXPECT_EQ(l.count, 0u);
}

}  // namespace

namespace {

// The queue learns the record size from element_info but not where the header lies, so the header
// comes first.
struct Rec {
  indexed_queue_entry_header_t h;
  uint32_t value;
};

struct IndexedQueue {
  packet_number_indexed_queue_t q;
  IndexedQueue() {
    element_info_t info = {"rec", sizeof(Rec), nullptr};
    EXPECT_TRUE(indexed_queue_init(&q, &info));
  }
  ~IndexedQueue() { indexed_queue_fini(&q); }
  bool insert(uint32_t pkt, bool force = false) {
    // The queue has to copy the record, since r is gone when insert returns. Storing ten times the
    // number exposes an entry returned for the wrong one.
    Rec r = {{false}, pkt * 10};
    return force ? indexed_queue_force_insert(&q, pkt, &r) : indexed_queue_insert(&q, pkt, &r);
  }
  uint32_t value(uint32_t pkt) {
    Rec *r = static_cast<Rec *>(indexed_queue_get_entry(&q, pkt));
    // Marks an absent entry. No stored value can equal it, as 0xFFFFFF * 10 stays far below
    // 0xFFFFFFFF.
    return r ? r->value : 0xFFFFFFFF;
  }
};

TEST(BexIndexedQueue, GapsCostNoSlots) {
  IndexedQueue iq;
  ASSERT_TRUE(iq.insert(10));
  ASSERT_TRUE(iq.insert(13));
  EXPECT_EQ(iq.q.number_of_present_entries_, 2u);
  EXPECT_EQ(indexed_queue_entry_slots_used(&iq.q), 2u);
  EXPECT_EQ(iq.value(12), 0xFFFFFFFFu);
  EXPECT_EQ(iq.value(13), 130u);
  EXPECT_FALSE(iq.insert(12));  // not beyond the last
  ASSERT_TRUE(iq.insert(12, true));
  EXPECT_EQ(iq.value(12), 120u);
  ASSERT_TRUE(iq.insert(8, true));
  EXPECT_EQ(indexed_queue_first_packet(&iq.q), 8u);
  EXPECT_EQ(iq.value(9), 0xFFFFFFFFu);
  ASSERT_TRUE(indexed_queue_remove(&iq.q, 8));
  EXPECT_EQ(indexed_queue_first_packet(&iq.q), 10u);
  ASSERT_TRUE(indexed_queue_remove(&iq.q, 12));
  EXPECT_FALSE(indexed_queue_remove(&iq.q, 12));
  ASSERT_TRUE(indexed_queue_remove(&iq.q, 10));
  EXPECT_EQ(indexed_queue_first_packet(&iq.q), 13u);
  EXPECT_EQ(indexed_queue_entry_slots_used(&iq.q), 1u);
  // A jump of a million numbers adds one slot.
  ASSERT_TRUE(iq.insert(1'000'013));
  EXPECT_EQ(indexed_queue_entry_slots_used(&iq.q), 2u);
  EXPECT_EQ(indexed_queue_last_packet(&iq.q), 1'000'013u);
  indexed_queue_remove_range(&iq.q, 0, 2'000'000);
  EXPECT_TRUE(indexed_queue_is_empty(&iq.q));
  EXPECT_EQ(indexed_queue_first_packet(&iq.q), PKT_NUM_NONE);
  EXPECT_EQ(indexed_queue_last_packet(&iq.q), PKT_NUM_NONE);
}

// Lookups against a map of the numbers held, with gaps, fills between held numbers, removals
// and the wrap, so that every path of the search (at the offset, before it, the end) is met.
TEST(BexIndexedQueue, LookupsMatchTheNumbersHeld) {
  IndexedQueue iq;
  // Offsets keep the map in packet order across the wrap, which lower_bound below relies on.
  std::map<uint32_t, uint32_t> held;  // by offset from the base
  const uint32_t base = 0xFFFF00;
  uint32_t seed = 12345, off = 0;
  // The fixed seed gives the same gaps on every run. The comma expression advances seed first,
  // then returns fifteen bits of the new value.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int i = 0; i < 400; i++) {
    // A draw divisible by 8 advances by 1 to 5, skipping up to 4 numbers. After 400 inserts off is
    // at least 400, past the wrap at offset 256.
    off += next() % 8 == 0 ? 1 + next() % 5 : 1;
    ASSERT_TRUE(iq.insert(pkt_num_plus_delta(base, off)));
    held[off] = pkt_num_plus_delta(base, off) * 10;
  }
  for (uint32_t o = 3; o < off; o += 7) {
    if (held.count(o)) continue;
    // These numbers lie behind the last one, where a plain insert is refused.
    ASSERT_TRUE(iq.insert(pkt_num_plus_delta(base, o), true)) << o;
    held[o] = pkt_num_plus_delta(base, o) * 10;
  }
  for (uint32_t o = 2; o < off; o += 11) {
    if (!held.count(o)) continue;
    ASSERT_TRUE(indexed_queue_remove(&iq.q, pkt_num_plus_delta(base, o)));
    held.erase(o);
  }
  ASSERT_EQ(iq.q.number_of_present_entries_, held.size());
  auto check_all = [&] {
    // Looks up four numbers beyond each end too. A negative o names a number before base, never
    // inserted, and must not be turned into an unsigned map key.
    for (int64_t o = -4; o <= (int64_t)off + 4; o++) {
      uint32_t pkt = (uint32_t)((int64_t)base + o) & PKT_NUM_MASK;
      auto it = o >= 0 ? held.find((uint32_t)o) : held.end();
      EXPECT_EQ(iq.value(pkt), it == held.end() ? 0xFFFFFFFFu : it->second) << o;
    }
  };
  check_all();
  indexed_queue_remove_up_to(&iq.q, pkt_num_plus_delta(base, off / 2));
  // The bound itself stays: lower_bound keeps off / 2 in held, matching a removal that stops just
  // before that number.
  held.erase(held.begin(), held.lower_bound(off / 2));
  check_all();
}

TEST(BexIndexedQueue, AcrossTheWrap) {
  IndexedQueue iq;
  for (uint32_t p : {0xFFFFFDu, 0xFFFFFEu, 0xFFFFFFu, 0u, 1u}) ASSERT_TRUE(iq.insert(p)) << p;
  EXPECT_EQ(iq.value(0xFFFFFF), 0xFFFFFFu * 10);
  EXPECT_EQ(iq.value(1), 10u);
  EXPECT_EQ(indexed_queue_last_packet(&iq.q), 1u);
  EXPECT_FALSE(iq.insert(0xFFFFFE));  // behind, across the wrap
  // The last number is 1, so 0x800000 is 0x7FFFFF steps ahead, one more than the order covers.
  EXPECT_FALSE(iq.insert(0x800000));  // half the space away: neither ahead nor behind
  indexed_queue_remove_up_to(&iq.q, 0);
  EXPECT_EQ(indexed_queue_first_packet(&iq.q), 0u);
  EXPECT_EQ(iq.q.number_of_present_entries_, 2u);
  // The end of the range is exclusive, so 0 goes and 1 stays.
  indexed_queue_remove_range(&iq.q, 0xFFFFF0, 1);
  EXPECT_EQ(indexed_queue_first_packet(&iq.q), 1u);
  EXPECT_EQ(indexed_queue_last_present_packet(&iq.q), 1u);
  ASSERT_TRUE(iq.insert(0xFFFFFF, true));  // below the first across the wrap
  EXPECT_EQ(indexed_queue_first_packet(&iq.q), 0xFFFFFFu);
  indexed_queue_clear(&iq.q);
  EXPECT_TRUE(indexed_queue_is_empty(&iq.q));
  Rec r = {};
  EXPECT_FALSE(indexed_queue_insert(&iq.q, PKT_NUM_NONE, &r));
}

}  // namespace
