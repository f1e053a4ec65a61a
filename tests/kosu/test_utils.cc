// Tests of the utilities: bit counts, hex, printing, atomics, processors and lists.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unistd.h>

#include "kosu_atomic.h"
#include "kosu_list.h"
#include "kosu_utils.h"
#include "lib/kosu_utils_internal.h"

namespace {

TEST(Hweight, MatchesPopcount) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 2000; i++) {
    uint64_t v = rng();
    // The first two rounds swap the random value for the extremes: no bits set, then all 64.
    if (i < 2) v = i ? ~0ULL : 0;
    ASSERT_EQ(__sw_hweight64(v), (unsigned long)__builtin_popcountll(v));
    ASSERT_EQ(__sw_hweight32((unsigned)v), (unsigned)__builtin_popcount((unsigned)v));
    // The narrow counts take a wider argument, so the mask keeps higher bits out and both sides
    // count the same ones.
    ASSERT_EQ(__sw_hweight16((unsigned)v & 0xffff),
              (unsigned)__builtin_popcount((unsigned)v & 0xffff));
    ASSERT_EQ(__sw_hweight8((unsigned)v & 0xff), (unsigned)__builtin_popcount((unsigned)v & 0xff));
  }
}

TEST(Hex, DigitsAndConversion) {
  EXPECT_EQ(hex_to_bin('0'), 0);
  EXPECT_EQ(hex_to_bin('9'), 9);
  EXPECT_EQ(hex_to_bin('a'), 10);
  EXPECT_EQ(hex_to_bin('F'), 15);
  // These sit just outside the digit ranges: '/' and ':' around '0' to '9', '@' before 'A', '`'
  // before 'a'. 0xe1 is 'a' with the top bit set, so dropping that bit would wrongly accept it.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', (char)0xe1})
    EXPECT_EQ(hex_to_bin(c), -1) << (int)c;
  uint8_t out[4] = {0, 0, 0, 0};
  // The count is in output bytes: 4 consumes eight digits, in either case.
  EXPECT_EQ(k_hex2bin(out, "deadBEEF", 4), 0);
  EXPECT_EQ(out[0], 0xde);
  EXPECT_EQ(out[3], 0xef);
  uint8_t part[3] = {0, 0, 0};
  EXPECT_EQ(k_hex2bin(part, "01zz", 2), -1);
  EXPECT_EQ(part[0], 0x01);                // bytes before the bad digit stay written
  EXPECT_EQ(k_hex2bin(part, "0", 1), -1);  // the NUL is a bad digit, not read past
}

