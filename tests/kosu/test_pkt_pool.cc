// Tests of the packet buffer pool: sizes it serves, exhaustion, resizing, blocks returned
// through kosu_free from threads other than the one that took them, and (ASan build) a block
// used after its return reported.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "tests/common/asan.h"

namespace {

// Every free block, held until destroyed: the pool is empty meanwhile.
struct Drained {
  std::vector<void *> blocks;
  Drained() {
    for (int i = 0; i <= KOSU_PKT_POOL_BLOCKS; i++) {
      void *b = kosu_pkt_alloc(64);
      if (!b) break;
      blocks.push_back(b);
    }
  }
  ~Drained() {
    for (void *b : blocks) kosu_free(b);
  }
};

TEST(PktPool, ServesSizesUpToTheBlockAndKosuFreeReturnsThem) {
  const size_t base = kosu_pkt_pool_in_use();
  struct Case {
    size_t size;
    bool pooled;
  } cases[] = {{0, false},
               {1, true},
               {1199, true},
               {KOSU_PKT_POOL_BLOCK, true},
               {KOSU_PKT_POOL_BLOCK + 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    void *b = kosu_pkt_alloc(c.size);
    ASSERT_EQ(b != nullptr, c.pooled);
    if (!b) continue;
    EXPECT_TRUE(kosu_pkt_pool_owns(b));
    EXPECT_EQ((uintptr_t)b % 64, 0u);
    memset(b, 0xa5, c.size);
    EXPECT_EQ(kosu_pkt_pool_in_use(), base + 1);
    kosu_free(b);
    EXPECT_EQ(kosu_pkt_pool_in_use(), base);
  }
  void *heap = kosu_malloc(100);
  EXPECT_FALSE(kosu_pkt_pool_owns(heap));
  kosu_free(heap);
}

TEST(PktPool, ExhaustionGivesNullAndEveryBlockIsDistinct) {
  const size_t base = kosu_pkt_pool_in_use();
  {
    Drained d;
    EXPECT_EQ(d.blocks.size() + base, (size_t)KOSU_PKT_POOL_BLOCKS);
    EXPECT_EQ(std::set<void *>(d.blocks.begin(), d.blocks.end()).size(), d.blocks.size());
    EXPECT_EQ(kosu_pkt_alloc(64), nullptr);
    // One back, and it is the next one given out.
    void *b = d.blocks.back();
    d.blocks.pop_back();
    kosu_free(b);
    void *again = kosu_pkt_alloc(200);
    EXPECT_EQ(again, b);
    d.blocks.push_back(again);
  }
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
}

// Many blocks in one call: distinct, owned, counted; fewer when the pool runs short.
TEST(PktPool, ChainsOfBlocksComeWholeOrAsManyAsAreLeft) {
  const size_t base = kosu_pkt_pool_in_use();
  void *out[100];
  EXPECT_EQ(kosu_pkt_alloc_n(0, out, 4), 0u);
  EXPECT_EQ(kosu_pkt_alloc_n(KOSU_PKT_POOL_BLOCK + 1, out, 4), 0u);
  ASSERT_EQ(kosu_pkt_alloc_n(KOSU_PKT_POOL_BLOCK, out, 100), 100u);
  EXPECT_EQ(std::set<void *>(out, out + 100).size(), 100u);
  EXPECT_EQ(kosu_pkt_pool_in_use(), base + 100);
  for (void *b : out) {
    EXPECT_TRUE(kosu_pkt_pool_owns(b));
    memset(b, 0x5a, KOSU_PKT_POOL_BLOCK);
  }
  // Half back together, half one by one; all of them are given out again.
  kosu_pkt_pool_put_n(out, 50);
  for (int i = 50; i < 100; i++) kosu_free(out[i]);
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
  void *again[100];
  ASSERT_EQ(kosu_pkt_alloc_n(1, again, 100), 100u);
  EXPECT_EQ(std::set<void *>(again, again + 100), std::set<void *>(out, out + 100));
  kosu_pkt_pool_put_n(again, 100);
  {
    Drained d;
    for (int i = 0; i < 5; i++) {
      kosu_free(d.blocks.back());
      d.blocks.pop_back();
    }
    ASSERT_EQ(kosu_pkt_alloc_n(64, out, 8), 5u);
    d.blocks.insert(d.blocks.end(), out, out + 5);
    EXPECT_EQ(kosu_pkt_alloc_n(64, out, 8), 0u);
  }
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
}

// The free list is a stack: blocks come back out last returned first, whatever their order in
// the slab (runs of neighbours up, down, broken, shuffled), also when a chain stops inside a run.
TEST(PktPool, ChainsFollowTheStackOverRunsOfNeighbours) {
  const size_t base = kosu_pkt_pool_in_use();
  constexpr size_t kN = 96;
  void *taken[kN];
  ASSERT_EQ(kosu_pkt_alloc_n(64, taken, kN), kN);
  std::vector<void *> sorted(taken, taken + kN);
  std::sort(sorted.begin(), sorted.end());
  std::vector<void *> gaps, pairs, shuffled = sorted;
  for (size_t i = 0; i < kN; i += 2) gaps.push_back(sorted[i]);
  for (size_t i = 1; i < kN; i += 2) gaps.push_back(sorted[i]);
  for (size_t i = 0; i + 1 < kN; i += 2) pairs.insert(pairs.end(), {sorted[i + 1], sorted[i]});
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<void *> down(sorted.rbegin(), sorted.rend());
  struct Case {
    const char *name;
    const std::vector<void *> &order;
    bool one_by_one;  // kosu_free each in turn: the last freed is on top
    size_t chunk;
  } cases[] = {{"up together", sorted, false, kN}, {"up one by one", sorted, true, 7},
               {"down together", down, false, 5},  {"down one by one", down, true, kN},
               {"every other", gaps, false, 3},    {"pairs swapped", pairs, true, 1},
               {"shuffled", shuffled, false, 11},  {"shuffled one by one", shuffled, true, 64}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<void *> want(c.order);
    if (c.one_by_one) {
      for (void *b : c.order) kosu_free(b);
      std::reverse(want.begin(), want.end());
    } else {
      kosu_pkt_pool_put_n(c.order.data(), kN);
    }
    ASSERT_EQ(kosu_pkt_pool_in_use(), base);
    std::vector<void *> got(kN);
    for (size_t at = 0; at < kN;) {
      const size_t k = std::min(c.chunk, kN - at);
      ASSERT_EQ(kosu_pkt_alloc_n(64, got.data() + at, k), k);
      at += k;
    }
    EXPECT_EQ(got, want);
  }
  kosu_pkt_pool_put_n(taken, kN);
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
}

TEST(PktPool, ReallocKeepsTheBytesInPlaceOrOnTheHeap) {
  const size_t base = kosu_pkt_pool_in_use();
  auto *b = static_cast<uint8_t *>(kosu_pkt_alloc(100));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 100; i++) b[i] = (uint8_t)i;
  auto *same = static_cast<uint8_t *>(kosu_realloc(b, KOSU_PKT_POOL_BLOCK));
  EXPECT_EQ(same, b);
  same[KOSU_PKT_POOL_BLOCK - 1] = 1;  // the grown block is writable to its end
  auto *moved = static_cast<uint8_t *>(kosu_realloc(same, 4000));
  ASSERT_NE(moved, nullptr);
  EXPECT_FALSE(kosu_pkt_pool_owns(moved));
  for (int i = 0; i < 100; i++) ASSERT_EQ(moved[i], (uint8_t)i);
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
  kosu_free(moved);
}

// One thread takes blocks and fills them, another checks and frees them, as the send path
// hands packets from the application thread to the service thread.
TEST(PktPool, BlocksFreedOnAnotherThreadComeBackOnce) {
  const size_t base = kosu_pkt_pool_in_use();
  constexpr int kN = 20000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t *> q;
  bool done = false;
  int bad = 0, pooled = 0;
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return done || !q.empty(); });
      if (q.empty()) return;
      uint8_t *b = q.front();
      q.pop_front();
      l.unlock();
      const uint8_t v = b[0];
      for (int i = 1; i < 256; i++) bad += b[i] != v;
      kosu_free(b);
    }
  });
  // A second pair racing on the same pool, each freeing its own, and a third taking chains.
  // Each checks its own bytes before giving them back: a block given to two owners shows.
  std::atomic<int> racer_bad{0};
  std::thread racer([&] {
    for (int i = 0; i < kN; i++) {
      auto *b = static_cast<uint8_t *>(kosu_pkt_alloc(512));
      if (b) {
        memset(b, 1, 512);
        racer_bad += std::count(b, b + 512, 1) != 512;
      }
      kosu_free(b);
    }
  });
  std::thread chains([&] {
    void *c[7];
    for (int i = 0; i < kN / 7; i++) {
      const size_t n = kosu_pkt_alloc_n(300, c, 7);
      for (size_t j = 0; j < n; j++) memset(c[j], 2, 300);
      for (size_t j = 0; j < n; j++)
        racer_bad += std::count((uint8_t *)c[j], (uint8_t *)c[j] + 300, 2) != 300;
      kosu_pkt_pool_put_n(c, n);
    }
  });
  for (int i = 0; i < kN; i++) {
    auto *b = static_cast<uint8_t *>(kosu_pkt_alloc(256));
    if (b)
      pooled++;
    else
      b = static_cast<uint8_t *>(kosu_malloc(256));
    memset(b, (uint8_t)i, 256);
    std::lock_guard<std::mutex> l(mu);
    q.push_back(b);
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_one();
  }
  consumer.join();
  racer.join();
  chains.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(racer_bad.load(), 0);
  EXPECT_GT(pooled, 0);
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
}

