// Tests of the bitmaps and bit searches.
#include <gtest/gtest.h>

#include <errno.h>
#include <random>
#include <string>
#include <vector>

#include "kernel/kosu_bitmap.h"

namespace {

using words = std::vector<unsigned long>;

// Builds a map from its set bits. At least one word is allocated, so data() is usable even for
// zero bits. Bit numbers are not checked against nbits, so callers must keep them inside the
// allocated words.
words from_bits(unsigned long nbits, std::initializer_list<unsigned long> set) {
  words w(BITS_TO_LONGS(nbits) ? BITS_TO_LONGS(nbits) : 1, 0);
  for (unsigned long b : set) bitmap_set_bit_unlocked(b, w.data());
  return w;
}

// Bits 32-63 of a 64-bit map live in the second word of a 32-bit build.
TEST(BitSearch, NextAndLastBits) {
  // 63 and 64 are neighbours on either side of a word boundary, so the zero search from 63 has to
  // step over both and land on 65.
  words w = from_bits(200, {0, 63, 64, 130, 199});
  EXPECT_EQ(find_next_bit(w.data(), 200, 0), 0u);
  EXPECT_EQ(find_next_bit(w.data(), 200, 1), 63u);
  EXPECT_EQ(find_next_bit(w.data(), 200, 65), 130u);
  EXPECT_EQ(find_next_bit(w.data(), 200, 131), 199u);
  EXPECT_EQ(find_next_bit(w.data(), 199, 131), 199u);  // bit 199 lies past a 199-bit map
  EXPECT_EQ(find_next_zero_bit(w.data(), 200, 63), 65u);
  EXPECT_EQ(find_last_bit(w.data(), 200), 199u);
  EXPECT_EQ(find_last_bit(w.data(), 199), 130u);
  // Nothing found is reported as the size itself, here 200, in both search directions.
  words none(BITS_TO_LONGS(200), 0);
  EXPECT_EQ(find_last_bit(none.data(), 200), 200u);
  EXPECT_EQ(find_next_bit(none.data(), 200, 0), 200u);
}

TEST(BitSearch, NextZeroBitOnFullMapsReturnsSize) {
  // The sizes sit on and around multiples of 64, where the last word is full, one bit short or
  // holds one bit.
  for (unsigned long size : {1ul, 63ul, 64ul, 65ul, 128ul, 130ul}) {
    words w(BITS_TO_LONGS(130), 0);
    bitmap_set(w.data(), 0, size);
    EXPECT_EQ(find_next_zero_bit(w.data(), size, 0), size) << size;
  }
  // offset >= size must not read the map at all.
  EXPECT_EQ(find_next_zero_bit(nullptr, 10, 10), 10u);
  EXPECT_EQ(find_next_bit(nullptr, 10, 12), 10u);
}

// Checks both searches against a plain bit-by-bit scan. The generator has a fixed seed, so a
// failing round comes back on the next run.
TEST(BitSearch, LowestFreeSlotAgainstBruteForce) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; round++) {
    unsigned long size = 1 + rng() % 300;
    // The extra word lies wholly past the map whatever the size: for size 64 with 64-bit words it
    // holds bits 64 to 127. Filling it with ones below exposes a search that runs past the end.
    words w(BITS_TO_LONGS(size) + 1, 0);
    for (unsigned long i = 0; i < size; i++)
      if (rng() % 4) bitmap_set_bit_unlocked(i, w.data());
    w.back() = ~0UL;  // junk past the map
    // Offsets reach size + 1, so starting at or past the end is covered too; the scans below then
    // do not run and both expected values stay at size.
    unsigned long off = rng() % (size + 2);
    unsigned long want_zero = size, want_one = size;
    for (unsigned long i = off; i < size; i++)
      if (!test_bit(i, w.data())) {
        want_zero = i;
        break;
      }
    for (unsigned long i = off; i < size; i++)
      if (test_bit(i, w.data())) {
        want_one = i;
        break;
      }
    ASSERT_EQ(find_next_zero_bit(w.data(), size, off), want_zero);
    ASSERT_EQ(find_next_bit(w.data(), size, off), want_one);
  }
}

