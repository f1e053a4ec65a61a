// Tests of the vectors.
#include <gtest/gtest.h>

#include "cvector/cvector.h"

namespace {

// The pointer is dereferenced unchecked, so the index must be below the size: cvector_get returns
// null for an index at the size.
int at(cvector_t *v, size_t i) { return *static_cast<int *>(cvector_get(v, i)); }

TEST(Cvector, InitCapacityAndDoubling) {
  cvector_t v = {};
  ASSERT_EQ(0, cvector_init(&v, 0, sizeof(int)));
  // A requested capacity of 0 is raised to 2 slots. The third push finds them full and doubles the
  // capacity to 4.
  EXPECT_EQ(2u, v.capacity);
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, cvector_push_back(&v, &i));
  EXPECT_EQ(4u, v.capacity);
  EXPECT_EQ(3u, v.size);
  for (int i = 0; i < 3; i++) EXPECT_EQ(i, at(&v, i));
  cvector_fini(&v);
  EXPECT_FALSE(cvector_is_initialized(&v));
}

TEST(Cvector, EraseShrinksAtAQuarter) {
  cvector_t v = {};
  ASSERT_EQ(0, cvector_init(&v, 8, sizeof(int)));
  for (int i = 0; i < 5; i++) cvector_push_back(&v, &i);
  ASSERT_EQ(8u, v.capacity);
  // Removing index 0 moves the rest down. The sizes 4 and 3 are still above a quarter of 8, so the
  // capacity must not change yet.
  ASSERT_EQ(0, cvector_erase(&v, 0));
  ASSERT_EQ(0, cvector_erase(&v, 0));
  EXPECT_EQ(8u, v.capacity);
  ASSERT_EQ(0, cvector_erase(&v, 0));  // 2 left = 8 / 4
  EXPECT_EQ(4u, v.capacity);
  // Of the values 0 to 4 the first three were erased, so 3 and 4 must have survived the move to
  // the smaller block in order.
  EXPECT_EQ(3, at(&v, 0));
  EXPECT_EQ(4, at(&v, 1));
  cvector_fini(&v);
}

// The copy of an empty vector used to get 0 slots and the next push wrote into a 0-byte block.
TEST(Cvector, CopyOfEmptyVectorAcceptsPushes) {
  cvector_t src = {}, dst = {};
  ASSERT_EQ(0, cvector_init(&src, 0, sizeof(int)));
  ASSERT_EQ(0, cvector_copy(&dst, &src));
  EXPECT_GE(dst.capacity, 2u);
  for (int i = 0; i < 10; i++) ASSERT_EQ(0, cvector_push_back(&dst, &i));
  for (int i = 0; i < 10; i++) EXPECT_EQ(i, at(&dst, i));
  cvector_t dst2 = {};
  ASSERT_EQ(0, cvector_init(&dst2, 4, sizeof(int)));
  // Unlike cvector_copy, which refuses a destination that holds data, the assignment accepts a
  // vector that already has its own storage.
  ASSERT_EQ(0, cvector_copy_assign(&dst2, &src));
  int x = 7;
  ASSERT_EQ(0, cvector_push_front(&dst2, &x));
  EXPECT_EQ(7, at(&dst2, 0));
  cvector_fini(&src);
  cvector_fini(&dst);
  cvector_fini(&dst2);
}

TEST(Cvector, CopyKeepsElementsAndRules) {
  cvector_t src = {}, dst = {};
  cvector_init(&src, 0, sizeof(int));
  for (int i = 0; i < 3; i++) cvector_push_back(&src, &i);
  ASSERT_EQ(0, cvector_copy(&dst, &src));
  // The copy gets twice the number of elements, 2 * 3 = 6, and not the source's capacity of 4.
  EXPECT_EQ(6u, dst.capacity);
  EXPECT_EQ(3u, dst.size);
  EXPECT_EQ(2, at(&dst, 2));
  EXPECT_EQ(-1, cvector_copy(&dst, &src));  // dst already holds data
  // Assigning a vector to itself must succeed without releasing the storage it is about to read;
  // the next check would catch lost elements.
  EXPECT_EQ(0, cvector_copy_assign(&dst, &dst));
  EXPECT_EQ(2, at(&dst, 2));
  cvector_fini(&src);
  cvector_fini(&dst);
}

TEST(Cvector, MovedFromVectorIsSafeToReuse) {
  cvector_t a = {}, b = {};
  cvector_init(&a, 0, sizeof(int));
  int x = 1;
  cvector_push_back(&a, &x);
  ASSERT_EQ(0, cvector_move(&b, &a));
  EXPECT_EQ(1, at(&b, 0));
  EXPECT_FALSE(cvector_is_initialized(&a));
  EXPECT_EQ(nullptr, cvector_get(&a, 0));
  // The push is given no element size, so a moved-from vector has to keep its own and allocate new
  // storage on demand.
  ASSERT_EQ(0, cvector_push_back(&a, &x));
  EXPECT_EQ(1u, a.size);
  ASSERT_EQ(0, cvector_move_assign(&b, &a));
  // The assignment replaces what b held: one old and one new element leave a size of 1, not 2.
  EXPECT_EQ(1u, b.size);
  EXPECT_FALSE(cvector_is_initialized(&a));
  cvector_fini(&b);
}

