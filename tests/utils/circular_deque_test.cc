// Tests of the circular deques.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "circular_deque/circular_deque.h"

namespace {

// Values passed to the element destructor, in call order. SetUp empties the list before each
// fixture test, so a test can check both which elements were dropped and in what order.
std::vector<int> g_dropped;

// The deque passes a pointer to the stored element, so the value is copied out here rather than
// the pointer kept.
void record_dtor(void *elem) { g_dropped.push_back(*static_cast<int *>(elem)); }

class CircularDeque : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dropped.clear();
    // The descriptor is handed over by address; as a fixture member it lives as long as d_ does.
    info_ = {"int", sizeof(int), record_dtor};
    ASSERT_TRUE(circular_deque_init(&d_, &info_));
  }
  void TearDown() override { circular_deque_fini(&d_); }

  // Reads by logical position, so the result runs front to back even when the storage has wrapped.
  std::vector<int> contents() {
    std::vector<int> out;
    for (uint32_t i = 0; i < circular_deque_size(&d_); i++)
      out.push_back(*static_cast<int *>(circular_deque_at(&d_, i)));
    return out;
  }

  element_info_t info_;
  circular_deque_t d_;
};

TEST_F(CircularDeque, GrowthSteps) {
  EXPECT_EQ(1u, circular_deque_capacity(&d_));
  EXPECT_TRUE(circular_deque_empty(&d_));
  std::vector<uint32_t> caps;
  for (int i = 0; i < 13; i++) {
    ASSERT_TRUE(circular_deque_push_back(&d_, &i));
    caps.push_back(circular_deque_capacity(&d_));
  }
  // Capacity changes only when a push finds the deque full: the 2nd, 4th, 7th and 13th pushes move
  // it 1 to 3, 3 to 6, 6 to 12 and 12 to 24.
  std::vector<uint32_t> want = {1, 3, 3, 6, 6, 6, 12, 12, 12, 12, 12, 12, 24};
  EXPECT_EQ(want, caps);
  EXPECT_EQ(13u, circular_deque_size(&d_));
}

// Mixed pushes and pops at both ends, checked against std::deque across many wraps.
TEST_F(CircularDeque, MatchesStdDequeAcrossWraps) {
  std::deque<int> ref;
  uint32_t seed = 12345;
  for (int step = 0; step < 5000; step++) {
    // Unsigned arithmetic wraps harmlessly, and the fixed seed makes a failing step repeatable.
    // The operation comes from bits 16 and up because the low bits of such a generator repeat with
    // very short periods.
    seed = seed * 1103515245u + 12345u;
    int op = (seed >> 16) % 4;
    int v = step;
    switch (op) {
      case 0:
        circular_deque_push_back(&d_, &v);
        ref.push_back(v);
        break;
      case 1:
        circular_deque_push_front(&d_, &v);
        ref.push_front(v);
        break;
      case 2:
        circular_deque_pop_front(&d_);
        // Popping an empty std::deque is undefined, so the reference is guarded, while the deque
        // under test gets the call anyway and must ignore it.
        if (!ref.empty()) ref.pop_front();
        break;
      case 3:
        circular_deque_pop_back(&d_);
        if (!ref.empty()) ref.pop_back();
        break;
    }
    ASSERT_EQ(ref.size(), circular_deque_size(&d_));
    if (!ref.empty()) {
      ASSERT_EQ(ref.front(), *static_cast<int *>(circular_deque_front(&d_)));
      ASSERT_EQ(ref.back(), *static_cast<int *>(circular_deque_back(&d_)));
    }
  }
  EXPECT_EQ(std::vector<int>(ref.begin(), ref.end()), contents());
}

TEST_F(CircularDeque, WrapKeepsOrderAndIterators) {
  ASSERT_TRUE(circular_deque_reserve(&d_, 4));
  for (int i = 0; i < 4; i++) circular_deque_push_back(&d_, &i);
  circular_deque_pop_front(&d_);
  circular_deque_pop_front(&d_);
  int a = 4, b = 5;
  circular_deque_push_back(&d_, &a);
  circular_deque_push_back(&d_, &b);  // wraps: end_ < begin_
  // The comparison is strict although the deque holds 4 elements at capacity 4, so a full deque
  // does not have end_ equal to begin_.
  ASSERT_LT(d_.end_, d_.begin_);
  EXPECT_EQ(4u, circular_deque_capacity(&d_));
  EXPECT_EQ((std::vector<int>{2, 3, 4, 5}), contents());
  std::vector<int> walked;
  circular_deque_iterator_t it = circular_deque_begin(&d_), end = circular_deque_end(&d_);
  for (uint32_t pos = 0; !circular_deque_iterator_equal(&it, &end); pos++) {
    // The offset counts from the front, whereas index_ is the raw slot in buffer_. The two differ
    // here because the front no longer sits in slot 0.
    EXPECT_EQ(pos, circular_deque_iterator_offset(&it));
    walked.push_back(*static_cast<int *>(cvector_get(&d_.buffer_, it.index_)));
    circular_deque_iterator_inc(&it);
  }
  EXPECT_EQ(contents(), walked);
  // The loop left the iterator equal to end, so one step back must land on the last element,
  // offset 3.
  circular_deque_iterator_dec(&it);
  EXPECT_EQ(3u, circular_deque_iterator_offset(&it));
  int c = 6;
  // Size equals capacity, so this push has to grow the storage while the elements are split across
  // its end, and their order must survive.
  ASSERT_TRUE(circular_deque_push_front(&d_, &c));  // growth while wrapped
  EXPECT_EQ((std::vector<int>{6, 2, 3, 4, 5}), contents());
}