TEST(Bitmap, TestsAndCountsMaskBitsPastTheLength) {
  // Bit 100 is in the allocated words but past a length of 70, so the map counts as empty there; a
  // length of 101 just takes it in.
  words w = from_bits(128, {100});
  EXPECT_EQ(__bitmap_empty(w.data(), 70), 1);
  EXPECT_EQ(__bitmap_empty(w.data(), 101), 0);
  EXPECT_EQ(__bitmap_weight(w.data(), 70), 0);
  words full(BITS_TO_LONGS(128), ~0UL);
  EXPECT_EQ(__bitmap_full(full.data(), 70), 1);
  // With 64-bit words this leaves the low six bits of the second word, 64 to 69. Length 70 is
  // still full, while length 71 reaches the cleared bit 70.
  full[BIT_WORD(69)] = BITMAP_LAST_WORD_MASK(70);  // up to bit 69 exactly
  EXPECT_EQ(__bitmap_full(full.data(), 70), 1);
  EXPECT_EQ(__bitmap_full(full.data(), 71), 0);
  // The maps share bit 5 and differ first at bit 90. A length of 90 covers bits 0 to 89 and sees
  // no difference; 91 does.
  words a = from_bits(128, {5, 90}), b = from_bits(128, {5, 91});
  EXPECT_EQ(__bitmap_equal(a.data(), b.data(), 90), 1);
  EXPECT_EQ(__bitmap_equal(a.data(), b.data(), 91), 0);
  EXPECT_EQ(__bitmap_intersects(a.data(), b.data(), 128), 1);
  words c = from_bits(128, {90}), d = from_bits(128, {91});
  // The one shared bit, 90, lies just past the length, and bit 3 is set in the second map alone,
  // so there is no overlap.
  EXPECT_EQ(__bitmap_intersects(c.data(), from_bits(128, {90, 3}).data(), 90), 0);
  // Within 90 bits c is empty, and an empty map is a subset of whatever it is compared with. One
  // bit more brings in bit 90, which d lacks.
  EXPECT_EQ(__bitmap_subset(c.data(), d.data(), 90), 1);
  EXPECT_EQ(__bitmap_subset(c.data(), d.data(), 91), 0);
  words dst(BITS_TO_LONGS(91));
  // The return value tells whether the result has a bit set within the length: bit 90 is cut off
  // here, but survives the and-not over 91 bits below.
  EXPECT_EQ(__bitmap_and(dst.data(), c.data(), from_bits(128, {90}).data(), 90), 0);
  EXPECT_EQ(__bitmap_andnot(dst.data(), c.data(), d.data(), 91), 1);
  __bitmap_complement(dst.data(), from_bits(70, {}).data(), 70);
  for (unsigned long k = 0; k < BIT_WORD(69); k++) EXPECT_EQ(dst[k], ~0UL) << k;
  // An exact comparison, so the complement must also leave the bits from 70 up clear in its last
  // word.
  EXPECT_EQ(dst[BIT_WORD(69)], BITMAP_LAST_WORD_MASK(70));
}

