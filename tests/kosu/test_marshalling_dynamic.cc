/* Tests of the growable message fields: arrays, bytes and strings. */
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kosu_marshalling.h"

namespace {

// Owns one growable field for a test. Arrays, bytes and strings share this layout, and finalising
// as bytes releases the storage without visiting elements, so the elements must not own anything
// themselves.
struct Arr {
  kosu_dynamic_array_t a;
  Arr() { kosu_dynamic_array_init(&a); }
  ~Arr() { kosu_fini_typed_obj(&kosu_dynamic_bytes_type, &a); }
};

// Locally built arrays hold at most 10239 elements. A refused call leaves the array as it was.
TEST(DynamicArray, GrowsInStepsOfFourUpToTheLocalLimit) {
  Arr x;
  std::vector<uint32_t> v(10240, 7);
  EXPECT_EQ(kosu_dynamic_array_add_elems(&x.a, v.data(), 4, 10240), -E2BIG);
  EXPECT_EQ(x.a.values, nullptr);

  // 5 elements round up to room for 8; 3 more fill it exactly, and the ninth raises it to 12.
  ASSERT_EQ(kosu_dynamic_array_add_elems(&x.a, v.data(), 4, 5), 0);
  EXPECT_EQ(x.a.count, 5);
  EXPECT_EQ(x.a.allocated, 8);
  ASSERT_EQ(kosu_dynamic_array_add_elems(&x.a, v.data(), 4, 3), 0);
  EXPECT_EQ(x.a.allocated, 8);
  ASSERT_EQ(kosu_dynamic_array_add_elems(&x.a, v.data(), 4, 1), 0);
  EXPECT_EQ(x.a.allocated, 12);
  // 9 + 10231 would make 10240 and is refused; one fewer reaches the limit of 10239.
  EXPECT_EQ(kosu_dynamic_array_add_elems(&x.a, v.data(), 4, 10239 - 9 + 1), -E2BIG);
  ASSERT_EQ(kosu_dynamic_array_add_elems(&x.a, v.data(), 4, 10239 - 9), 0);
  EXPECT_EQ(x.a.count, 10239);
}

TEST(DynamicArray, AppendFromItsOwnStorage) {
  Arr x;
  ASSERT_EQ(kosu_dynamic_bytes_copy_data(&x.a, "abcd", 4), 0); /* allocated 4: full */
  // The append must grow the storage that it also reads from, so the old block has to stay valid
  // until its bytes are copied.
  ASSERT_EQ(kosu_dynamic_bytes_add_data(&x.a, x.a.values, 4), 0);
  EXPECT_EQ(std::string((char *)x.a.values, x.a.count), "abcdabcd");
}

TEST(DynamicArray, BorrowedStorageIsCopiedNotFreed) {
  char borrowed[] = "xyz";
  Arr x;
  // allocated 0 marks storage that the array does not own. Appending must move to a block of its
  // own, since this one is on the stack.
  x.a = {3, 0, borrowed};
  ASSERT_EQ(kosu_dynamic_bytes_add_data(&x.a, "!", 1), 0);
  EXPECT_NE(x.a.values, (void *)borrowed);
  EXPECT_EQ(std::string((char *)x.a.values, x.a.count), "xyz!");
  EXPECT_STREQ(borrowed, "xyz");
}

TEST(DynamicArray, TakeMovesAndEmptiesTheSource) {
  Arr a, b;
  kosu_dynamic_bytes_copy_data(&a.a, "old", 3);
  kosu_dynamic_bytes_copy_data(&b.a, "new", 3);
  // Noted before the move: the same address afterwards shows that the storage changed hands
  // without a copy. The source has to end up empty, or both destructors would release one block.
  void *v = b.a.values;
  kosu_dynamic_array_take(&a.a, &b.a);
  EXPECT_EQ(a.a.values, v);
  EXPECT_TRUE(kosu_dynamic_array_is_empty(&b.a));
  EXPECT_EQ(b.a.values, nullptr);
}

TEST(DynamicBytes, CopyOfABorrowedSourceOwnsWhatItCopies) {
  char borrowed[] = "hello";
  const kosu_dynamic_bytes_t src = {5, 0, borrowed};
  Arr dst;
  kosu_dynamic_bytes_copy_data(&dst.a, "old", 3);
  ASSERT_EQ(kosu_dynamic_bytes_copy(&dst.a, &src), 0);
  ASSERT_GE(dst.a.allocated, 5);
  EXPECT_NE(dst.a.values, (void *)borrowed);
  EXPECT_EQ(dst.a.count, 5);
  EXPECT_STREQ((char *)dst.a.values, "hello") << "room for a NUL is kept";

  // The copy keeps the source's capacity of 8 but may read only count bytes, as the buffer behind
  // it is shorter. The NUL after "he" must be written, because the source has an 'l' there.
  const kosu_dynamic_bytes_t owned = {2, 8, borrowed};
  ASSERT_EQ(kosu_dynamic_bytes_copy(&dst.a, &owned), 0);
  EXPECT_EQ(dst.a.allocated, 8);
  EXPECT_STREQ((char *)dst.a.values, "he");

  const kosu_dynamic_bytes_t empty = {0, 0, nullptr};
  ASSERT_EQ(kosu_dynamic_bytes_copy(&dst.a, &empty), 0);
  EXPECT_EQ(dst.a.values, nullptr);
}

TEST(DynamicBytes, CompareOrdersByCountThenBytes) {
  char a[] = "abc", b[] = "abd";
  kosu_dynamic_bytes_t x = {3, 0, a}, y = {3, 0, b}, z = {2, 0, a}, e = {0, 0, nullptr};
  EXPECT_LT(kosu_dynamic_bytes_compare(&x, &y), 0);
  EXPECT_EQ(kosu_dynamic_bytes_compare(&x, &x), 0);
  // The shared prefix does not matter here: 3 bytes rank above 2 by count alone.
  EXPECT_EQ(kosu_dynamic_bytes_compare(&x, &z), 1);
  EXPECT_EQ(kosu_dynamic_bytes_compare(&e, &e), 0);
}

TEST(DynamicString, GrowsInStepsOfSixteenAndKeepsANul) {
  Arr s;
  // 15 characters and a NUL fill 16 bytes exactly; the sixteenth character needs 17 and so takes
  // the next step, 32.
  ASSERT_EQ(kosu_dynamic_string_strcpy(&s.a, "0123456789abcde"), 0);
  EXPECT_EQ(s.a.allocated, 16);
  ASSERT_EQ(kosu_dynamic_string_strcat(&s.a, "f"), 0);
  EXPECT_EQ(s.a.allocated, 32);
  EXPECT_STREQ((char *)s.a.values, "0123456789abcdef");
  ASSERT_EQ(kosu_dynamic_string_strcpy(&s.a, "hi"), 0);
  EXPECT_EQ(s.a.count, 2);
  EXPECT_STREQ((char *)s.a.values, "hi");

  // 2 + 10238 characters reach 10240, one above the limit, and the old content must survive the
  // refusal.
  std::string big(10238, 'x');
  EXPECT_EQ(kosu_dynamic_string_strcat(&s.a, big.c_str()), -E2BIG);
  EXPECT_EQ(s.a.count, 2);
  std::string huge(10240, 'x');
  EXPECT_EQ(kosu_dynamic_string_strcpy(&s.a, huge.c_str()), -E2BIG);
}

TEST(DynamicString, CopyOutIsBoundedByTheBuffer) {
  Arr s;
  kosu_dynamic_string_strcpy(&s.a, "abcdef");
  // Room for three characters and the NUL. A buffer of one byte gets only the NUL.
  char buf[4];
  EXPECT_STREQ(kosu_dynamic_string_strcpy_out(buf, sizeof(buf), &s.a), "abc");
  char one[1] = {'x'};
  EXPECT_STREQ(kosu_dynamic_string_strcpy_out(one, 1, &s.a), "");
  kosu_dynamic_string_t empty = {0, 0, nullptr};
  EXPECT_STREQ(kosu_dynamic_string_strcpy_out(buf, sizeof(buf), &empty), "");
}

}  // namespace
