// Tests of the record and transport block pools: the class serving each size, exhaustion
// falling back to the heap, resizing, blocks taken and returned across threads, a second
// return aborting, (ASan build) a use after return reported, and a slab faulted in only where
// blocks were taken.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "kosu_pool.h"
#include "tests/common/asan.h"

namespace {

TEST(BlockPool, EachSizeGoesToTheSmallestClassThatFits) {
  struct Case {
    size_t size;
    size_t block;  // 0: no class, a heap block
  } cases[] = {{0, 0},
               {1, 64},
               {64, 64},
               {65, 128},
               {128, 128},
               {129, 256},
               {256, 256},
               {257, 512},
               {512, 512},
               {513, KOSU_POOL_BLOCK_MAX},
               {1400, KOSU_POOL_BLOCK_MAX},
               {KOSU_POOL_BLOCK_MAX, KOSU_POOL_BLOCK_MAX},
               {KOSU_POOL_BLOCK_MAX + 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(kosu_pool_block_size(c.size), c.block);
    const size_t base = kosu_pool_in_use(c.size);
    void *b = kosu_pool_alloc(c.size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kosu_pool_owns(b) != 0, c.block != 0);
    EXPECT_FALSE(kosu_pkt_pool_owns(b));
    EXPECT_EQ((uintptr_t)b % (c.block ? 64 : 8), 0u);
    memset(b, 0xa5, c.size);
    if (c.block) {
      EXPECT_EQ(kosu_pool_in_use(c.size), base + 1);
    }
    kosu_free(b);
    EXPECT_EQ(kosu_pool_in_use(c.size), base);
  }
  auto *z = static_cast<uint8_t *>(kosu_pool_zalloc(200));
  EXPECT_EQ(std::count(z, z + 200, 0), 200);
  kosu_free(z);
}

// Every class drained: the next take is a heap block that kosu_free still returns, and every
// pool block was distinct.
TEST(BlockPool, AnEmptyClassFallsBackToTheHeap) {
  for (size_t size : {size_t{64}, size_t{100}, size_t{256}, size_t{300}, size_t{1400}}) {
    SCOPED_TRACE(size);
    const size_t base = kosu_pool_in_use(size);
    std::vector<void *> held;
    for (size_t i = 0; i <= kosu_pool_blocks(size); i++) {
      void *b = kosu_pool_try_alloc(size);
      if (!b) break;
      held.push_back(b);
    }
    EXPECT_EQ(held.size() + base, kosu_pool_blocks(size));
    EXPECT_EQ(kosu_pool_try_alloc(size), nullptr);
    void *heap = kosu_pool_alloc(size);
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(kosu_pool_owns(heap));
    memset(heap, 1, size);
    kosu_free(heap);
    std::vector<void *> sorted = held;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (void *b : held) kosu_free(b);
    EXPECT_EQ(kosu_pool_in_use(size), base);
    void *again = kosu_pool_try_alloc(size);
    EXPECT_NE(again, nullptr);
    kosu_free(again);
  }
}

TEST(BlockPool, ReallocKeepsTheBytesInPlaceOrOnTheHeap) {
  auto *b = static_cast<uint8_t *>(kosu_pool_alloc(100));
  ASSERT_TRUE(kosu_pool_owns(b));
  for (int i = 0; i < 100; i++) b[i] = (uint8_t)i;
  auto *same = static_cast<uint8_t *>(kosu_realloc(b, 128));
  EXPECT_EQ(same, b);
  auto *moved = static_cast<uint8_t *>(kosu_realloc(same, 5000));
  EXPECT_FALSE(kosu_pool_owns(moved));
  for (int i = 0; i < 100; i++) ASSERT_EQ(moved[i], (uint8_t)i);
  kosu_free(moved);
  EXPECT_EQ(kosu_realloc(kosu_pool_alloc(30), 0), nullptr);
}

// Records taken on one thread and returned on another, while two more threads take and return
// their own: each holder checks its bytes, so a block given to two owners shows.
TEST(BlockPool, BlocksTakenAndReturnedAcrossThreadsComeBackOnce) {
  constexpr int kN = 20000;
  const size_t base_rec = kosu_pool_in_use(200);
  const size_t base_pkt = kosu_pool_in_use(1400);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t *> q;
  bool done = false;
  int bad = 0;
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return done || !q.empty(); });
      if (q.empty()) return;
      uint8_t *b = q.front();
      q.pop_front();
      l.unlock();
      bad += std::count(b, b + 200, b[0]) != 200;
      kosu_free(b);
    }
  });
  std::atomic<int> racer_bad{0};
  auto racer = [&](size_t size, uint8_t v) {
    for (int i = 0; i < kN; i++) {
      auto *b = static_cast<uint8_t *>(kosu_pool_alloc(size));
      memset(b, v, size);
      racer_bad += std::count(b, b + size, v) != (long)size;
      kosu_free(b);
    }
  };
  std::thread r1(racer, 200, 1);
  std::thread r2(racer, 1400, 2);
  for (int i = 0; i < kN; i++) {
    auto *b = static_cast<uint8_t *>(kosu_pool_alloc(200));
    memset(b, (uint8_t)i, 200);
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
  r1.join();
  r2.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(racer_bad.load(), 0);
  EXPECT_EQ(kosu_pool_in_use(200), base_rec);
  EXPECT_EQ(kosu_pool_in_use(1400), base_pkt);
}