TEST(Bitmap, ShiftsAgainstBitwiseReference) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 300; round++) {
    // Shifts run from 0 to 219 and lengths from 1 to 200, so shifts by nothing and by more than
    // the whole map both come up.
    unsigned long bits = 1 + rng() % 200, shift = rng() % 220;
    unsigned long n = BITS_TO_LONGS(bits);
    words src(n);
    // Whole words are random, so there is junk past the length that a right shift must not pull
    // into the result.
    for (auto &x : src) x = rng();
    for (bool left : {false, true}) {
      words ref(n, 0), got(n, 0), inplace = src;
      for (unsigned long i = 0; i < bits; i++) {
        // Finds the source bit for result bit i: with a shift of 3, bit 5 comes from bit 2 going
        // left and from bit 8 going right. A source below zero or past the length leaves the bit
        // clear.
        long from = left ? (long)i - (long)shift : (long)(i + shift);
        if (from >= 0 && (unsigned long)from < bits && test_bit((unsigned long)from, src.data()))
          bitmap_set_bit_unlocked(i, ref.data());
      }
      if (left) {
        __bitmap_shift_left(got.data(), src.data(), shift, bits);
        // Source and destination are the same array here, so the shift must not overwrite words it
        // has yet to read.
        __bitmap_shift_left(inplace.data(), inplace.data(), shift, bits);
      } else {
        __bitmap_shift_right(got.data(), src.data(), shift, bits);
        __bitmap_shift_right(inplace.data(), inplace.data(), shift, bits);
      }
      ASSERT_TRUE(__bitmap_equal(got.data(), ref.data(), bits))
          << bits << " " << shift << " " << left;
      ASSERT_TRUE(__bitmap_equal(inplace.data(), ref.data(), bits));
      ASSERT_EQ(got[n - 1] & ~BITMAP_LAST_WORD_MASK(bits), 0u) << "vacated bits past the length";
    }
  }
}

TEST(Bitmap, SetClearAndZeroArea) {
  words w(BITS_TO_LONGS(192), 0);
  // The third argument is a count, not an end: this sets 60 to 69, and the clear below removes 62
  // to 66, leaving 60, 61, 67, 68 and 69.
  bitmap_set(w.data(), 60, 10);
  for (unsigned long i = 0; i < 192; i++) ASSERT_EQ(test_bit(i, w.data()), i >= 60 && i < 70) << i;
  bitmap_clear(w.data(), 62, 5);
  EXPECT_EQ(__bitmap_weight(w.data(), 192), 5);
  EXPECT_EQ(bitmap_find_next_zero_area(w.data(), 192, 0, 4, 0), 0u);
  // From 58 only two bits are free before 60, so the run of five at 62 is the first to hold four.
  // Six do not fit there and go to 70.
  EXPECT_EQ(bitmap_find_next_zero_area(w.data(), 192, 58, 4, 0), 62u);
  EXPECT_EQ(bitmap_find_next_zero_area(w.data(), 192, 58, 6, 0), 70u);
  // The last argument is an alignment mask: 7 asks for a multiple of 8. Starting at 64 would run
  // into bit 67, so the next candidate, 72, wins.
  EXPECT_EQ(bitmap_find_next_zero_area(w.data(), 192, 58, 4, 7), 72u);
  words full(BITS_TO_LONGS(128), ~0UL);
  // Failure is a value above the size, with no exact number promised, so the check is only for
  // greater.
  EXPECT_GT(bitmap_find_next_zero_area(full.data(), 128, 0, 1, 0), 128u);
  EXPECT_GT(bitmap_find_next_zero_area(full.data(), 100, 0, 3, 0), 100u);
}

TEST(Bitmap, Regions) {
  words w(BITS_TO_LONGS(256), 0);
  // The last argument is an order: 3 means 8 bits, starting at a multiple of 8. Finding a region
  // also takes it, so the same call next returns 8.
  EXPECT_EQ(bitmap_find_free_region(w.data(), 256, 3), 0);
  EXPECT_EQ(bitmap_find_free_region(w.data(), 256, 3), 8);
  EXPECT_EQ(bitmap_allocate_region(w.data(), 16, 4), 0);
  EXPECT_EQ(bitmap_allocate_region(w.data(), 16, 2), -EBUSY);
  // Order 6 needs 64 bits on a multiple of 64. Bits 32 to 63 are free but too few, so it lands on
  // 64.
  EXPECT_EQ(bitmap_find_free_region(w.data(), 256, 6), 64);
  EXPECT_EQ(bitmap_find_free_region(w.data(), 256, 7), 128);
  EXPECT_EQ(bitmap_find_free_region(w.data(), 256, 7), -ENOMEM);
  EXPECT_EQ(bitmap_find_free_region(w.data(), 256, 70), -ENOMEM);
  bitmap_release_region(w.data(), 128, 7);
  EXPECT_EQ(find_next_bit(w.data(), 256, 128), 256u);
  EXPECT_EQ(bitmap_allocate_region(w.data(), 128, 7), 0);
  // The sum holds only if the refused requests above took nothing; bits 32 to 63 stay free.
  EXPECT_EQ(__bitmap_weight(w.data(), 256), 8 + 8 + 16 + 64 + 128);
}