void return_twice_together() {
  void *twice[2];
  twice[0] = twice[1] = kosu_pkt_alloc(10);
  kosu_pkt_pool_put_n(twice, 2);
}

TEST(PktPoolDeathTest, ASecondReturnAborts) {
  EXPECT_DEATH(
      {
        void *b = kosu_pkt_alloc(10);
        kosu_free(b);
        kosu_free(b);
      },
      "returned twice");
  EXPECT_DEATH(return_twice_together(), "returned twice");
}

// What a block's holder may do wrong, each a report of ASan's: the pool keeps its links
// outside the blocks, so a free block is poisoned whole.
struct Misuse {
  const char *name;
  void (*run)();
};

void write_after_return() {
  auto *b = static_cast<volatile uint8_t *>(kosu_pkt_alloc(100));
  kosu_free(const_cast<uint8_t *>(b));
  b[0] = 1;
}

void read_after_chain_return() {
  void *blocks[4];
  ASSERT_EQ(kosu_pkt_alloc_n(200, blocks, 4), 4u);
  kosu_pkt_pool_put_n(blocks, 4);
  printf("%d\n", static_cast<volatile uint8_t *>(blocks[2])[150]);
}

void read_past_the_size_asked() {
  auto *b = static_cast<volatile uint8_t *>(kosu_pkt_alloc(64));
  printf("%d\n", b[64]);
}