TEST(BlockPoolDeathTest, ASecondReturnAborts) {
  EXPECT_DEATH(
      {
        void *b = kosu_pool_alloc(48);
        kosu_free(b);
        kosu_free(b);
      },
      "kosu_pool: block .* returned twice");
  EXPECT_DEATH(
      {
        auto *b = static_cast<uint8_t *>(kosu_pool_alloc(1000));
        kosu_free(b + 64);
      },
      "returned by a pointer inside it");
}

// A few blocks of each class taken: 0 when only the pages under them became resident.
int resident_pages_beyond_use() {
  const long page = sysconf(_SC_PAGESIZE);
  size_t resident = 0, far = 0;
  for (size_t size : {size_t{64}, size_t{128}, size_t{256}, size_t{512}, size_t{1400}}) {
    void *b[4];
    for (void *&x : b) {
      x = kosu_pool_alloc(size);
      memset(x, 1, size);
    }
    // A page half a slab past the first block: no block of it was ever taken.
    auto *p = (uint8_t *)((uintptr_t)b[0] & ~(uintptr_t)(page - 1));
    unsigned char v = 0;
    resident += mincore(p, page, &v) == 0 && (v & 1);
    uint8_t *q = p + (kosu_pool_block_size(size) * kosu_pool_blocks(size)) / 2;
    far += mincore(q, page, &v) == 0 && (v & 1);
    for (void *x : b) kosu_free(x);
  }
  return resident == 5 && far == 0 ? 0 : 1;
}

// In a fresh process (the threadsafe style runs the test anew), where no block was taken yet.
TEST(BlockPoolDeathTest, ASlabIsFaultedInOnlyWhereBlocksWereTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(resident_pages_beyond_use()), ::testing::ExitedWithCode(0), "");
}

struct Misuse {
  const char *name;
  void (*run)();
};

void record_written_after_return() {
  auto *b = static_cast<volatile uint8_t *>(kosu_pool_alloc(120));
  kosu_free(const_cast<uint8_t *>(b));
  b[10] = 1;
}

void packet_read_after_return() {
  auto *b = static_cast<volatile uint8_t *>(kosu_pool_alloc(1400));
  kosu_free(const_cast<uint8_t *>(b));
  printf("%d\n", b[1300]);
}

void read_past_the_size_asked() {
  auto *b = static_cast<volatile uint8_t *>(kosu_pool_alloc(40));
  printf("%d\n", b[40]);
}

class BlockPoolAsanDeathTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(BlockPoolAsanDeathTest, IsReported) {
#ifndef TEST_UNDER_ASAN
  GTEST_SKIP() << "ASan build only";
#else
  EXPECT_DEATH(GetParam().run(), "use-after-poison");
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockPoolAsanDeathTest,
    ::testing::Values(Misuse{"RecordWrittenAfterReturn", record_written_after_return},
                      Misuse{"PacketReadAfterReturn", packet_read_after_return},
                      Misuse{"ReadPastTheSizeAsked", read_past_the_size_asked}),
    [](const ::testing::TestParamInfo<Misuse> &i) { return std::string(i.param.name); });

}  // namespace