TEST(Cvector, PushingAnOwnElementAcrossGrowth) {
  cvector_t v = {};
  cvector_init(&v, 0, sizeof(int));
  for (int i = 1; i <= 2; i++) cvector_push_back(&v, &i);
  // With size and capacity both 2, the next push has to grow while its argument points into the
  // old block. The element must be copied before that block goes away.
  ASSERT_EQ(v.size, v.capacity);
  ASSERT_EQ(0, cvector_push_back(&v, cvector_get(&v, 0)));
  // The vector is now 1, 2, 1. Making room at the front moves a 2 into slot 2, where the source
  // pointer points, so reading the source after the shift would insert 2 instead of 1.
  ASSERT_EQ(0, cvector_insert(&v, 0, cvector_get(&v, 2)));
  EXPECT_EQ(1, at(&v, 0));
  EXPECT_EQ(1, at(&v, 1));
  EXPECT_EQ(2, at(&v, 2));
  EXPECT_EQ(1, at(&v, 3));
  cvector_fini(&v);
}

TEST(Cvector, BadArgumentsChangeNothing) {
  cvector_t v = {};
  int x = 5;
  EXPECT_EQ(-1, cvector_init(nullptr, 4, 4));
  EXPECT_EQ(-1, cvector_init(&v, 4, 0));
  EXPECT_EQ(nullptr, cvector_new(4, 0));
  cvector_init(&v, 0, sizeof(int));
  cvector_push_back(&v, &x);
  // The calls run while the table is being initialized, in the order written; the loop only
  // compares stored results. The size and value checks after it therefore cover all of the refused
  // calls together.
  struct Case {
    const char *what;
    int rc;
  } cases[] = {
      {"push null elem", cvector_push_back(&v, nullptr)},
      {"insert past end", cvector_insert(&v, 2, &x)},
      {"set at size", cvector_set(&v, 1, &x)},
      {"set_elems overrun", cvector_set_elems(&v, 0, &x, 2)},
      {"set_elems zero", cvector_set_elems(&v, 0, &x, 0)},
      {"erase at size", cvector_erase(&v, 1)},
      {"null vector", cvector_push_back(nullptr, &x)},
  };
  for (const Case &c : cases) EXPECT_EQ(-1, c.rc) << c.what;
  EXPECT_EQ(1u, v.size);
  EXPECT_EQ(5, at(&v, 0));
  EXPECT_EQ(nullptr, cvector_get(&v, 1));
  EXPECT_EQ(nullptr, cvector_back(nullptr));
  cvector_fini(&v);
}

TEST(Cvector, PopClearResizeReserveShrink) {
  cvector_t *v = cvector_new(0, sizeof(int));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(0, cvector_pop_back(v));  // empty is fine
  ASSERT_EQ(0, cvector_resize(v, 5));
  EXPECT_EQ(5u, v->size);
  // Resizing past the capacity allocates twice the new size, whereas the reserve below yields
  // exactly 30 slots and the shrink exactly 5.
  EXPECT_EQ(10u, v->capacity);
  ASSERT_EQ(0, cvector_reserve(v, 30));
  EXPECT_EQ(30u, v->capacity);
  ASSERT_EQ(0, cvector_shrink_to_fit(v));
  EXPECT_EQ(5u, v->capacity);
  EXPECT_EQ(0u, cvector_free_space(v));
  EXPECT_EQ(5 * sizeof(int), cvector_byte_size(v));
  ASSERT_EQ(0, cvector_clear(v));
  EXPECT_TRUE(cvector_is_empty(v));
  // Clearing also gives storage back, down to the minimum of 2 slots; the later pop to empty does
  // not go below it.
  EXPECT_EQ(2u, v->capacity);
  int x = 9;
  ASSERT_EQ(0, cvector_push_back(v, &x));
  ASSERT_EQ(0, cvector_pop_back(v));
  EXPECT_EQ(2u, v->capacity);
  // Twice this count wraps to 0 in size_t, so the request has to be refused before any size is
  // computed from it.
  EXPECT_EQ(-1, cvector_resize(v, SIZE_MAX / 2 + 1));
  EXPECT_EQ(0, cvector_del(v));
}

}  // namespace

namespace {

TEST(Cvector, SetElemsAndSelfExercise) {
  cvector_t v = {};
  cvector_init(&v, 0, sizeof(int));
  for (int i = 0; i < 5; i++) cvector_push_back(&v, &i);
  const int repl[] = {40, 30};
  // Indexes 3 and 4 are replaced, which ends exactly at the size of 5. The contents become 0, 1,
  // 2, 40, 30.
  ASSERT_EQ(0, cvector_set_elems(&v, 3, repl, 2));
  ASSERT_EQ(0, cvector_set(&v, 0, cvector_get(&v, 4)));  // overlapping source is fine
  EXPECT_EQ(30, at(&v, 0));
  EXPECT_EQ(40, at(&v, 3));
  EXPECT_EQ(30, *static_cast<int *>(cvector_back(&v)));
  cvector_fini(&v);
  cvector_test();  // must stay memory-safe: it only logs
}

}  // namespace