void read_past_a_shrink() {
  void *b = kosu_realloc(kosu_pkt_alloc(1000), 100);
  printf("%d\n", static_cast<volatile uint8_t *>(b)[500]);
}

class PktPoolAsanDeathTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(PktPoolAsanDeathTest, IsReported) {
#ifndef TEST_UNDER_ASAN
  GTEST_SKIP() << "ASan build only";
#else
  EXPECT_DEATH(GetParam().run(), "use-after-poison");
#endif
}

INSTANTIATE_TEST_SUITE_P(Blocks, PktPoolAsanDeathTest,
                         ::testing::Values(Misuse{"WriteAfterReturn", write_after_return},
                                           Misuse{"ReadAfterChainReturn", read_after_chain_return},
                                           Misuse{"ReadPastTheSizeAsked", read_past_the_size_asked},
                                           Misuse{"ReadPastAShrink", read_past_a_shrink}),
                         [](const ::testing::TestParamInfo<Misuse> &i) {
                           return std::string(i.param.name);
                         });

// The blocks back in the pool are reusable: taking one again lifts the poison.
TEST(PktPool, ABlockTakenAgainIsWholeToItsSize) {
  void *b = kosu_pkt_alloc(KOSU_PKT_POOL_BLOCK);
  ASSERT_NE(b, nullptr);
  kosu_free(b);
  std::vector<void *> held;
  for (int i = 0; i < 8; i++) {
    void *c = kosu_pkt_alloc(KOSU_PKT_POOL_BLOCK);
    ASSERT_NE(c, nullptr);
    memset(c, 0x5A, KOSU_PKT_POOL_BLOCK);
    held.push_back(c);
  }
  for (void *c : held) kosu_free(c);
}

}  // namespace