TEST(Bitmap, OrdinalsRemapOntoFold) {
  words m = from_bits(64, {3, 10, 20});
  EXPECT_EQ(bitmap_ord_to_pos(m.data(), 0, 64), 3);
  EXPECT_EQ(bitmap_ord_to_pos(m.data(), 2, 64), 20);
  // An ordinal with no matching set bit gives 0, which cannot be told from a real position 0. The
  // reverse lookup gives -1 for a clear or out-of-range position.
  EXPECT_EQ(bitmap_ord_to_pos(m.data(), 3, 64), 0);
  EXPECT_EQ(bitmap_ord_to_pos(m.data(), -1, 64), 0);
  EXPECT_EQ(bitmap_pos_to_ord(m.data(), 20, 64), 2);
  EXPECT_EQ(bitmap_pos_to_ord(m.data(), 11, 64), -1);
  EXPECT_EQ(bitmap_pos_to_ord(m.data(), 64, 64), -1);

  words old = from_bits(64, {4, 5, 6, 7}), nw = from_bits(64, {12, 13});
  words src = from_bits(64, {1, 5, 7}), dst(BITS_TO_LONGS(64));
  bitmap_remap(dst.data(), src.data(), old.data(), nw.data(), 64);
  EXPECT_EQ(dst, from_bits(64, {1, 13}));  // 5 is ord 1 -> 13; 7 is ord 3 -> 3 % 2 -> 13
  // Bit 6 has ordinal 2 in the old map, and 2 % 2 selects the first new bit, 12. Bit 9 is not in
  // the old map and maps to itself.
  EXPECT_EQ(bitmap_bitremap(6, old.data(), nw.data(), 64), 12);
  EXPECT_EQ(bitmap_bitremap(9, old.data(), nw.data(), 64), 9);

  words orig = from_bits(64, {0, 2}), rel = from_bits(64, {10, 20, 30}), onto(BITS_TO_LONGS(64));
  // Bit n of the first map picks the nth set bit of the second, counting from 0: 0 gives 10 and 2
  // gives 30.
  bitmap_onto(onto.data(), orig.data(), rel.data(), 64);
  EXPECT_EQ(onto, from_bits(64, {10, 30}));
  words fold(BITS_TO_LONGS(64));
  // Each bit moves to its number modulo 8: 1, 9 and 17 all fall on 1, and 20 falls on 4.
  bitmap_fold(fold.data(), from_bits(64, {1, 9, 17, 20}).data(), 8, 64);
  EXPECT_EQ(fold, from_bits(64, {1, 4}));
  bitmap_fold(fold.data(), from_bits(64, {1}).data(), 0, 64);  // no fold size: nothing, no division
  EXPECT_EQ(fold, from_bits(64, {}));
}