TEST_F(CircularDeque, DtorGetsTheDroppedElement) {
  for (int i = 1; i <= 3; i++) circular_deque_push_back(&d_, &i);
  circular_deque_pop_back(&d_);
  circular_deque_pop_front(&d_);
  // Pop back drops 3 and pop front drops 1, leaving 2 for the next pop. That makes three
  // destructor calls, and the pop on the empty deque adds none.
  EXPECT_EQ((std::vector<int>{3, 1}), g_dropped);
  circular_deque_pop_front(&d_);
  circular_deque_pop_front(&d_);  // empty: no call
  EXPECT_EQ(3u, g_dropped.size());
}

TEST_F(CircularDeque, ClearCallsDtorOnceEachAndShrinks) {
  for (int i = 0; i < 7; i++) circular_deque_push_front(&d_, &i);
  ASSERT_GT(circular_deque_capacity(&d_), 1u);
  circular_deque_clear(&d_);
  // Pushing 0 to 6 at the front leaves 6 first, so this order means clear destroys from front to
  // back.
  EXPECT_EQ((std::vector<int>{6, 5, 4, 3, 2, 1, 0}), g_dropped);
  EXPECT_EQ(1u, circular_deque_capacity(&d_));
  EXPECT_TRUE(circular_deque_empty(&d_));
  // A push after clear checks that the shrunken deque is still usable without another init.
  int x = 42;
  ASSERT_TRUE(circular_deque_push_back(&d_, &x));
  EXPECT_EQ(42, *static_cast<int *>(circular_deque_front(&d_)));
}

TEST_F(CircularDeque, ReserveAndResize) {
  ASSERT_TRUE(circular_deque_reserve(&d_, 3));
  ASSERT_TRUE(circular_deque_reserve(&d_, 10));
  EXPECT_EQ(10u, circular_deque_capacity(&d_));
  // A reserve below the current capacity succeeds and changes nothing.
  ASSERT_TRUE(circular_deque_reserve(&d_, 5));
  EXPECT_EQ(10u, circular_deque_capacity(&d_));
  int v = 7;
  circular_deque_push_back(&d_, &v);
  // Growing by resize appends zero-filled elements after the existing 7.
  ASSERT_TRUE(circular_deque_resize(&d_, 4));
  EXPECT_EQ((std::vector<int>{7, 0, 0, 0}), contents());
  ASSERT_TRUE(circular_deque_resize(&d_, 1));
  EXPECT_EQ((std::vector<int>{7}), contents());
  // Cutting back to one element removed three zeros without calling the destructor, unlike pop and
  // clear.
  EXPECT_TRUE(g_dropped.empty());
}

TEST_F(CircularDeque, EmptyAndOutOfRange) {
  EXPECT_EQ(nullptr, circular_deque_front(&d_));
  EXPECT_EQ(nullptr, circular_deque_back(&d_));
  EXPECT_EQ(nullptr, circular_deque_at(&d_, 0));
  int x = 1;
  circular_deque_push_back(&d_, &x);
  // With one element stored, index 1 equals the size and is the first position out of range.
  EXPECT_EQ(nullptr, circular_deque_at(&d_, 1));
  EXPECT_FALSE(circular_deque_push_back(&d_, nullptr));
  EXPECT_FALSE(circular_deque_push_back(nullptr, &x));
  EXPECT_EQ(0u, circular_deque_size(nullptr));
  EXPECT_TRUE(circular_deque_empty(nullptr));
  circular_deque_info(&d_);
}

TEST_F(CircularDeque, PushOwnElementWhileFull) {
  int x = 11;
  circular_deque_push_back(&d_, &x);
  // Confirms the premise: with no room left, the next push must grow. Its argument points into the
  // deque's own storage, so the value has to be preserved while that storage is replaced.
  ASSERT_EQ(circular_deque_size(&d_), circular_deque_capacity(&d_));
  ASSERT_TRUE(circular_deque_push_back(&d_, circular_deque_front(&d_)));
  EXPECT_EQ((std::vector<int>{11, 11}), contents());
}

TEST(CircularDequeLife, NewDelAndBadInfo) {
  element_info_t zero = {"z", 0, nullptr};
  circular_deque_t d;
  EXPECT_FALSE(circular_deque_init(&d, &zero));
  EXPECT_FALSE(circular_deque_init(&d, nullptr));
  EXPECT_EQ(nullptr, circular_deque_new(&zero));
  // A null name is accepted, and only a zero size is refused. The 3-byte element also checks that
  // slots are addressed by the given size, not by a machine word.
  element_info_t info = {nullptr, 3, nullptr};
  circular_deque_t *p = circular_deque_new(&info);
  ASSERT_NE(nullptr, p);
  const char e[3] = {1, 2, 3};
  for (int i = 0; i < 20; i++) ASSERT_TRUE(circular_deque_push_front(p, e));
  circular_deque_info(p);
  circular_deque_del(p);
}

TEST(CircularDequeDeath, InvalidIteratorAborts) {
  // In this style the child process runs the test again from the start up to the death statement,
  // instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  element_info_t info = {"int", sizeof(int), nullptr};
  circular_deque_t d;
  ASSERT_TRUE(circular_deque_init(&d, &info));
  ASSERT_TRUE(circular_deque_reserve(&d, 4));
  int x = 1;
  circular_deque_push_back(&d, &x);
  circular_deque_iterator_t it = circular_deque_end(&d);
  // The iterator starts at end, and the check passes if either increment aborts. The empty pattern
  // accepts whatever is printed. The increments happen in the child, so the iterator and deque
  // here stay unchanged and can be finalized normally.
  EXPECT_DEATH(
      {
        circular_deque_iterator_inc(&it);
        circular_deque_iterator_inc(&it);
      },
      "");
  EXPECT_DEATH(circular_deque_begin(nullptr), "");
  circular_deque_fini(&d);
}

}  // namespace
