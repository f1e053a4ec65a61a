// Bit searches: the next set bit, the next clear bit and the last set bit.
#include "kernel/kosu_bitmap.h"

namespace {

// invert flips each word so one loop finds both set and clear bits.
unsigned long find_next(const unsigned long *addr, unsigned long size, unsigned long offset,
                        unsigned long invert) {
  if (offset >= size) return size;
  unsigned long idx = BIT_WORD(offset);
  unsigned long word = (addr[idx] ^ invert) & (~0UL << (offset % BITS_PER_LONG));
  unsigned long last = BIT_WORD(size - 1);
  for (;;) {
    if (word != 0) {
      unsigned long bit = idx * BITS_PER_LONG + (unsigned long)__builtin_ctzl(word);
      return bit < size ? bit : size;
    }
    if (idx == last) return size;
    word = addr[++idx] ^ invert;
  }
}

}  // namespace

extern "C" {

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset) {
  return find_next(addr, size, offset, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size) {
  if (size == 0) return 0;
  unsigned long idx = BIT_WORD(size - 1);
  unsigned long word = addr[idx] & BITMAP_LAST_WORD_MASK(size);
  for (;;) {
    if (word != 0)
      return idx * BITS_PER_LONG + (BITS_PER_LONG - 1 - (unsigned long)__builtin_clzl(word));
    if (idx == 0) return size;
    word = addr[--idx];
  }
}

}  // extern "C"