// Text is in 32-bit groups, highest first, and the top group has only the digits its bits need:
// 100 bits leave 4 for it, so bit 99 prints as a single 8.
TEST(BitmapText, HexPrintAndParseRoundTrip) {
  struct {
    int nbits;
    std::initializer_list<unsigned long> set;
    const char *text;
  } cases[] = {
      {32, {0, 31}, "80000001"},
      {40, {0, 39}, "80,00000001"},
      {64, {4, 63}, "80000000,00000010"},
      {100, {99, 64, 1}, "8,00000001,00000000,00000002"},
      {8, {}, "00"},
  };
  for (auto &c : cases) {
    words w = from_bits((unsigned long)c.nbits, c.set);
    char buf[64];
    int n = bitmap_scnprintf(buf, sizeof(buf), w.data(), c.nbits);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, (int)strlen(c.text));
    // Starts full of ones, so bits the parser fails to clear show up in the comparison.
    words back(w.size(), ~0UL);
    ASSERT_EQ(bitmap_parse(buf, (unsigned)n, back.data(), c.nbits), 0) << c.text;
    EXPECT_TRUE(__bitmap_equal(back.data(), w.data(), (unsigned long)c.nbits)) << c.text;
  }
  char small[6];
  words w = from_bits(64, {63});
  // The count is of characters written, not of the 17 the full text needs: five digits and the
  // terminator fill the six bytes.
  EXPECT_EQ(bitmap_scnprintf(small, sizeof(small), w.data(), 64), 5);
  EXPECT_STREQ(small, "80000");
  EXPECT_EQ(bitmap_scnprintf(small, sizeof(small), w.data(), 0), 0);
}

TEST(BitmapText, HexParseInputs) {
  // Each comma moves the earlier digits up 32 bits, so "1,0" is bit 32 and needs 33 bits. Overflow
  // is either more than 32 bits in one group, as with nine digits, or a value wider than the map,
  // as with "4" in two bits.
  struct {
    const char *text;
    int nbits;
    int result;
    std::initializer_list<unsigned long> set;
  } cases[] = {
      {"  1f", 64, 0, {0, 1, 2, 3, 4}},
      {"1f  ", 64, 0, {0, 1, 2, 3, 4}},
      {"0,0,3", 2, 0, {0, 1}},  // leading zero chunks cost no bits
      {"1,0", 33, 0, {32}},
      {"ABC", 12, 0, {2, 3, 4, 5, 7, 9, 11}},
      {"", 32, -EINVAL, {}},
      {",1", 64, -EINVAL, {}},
      {"1,,2", 64, -EINVAL, {}},
      {"1,", 64, -EINVAL, {}},
      {"1 2", 64, -EINVAL, {}},
      {"1, 2", 64, -EINVAL, {}},
      {"12g", 64, -EINVAL, {}},
      {"-1", 64, -EINVAL, {}},
      {"123456789", 64, -EOVERFLOW, {}},
      {"4", 2, -EOVERFLOW, {}},
      {"1,00000000", 32, -EOVERFLOW, {}},
      {"1", 0, -EOVERFLOW, {}},
  };
  for (auto &c : cases) {
    words w(BITS_TO_LONGS(128), ~0UL);
    EXPECT_EQ(bitmap_parse(c.text, (unsigned)strlen(c.text), w.data(), c.nbits), c.result)
        << '"' << c.text << '"';
    if (c.result == 0) {
      EXPECT_TRUE(__bitmap_equal(w.data(), from_bits(128, c.set).data(), (unsigned long)c.nbits))
          << c.text;
    }
  }
  // The length bounds the read: the text need not be terminated.
  const char raw[] = {'f', 'f', 'x'};
  words w(1);
  EXPECT_EQ(bitmap_parse_user(raw, 2, w.data(), 8), 0);
  EXPECT_EQ(w[0], 0xffUL);
}