TEST(HexDump, LineFormats) {
  const uint8_t data[20] = {0x41, 0x42, 0x00, 0x7f, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                            0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40};
  char line[200];
  // Groups of 2, 4 or 8 print as host-order integers, so 41 42 becomes 4241 on a little-endian
  // machine. A length of 20 still yields one row of 16 bytes.
  struct {
    size_t len;
    int rowsize, groupsize, ascii;
    const char *want;
  } cases[] = {
      {4, 16, 1, 0, "41 42 00 7f"},
      {4, 16, 1, 1,
       "41 42 00 7f                                      AB.."},  // ASCII from column 49
      {4, 16, 2, 0, "4241 7f00"},
      {4, 16, 4, 0, "7f004241"},
      {8, 16, 8, 0, "343332317f004241"},
      {4, 16, 4, 1, "7f004241  AB.."},
      {3, 16, 2, 0, "41 42 00"},  // length not a multiple of the group: single bytes
      {20, 16, 1, 0, "41 42 00 7f 31 32 33 34 35 36 37 38 39 3a 3b 3c"},
  };
  for (auto &c : cases) {
    hex_dump_to_buffer(data, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
    EXPECT_STREQ(line, c.want) << c.len << "/" << c.groupsize << "/" << c.ascii;
  }
  char tiny[8];
  hex_dump_to_buffer(data, 16, 16, 1, tiny, sizeof(tiny), 1);
  EXPECT_LT(strlen(tiny), sizeof(tiny));
  // The first group alone needs eight digits, so the output is cut inside it: seven characters and
  // the NUL.
  hex_dump_to_buffer(data, 16, 16, 4, tiny, sizeof(tiny), 1);
  EXPECT_EQ(strlen(tiny), sizeof(tiny) - 1);
}

TEST(Scnprintf, ReturnsWhatWasStored) {
  char buf[16];
  // Returns the 3 characters stored, not the 10 that snprintf would report.
  EXPECT_EQ(scnprintf(buf, 4, "%s", "0123456789"), 3);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(scnprintf(buf, 0, "%s", "0123456789"), 0);
  EXPECT_EQ(scnprintf(buf, sizeof(buf), "%d-%d", 12, 34), 5);
  // Appending never passes the end.
  int len = 0;
  // Each pass adds two characters until len is 14. Pass 7 then has room for "7" alone, and later
  // passes add 0. A return of the untruncated length would push len past the buffer and wrap the
  // size.
  for (int i = 0; i < 10; i++) len += scnprintf(buf + len, sizeof(buf) - (size_t)len, "%d,", i);
  EXPECT_EQ(len, 15);
  EXPECT_STREQ(buf, "0,1,2,3,4,5,6,7");
}

TEST(Atomic, Operations) {
  kosu_atomic_t v = 1;
  EXPECT_EQ(kosu_atomic_dec_and_test(&v), 1);
  EXPECT_EQ(kosu_atomic_read(&v), 0);
  // Returns the old value whether or not it swaps, so the read that follows tells the two cases
  // apart.
  EXPECT_EQ(kosu_atomic_cmpxchg(&v, 5, 9), 0);
  EXPECT_EQ(kosu_atomic_read(&v), 0);
  EXPECT_EQ(kosu_atomic_cmpxchg(&v, 0, 9), 0);
  EXPECT_EQ(kosu_atomic_read(&v), 9);
  EXPECT_EQ(kosu_atomic_add_return(3, &v), 12);
  EXPECT_EQ(kosu_atomic_sub_return(2, &v), 10);
  EXPECT_EQ(kosu_atomic_xchg(&v, -1), 10);
  EXPECT_EQ(kosu_atomic_inc_and_test(&v), 1);
  kosu_atomic_intptr_t p = 0;
  // A value near the pointer-width limit shows up any truncation to a narrower int.
  kosu_atomic_intptr_set(&p, INTPTR_MAX - 1);
  kosu_atomic_intptr_inc(&p);
  EXPECT_EQ(kosu_atomic_intptr_read(&p), INTPTR_MAX);
  EXPECT_EQ(kosu_atomic_intptr_cmpxchg(&p, INTPTR_MAX, 7), INTPTR_MAX);
  EXPECT_EQ(kosu_atomic_intptr_dec_and_test(&p), 0);
  EXPECT_EQ(kosu_atomic_intptr_read(&p), 6);
}

TEST(ProcessorCount, MatchesSysconf) {
  EXPECT_EQ(k_processors_count(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(kosu_processors_count(), k_processors_count());
}

struct entry {
  int v;
  struct list_head link;
};

TEST(KosuList, AddDeleteMoveAndSafeWalk) {
  LIST_HEAD(head);
  entry e[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  EXPECT_TRUE(list_empty(&head));
  list_add_tail(&e[1].link, &head);
  list_add_tail(&e[2].link, &head);
  list_add(&e[0].link, &head);
  list_add_tail(&e[3].link, &head);
  // The list was 0 1 2 3, since list_add puts 0 at the front.
  list_move_tail(&e[0].link, &head);
  std::string order;
  entry *pos, *n;
  list_for_each_entry(pos, &head, link) order += (char)('0' + pos->v);
  EXPECT_EQ(order, "1230");
  EXPECT_EQ(list_first_entry(&head, entry, link), &e[1]);
  // n holds the next entry before the body runs. list_del_init points the removed link at itself,
  // so a plain walk would never leave it.
  list_for_each_entry_safe(pos, n, &head, link) if (pos->v % 2) list_del_init(&pos->link);
  order.clear();
  list_for_each_entry(pos, &head, link) order += (char)('0' + pos->v);
  EXPECT_EQ(order, "20");
  EXPECT_TRUE(list_empty(&e[1].link));
  list_del(&e[2].link);
  list_del(&e[0].link);
  EXPECT_TRUE(list_empty(&head));
}

}  // namespace