TEST(BitmapText, ListPrintAndParse) {
  words w = from_bits(128, {0, 1, 2, 5, 64, 66, 67, 127});
  char buf[64];
  int n = bitmap_scnlistprintf(buf, sizeof(buf), w.data(), 128);
  EXPECT_STREQ(buf, "0-2,5,64,66-67,127");
  EXPECT_EQ(n, (int)strlen(buf));
  words back(BITS_TO_LONGS(128), ~0UL);
  EXPECT_EQ(bitmap_parselist(buf, back.data(), 128), 0);
  EXPECT_EQ(back, w);
  EXPECT_EQ(bitmap_scnlistprintf(buf, 0, w.data(), 128), 0);
  // Five bytes hold four characters and the terminator, so the list is cut right after a comma.
  EXPECT_EQ(bitmap_scnlistprintf(buf, 5, w.data(), 128), 4);
  EXPECT_STREQ(buf, "0-2,");

  struct {
    const char *text;
    int result;
    std::initializer_list<unsigned long> set;
  } cases[] = {
      {"3", 0, {3}},
      {" 1-3,7\nrest", 0, {1, 2, 3, 7}},
      {"", 0, {}},
      {"-3", -EINVAL, {}},
      {"1-2-3", -EINVAL, {}},
      {"3-1", -EINVAL, {}},
      {"3-", -EINVAL, {}},
      {"1,,2", -EINVAL, {}},
      {"1 2", -EINVAL, {}},
      {"1;2", -EINVAL, {}},
      {"64", -ERANGE, {}},
      {"0-64", -ERANGE, {}},
      {"18446744073709551617", -ERANGE, {}},  // 2^64 + 1 must not wrap to 1
  };
  for (auto &c : cases) {
    // Starts full, so the empty text, which is valid, must actually clear the map.
    words m(BITS_TO_LONGS(64), ~0UL);
    EXPECT_EQ(bitmap_parselist(c.text, m.data(), 64), c.result) << '"' << c.text << '"';
    if (c.result == 0) {
      EXPECT_EQ(m, from_bits(64, c.set)) << c.text;
    }
  }
}

// The length-bounded form reads only its first ulen characters, so a list cut short parses as
// the shorter list, or fails where the cut leaves a bad one.
TEST(Bitmap, ParselistUserReadsOnlyItsLength) {
  // The same text gives different results by length: two characters of "63,64" never reach the 64
  // that is out of range for a 64-bit map.
  const struct {
    const char *text;
    unsigned len;
    int result;
    std::initializer_list<unsigned long> set;
  } cases[] = {
      {"1-3,7", 5, 0, {1, 2, 3, 7}}, {"1-3,7", 3, 0, {1, 2, 3}}, {"1-3,7", 2, -EINVAL, {}},  // "1-"
      {"63,64", 2, 0, {63}},         {"63,64", 5, -ERANGE, {}},  {"", 0, 0, {}},
  };
  for (auto &c : cases) {
    words m(BITS_TO_LONGS(64), ~0UL);
    EXPECT_EQ(bitmap_parselist_user(c.text, c.len, m.data(), 64), c.result)
        << '"' << c.text << "\" " << c.len;
    if (c.result == 0) {
      EXPECT_EQ(m, from_bits(64, c.set)) << c.text << ' ' << c.len;
    }
  }
}

TEST(Bitmap, AllocCopyAndLockedBits) {
  unsigned long *m = alloc_bitmap(130);
  EXPECT_EQ(__bitmap_empty(m, 130), 1);
  set_bit(129, m);
  set_bit(3, m);
  EXPECT_EQ(test_bit(129, m), 1);
  clear_bit(3, m);
  EXPECT_EQ(__bitmap_weight(m, 130), 1);
  // Filled with the value 1 to show which words the copy writes: those below BIT_WORD(130) become
  // 0, while the last keeps its 1 although bit 129 is set in the source.
  words le(BITS_TO_LONGS(130), 1);
  bitmap_copy_le(le.data(), m, 130);  // the whole words; the partial last one is not copied
  for (unsigned long k = 0; k < BIT_WORD(130); k++) EXPECT_EQ(le[k], 0u) << k;
  EXPECT_EQ(le.back(), 1u);
  words a = from_bits(70, {1}), b = from_bits(70, {2, 69}), d(BITS_TO_LONGS(70));
  __bitmap_or(d.data(), a.data(), b.data(), 70);
  EXPECT_EQ(d, from_bits(70, {1, 2, 69}));
  // The destination is also a source. Bits 2 and 69 cancel out, which leaves the first map.
  __bitmap_xor(d.data(), d.data(), b.data(), 70);
  EXPECT_EQ(d, a);
  // The checks above are all EXPECT, which carry on after a failure, so the map is still released.
  free_bitmap(m);
}

}  // namespace
