// Bitmaps: whole-map operations, shifts, regions, and parsing and printing bit lists.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "kernel/kosu_bitmap.h"
#include "kosu_mm.h"
#include "kosu_utils.h"
#include "lib/kosu_utils_internal.h"

namespace {

// Treats arrays of unsigned long as rows of bits, bit 0 being the lowest bit of word 0. No map
// stores its length, so callers pass it or keep within it themselves. Whole-map tests walk the
// full words and then mask the partial last word, so stray bits above the length do not change
// their answers. The remapping functions rest on two inverse lookups, between a bit's position and
// its rank among the set bits. The text functions read and write either hex in comma-separated
// chunks of 32 bits or decimal lists such as 0-2,5, and both parsers clear the map before they
// fill it.
constexpr int kChunkBits = 32;

// Keeps the bits of a word from start upwards. With 64-bit words, start 70 gives a shift of 6, so
// the low 6 bits of the mask are clear and the rest are set.
inline unsigned long first_word_mask(unsigned long start) {
  return ~0UL << (start % BITS_PER_LONG);
}

// Full words below bits, then the last partial word masked.
inline unsigned long full_words(unsigned long bits) { return bits / BITS_PER_LONG; }
inline bool has_tail(unsigned long bits) { return bits % BITS_PER_LONG != 0; }
// Call this only when has_tail holds: if bits is a multiple of the word size, the index is one
// past the last word of the map.
inline unsigned long tail(const unsigned long *map, unsigned long bits) {
  return map[full_words(bits)] & BITMAP_LAST_WORD_MASK(bits);
}

inline bool is_blank(int c) { return isspace((unsigned char)c) != 0; }

// Region of 2^order bits at pos: ok when order is representable.
struct region {
  // The one mask is applied to each of the nlongs words that begin at index.
  unsigned long index, nlongs, mask;
};
inline bool make_region(unsigned long pos, int order, region *r) {
  // A rejected order leaves r unset, so the result must be tested before r is used.
  if (order < 0 || order >= BITS_PER_LONG - 1) return false;
  unsigned long nbits = 1UL << order;
  unsigned long inlong = nbits < BITS_PER_LONG ? nbits : BITS_PER_LONG;
  r->index = pos / BITS_PER_LONG;
  r->nlongs = BITS_TO_LONGS(nbits);
  // Shifting 1UL by a whole word is undefined, hence the separate all-ones case. Order 3 at pos 72
  // gives index 1, nlongs 1 and a mask of 0xff shifted left by 8. A region of several words uses
  // the same mask for each, which holds because an aligned pos makes the shift 0.
  r->mask = (inlong == BITS_PER_LONG ? ~0UL : (1UL << inlong) - 1) << (pos % BITS_PER_LONG);
  return true;
}

inline bool region_free(const unsigned long *map, const region &r) {
  for (unsigned long i = 0; i < r.nlongs; i++)
    if (map[r.index + i] & r.mask) return false;
  return true;
}

// Position of the highest set bit, counted from 1, so 0x10 gives 5. Zero is handled apart because
// __builtin_clz is undefined for it.
inline int fls32(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// Appends one entry and returns the new text length. A non-zero len means an entry came before, so
// a comma goes first. scnprintf returns what it really stored, so len stays below buflen even when
// the text is cut short.
int list_emit(char *buf, unsigned int buflen, int rbot, int rtop, int len) {
  if (len > 0) len += scnprintf(buf + len, buflen - len, ",");
  if (rbot == rtop)
    len += scnprintf(buf + len, buflen - len, "%d", rbot);
  else
    len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
  return len;
}

}  // namespace

extern "C" {

// A map of 0 bits still gets one word, so the result always has a word that can be read. Release
// it with free_bitmap.
unsigned long *alloc_bitmap(unsigned long nbits) {
  unsigned long words = BITS_TO_LONGS(nbits);
  if (words == 0) words = 1;
  unsigned long *map = (unsigned long *)kosu_malloc_impl(words * sizeof(unsigned long));
  memset(map, 0, words * sizeof(unsigned long));
  return map;
}

void free_bitmap(unsigned long *bits) { kosu_free_impl(bits); }

// An empty range (bits 0) counts as empty, and by the same logic __bitmap_full reports it as full.
int __bitmap_empty(const unsigned long *bitmap, unsigned long bits) {
  for (unsigned long k = 0; k < full_words(bits); k++)
    if (bitmap[k]) return 0;
  return !(has_tail(bits) && tail(bitmap, bits));
}

int __bitmap_full(const unsigned long *bitmap, unsigned long bits) {
  for (unsigned long k = 0; k < full_words(bits); k++)
    if (~bitmap[k]) return 0;
  return !(has_tail(bits) && tail(bitmap, bits) != BITMAP_LAST_WORD_MASK(bits));
}

int __bitmap_equal(const unsigned long *b1, const unsigned long *b2, unsigned long bits) {
  for (unsigned long k = 0; k < full_words(bits); k++)
    if (b1[k] != b2[k]) return 0;
  return !(has_tail(bits) && tail(b1, bits) != tail(b2, bits));
}

// Bits of the last word above the length come out as 0 rather than inverted, so the result holds
// no stray bits.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned long bits) {
  for (unsigned long k = 0; k < full_words(bits); k++) dst[k] = ~src[k];
  if (has_tail(bits)) dst[full_words(bits)] = ~src[full_words(bits)] & BITMAP_LAST_WORD_MASK(bits);
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned long shift,
                          unsigned long bits) {
  unsigned long lim = BITS_TO_LONGS(bits), off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  // Reads a source word as if the map went on with zeros: words past the end give 0, and stray
  // bits of the last word are masked so that they cannot shift down into range.
  auto word = [&](unsigned long i) -> unsigned long {
    if (i >= lim) return 0;
    return i == lim - 1 ? src[i] & BITMAP_LAST_WORD_MASK(bits) : src[i];
  };
  // Ascending: each source word is read before its slot can be overwritten.
  for (unsigned long k = 0; k < lim; k++) {
    unsigned long lower = off < lim ? word(off + k) : 0;
    // Kept apart because the general case would shift by a full word, which is undefined.
    if (rem == 0) {
      dst[k] = lower;
    } else {
      // With 64-bit words a shift of 70 gives off 1 and rem 6, so dst[0] takes src[1] >> 6 in its
      // low 58 bits and the low 6 bits of src[2] on top.
      unsigned long upper = off < lim ? word(off + k + 1) : 0;
      dst[k] = (lower >> rem) | (upper << (BITS_PER_LONG - rem));
    }
  }
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned long shift,
                         unsigned long bits) {
  unsigned long lim = BITS_TO_LONGS(bits), off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  // Descending for the same reason as above.
  for (unsigned long k = lim; k-- > 0;) {
    unsigned long upper = 0, lower = 0;
    // Words below off have no source and become 0. With a shift of 70 (off 1, rem 6), dst[2] is
    // src[1] << 6 joined with the top 6 bits of src[0].
    if (k >= off) {
      unsigned long j = k - off;
      upper = src[j];
      if (rem && j > 0) lower = src[j - 1];
    }
    dst[k] = rem ? (upper << rem) | (lower >> (BITS_PER_LONG - rem)) : upper;
  }
  // Bits pushed above the length are dropped here, since the loop works on whole words.
  if (lim && has_tail(bits)) dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}

int __bitmap_and(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                 unsigned long bits) {
  // The result word collects only bits within the length, so stray bits that both inputs share
  // reach dst but do not make the return value non-zero.
  unsigned long lim = BITS_TO_LONGS(bits), result = 0;
  for (unsigned long k = 0; k < lim; k++) dst[k] = b1[k] & b2[k];
  for (unsigned long k = 0; k < full_words(bits); k++) result |= dst[k];
  if (has_tail(bits)) result |= tail(dst, bits);
  return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                 unsigned long bits) {
  for (unsigned long k = 0; k < BITS_TO_LONGS(bits); k++) dst[k] = b1[k] | b2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                  unsigned long bits) {
  for (unsigned long k = 0; k < BITS_TO_LONGS(bits); k++) dst[k] = b1[k] ^ b2[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                    unsigned long bits) {
  unsigned long lim = BITS_TO_LONGS(bits), result = 0;
  for (unsigned long k = 0; k < lim; k++) dst[k] = b1[k] & ~b2[k];
  for (unsigned long k = 0; k < full_words(bits); k++) result |= dst[k];
  if (has_tail(bits)) result |= tail(dst, bits);
  return result != 0;
}

int __bitmap_intersects(const unsigned long *b1, const unsigned long *b2, unsigned long bits) {
  for (unsigned long k = 0; k < full_words(bits); k++)
    if (b1[k] & b2[k]) return 1;
  return has_tail(bits) && (tail(b1, bits) & tail(b2, bits)) != 0;
}

int __bitmap_subset(const unsigned long *b1, const unsigned long *b2, unsigned long bits) {
  for (unsigned long k = 0; k < full_words(bits); k++)
    if (b1[k] & ~b2[k]) return 0;
  return !(has_tail(bits) && (tail(b1, bits) & ~tail(b2, bits)) != 0);
}

int __bitmap_weight(const unsigned long *bitmap, unsigned long bits) {
  unsigned long w = 0;
  for (unsigned long k = 0; k < full_words(bits); k++) w += __sw_hweight64(bitmap[k]);
  if (has_tail(bits)) w += __sw_hweight64(tail(bitmap, bits));
  return (int)w;
}

// Fills up to the next word boundary first, then whole words, then the rest. With 64-bit words,
// start 60 and nr 10 set the top 4 bits of word 0 and, with end 70, the low 6 bits of word 1.
void bitmap_set(unsigned long *map, unsigned long start, unsigned long nr) {
  if (nr == 0) return;
  unsigned long end = start + nr;
  unsigned long *p = map + BIT_WORD(start);
  unsigned long to_set = BITS_PER_LONG - start % BITS_PER_LONG;
  unsigned long mask = first_word_mask(start);
  while (nr >= to_set) {
    *p++ |= mask;
    nr -= to_set;
    to_set = BITS_PER_LONG;
    mask = ~0UL;
  }
  // When the range ends on a word boundary nr is 0 and p may already point past the map, so it
  // must not be touched. If the range lies inside one word, mask still carries the start bound and
  // the two masks together cut out the range.
  if (nr) *p |= mask & BITMAP_LAST_WORD_MASK(end);
}

void bitmap_clear(unsigned long *map, unsigned long start, unsigned long nr) {
  if (nr == 0) return;
  unsigned long end = start + nr;
  unsigned long *p = map + BIT_WORD(start);
  unsigned long to_clear = BITS_PER_LONG - start % BITS_PER_LONG;
  unsigned long mask = first_word_mask(start);
  while (nr >= to_clear) {
    *p++ &= ~mask;
    nr -= to_clear;
    to_clear = BITS_PER_LONG;
    mask = ~0UL;
  }
  if (nr) *p &= ~(mask & BITMAP_LAST_WORD_MASK(end));
}

// Finds nr clear bits in a row at an aligned index. Failure is reported as a value greater than
// size, not as a negative code, so callers must compare the result with size.
unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                         unsigned long start, unsigned long nr,
                                         unsigned long align_mask) {
  for (;;) {
    unsigned long index = find_next_zero_bit(map, size, start);
    // Rounds up to the alignment, which needs align_mask to be a power of two less one: index 5
    // with mask 7 becomes 8. The rounded index may land on a set bit, and the search below catches
    // that.
    index = (index + align_mask) & ~align_mask;
    unsigned long end = index + nr;
    if (end > size) return end;
    unsigned long i = find_next_bit(map, end, index);
    if (i >= end) return index;
    // No run that includes bit i can fit, so the search resumes just after it.
    start = i + 1;
  }
}

// Tries positions in steps of the region's own size, so a hit is naturally aligned, and sets its
// bits before returning. The check and the claim are separate steps with no lock here, so callers
// sharing a map must serialise them.
int bitmap_find_free_region(unsigned long *bitmap, unsigned long bits, int order) {
  region r;
  if (!make_region(0, order, &r)) return -ENOMEM;
  unsigned long step = 1UL << order;
  // A region that would run past bits is not tried, and the INT_MAX bound keeps pos within the int
  // that is returned.
  for (unsigned long pos = 0; pos + step <= bits && pos <= (unsigned long)INT_MAX; pos += step) {
    make_region(pos, order, &r);
    if (!region_free(bitmap, r)) continue;
    for (unsigned long i = 0; i < r.nlongs; i++) bitmap[r.index + i] |= r.mask;
    return (int)pos;
  }
  return -ENOMEM;
}

// pos must be aligned to the region's size, as the free-region search returns it.
int bitmap_allocate_region(unsigned long *bitmap, unsigned long pos, int order) {
  region r;
  if (!make_region(pos, order, &r)) return -EINVAL;
  if (!region_free(bitmap, r)) return -EBUSY;
  for (unsigned long i = 0; i < r.nlongs; i++) bitmap[r.index + i] |= r.mask;
  return 0;
}

// Needs the same pos and order as the allocation: a larger order would also clear neighbouring
// regions.
void bitmap_release_region(unsigned long *bitmap, unsigned long pos, int order) {
  region r;
  if (!make_region(pos, order, &r)) return;
  for (unsigned long i = 0; i < r.nlongs; i++) bitmap[r.index + i] &= ~r.mask;
}

// Position of the set bit with rank ord, counted from 0: in a map with bits 3, 7 and 9, ord 1
// gives 7. A rank that does not exist gives 0, which cannot be told from a real answer of 0.
int bitmap_ord_to_pos(const unsigned long *buf, int ord, unsigned long bits) {
  if (ord < 0 || (unsigned long)ord >= bits) return 0;
  unsigned long pos;
  for (pos = find_next_bit(buf, bits, 0); pos < bits && ord;
       pos = find_next_bit(buf, bits, pos + 1))
    ord--;
  return pos >= bits ? 0 : (int)pos;
}

// The reverse of bitmap_ord_to_pos: with bits 3, 7 and 9 set, pos 9 gives 2. A clear or
// out-of-range pos gives -1, which the remap functions use to spot bits outside the old map.
int bitmap_pos_to_ord(const unsigned long *buf, int pos, unsigned long bits) {
  if (pos < 0 || (unsigned long)pos >= bits || !test_bit((unsigned long)pos, buf)) return -1;
  int ord = 0;
  for (unsigned long i = find_next_bit(buf, bits, 0); i < (unsigned long)pos;
       i = find_next_bit(buf, bits, i + 1))
    ord++;
  return ord;
}

// Moves each set bit of src from its rank in old to the same rank in new_map. With old 4, 5, 6 and
// new_map 12, 13, bit 6 has rank 2, and 2 % 2 = 0 sends it to 12.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned long bits) {
  // Clearing dst would wipe src if they were one map, so such a call returns with nothing changed.
  if (dst == src) return;
  bitmap_zero(dst, bits);
  int w = __bitmap_weight(new_map, bits);
  for (unsigned long b = find_next_bit(src, bits, 0); b < bits;
       b = find_next_bit(src, bits, b + 1)) {
    int n = bitmap_pos_to_ord(old, (int)b, bits);
    // Bits outside old keep their place. An empty new_map does the same for all bits and so avoids
    // a modulo by 0.
    if (n < 0 || w == 0)
      set_bit(b, dst);
    else
      set_bit((unsigned long)bitmap_ord_to_pos(new_map, n % w, bits), dst);
  }
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits) {
  if (bits <= 0) return oldbit;
  int w = __bitmap_weight(new_map, (unsigned long)bits);
  int n = bitmap_pos_to_ord(old, oldbit, (unsigned long)bits);
  if (n < 0 || w == 0) return oldbit;
  return bitmap_ord_to_pos(new_map, n % w, (unsigned long)bits);
}

// Uses orig as a selection among the set bits of relmap: the bit of rank m there is kept if bit m
// of orig is set. With relmap 30, 40, 50 and orig 0, 2, the result is 30 and 50.
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned long bits) {
  if (dst == orig) return;
  bitmap_zero(dst, bits);
  unsigned long m = 0;
  for (unsigned long n = find_next_bit(relmap, bits, 0); n < bits;
       n = find_next_bit(relmap, bits, n + 1)) {
    if (test_bit(m, orig)) set_bit(n, dst);
    m++;
  }
}

// Wraps each bit number modulo sz, so with sz 8 bit 13 lands on 5, and bits that meet there merge.
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned long sz,
                 unsigned long bits) {
  if (dst == orig) return;
  bitmap_zero(dst, bits);
  if (sz == 0) return;  // nothing to fold onto
  for (unsigned long b = find_next_bit(orig, bits, 0); b < bits;
       b = find_next_bit(orig, bits, b + 1))
    set_bit(b % sz, dst);
}

void bitmap_copy_le(void *dst, const unsigned long *src, unsigned long nbits) {
  memcpy(dst, src, (nbits / BITS_PER_LONG) * sizeof(unsigned long));
}

// Prints the highest chunk first. Only that one may be short: 40 bits give a chunk of 8 bits in 2
// digits, then a comma and 8 digits for the low 32 bits.
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits) {
  if (nmaskbits < 1) {
    if (buflen) buf[0] = '\0';
    return 0;
  }
  int len = 0;
  const char *sep = "";
  int chunksz = nmaskbits % kChunkBits;
  if (chunksz == 0) chunksz = kChunkBits;
  // Start of the highest chunk: 40 bits round up to 64, less 32 gives 32.
  long top = ((long)nmaskbits + kChunkBits - 1) / kChunkBits * kChunkBits - kChunkBits;
  for (long i = top; i >= 0; i -= kChunkBits) {
    unsigned long chunkmask = (1UL << chunksz) - 1;
    unsigned long val = (maskp[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
    len += scnprintf(buf + len, buflen - (unsigned int)len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
    chunksz = kChunkBits;
    sep = ",";
  }
  return len;
}

// Reads hex chunks, highest first, shifting the map up by 32 bits for each further one. Empty text
// or an empty chunk is -EINVAL, and on failure the map may hold the chunks read so far.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits) {
  (void)is_user;
  if (nmaskbits > 0) bitmap_zero(maskp, (unsigned long)nmaskbits);
  int c = 0, nchunks = 0, nbits = 0, totaldigits = 0;
  do {
    uint32_t chunk = 0;
    int ndigits = 0;
    while (buflen) {
      int old_c = c;
      c = (unsigned char)*buf++;
      buflen--;
      if (is_blank(c)) continue;
      // Blanks only before the first digit and at the very end.
      if (totaldigits && c && is_blank(old_c)) return -EINVAL;
      if (c == '\0' || c == ',') break;
      if (!isxdigit(c)) return -EINVAL;
      // One more digit would push a non-zero top digit out of the chunk. Leading zeros can
      // therefore go on at any length, but a ninth significant digit is refused.
      if (chunk & ~((1U << (kChunkBits - 4)) - 1)) return -EOVERFLOW;
      chunk = (chunk << 4) | (uint32_t)hex_to_bin((char)c);
      ndigits++;
      totaldigits++;
    }
    if (ndigits == 0) return -EINVAL;
    // Leading zero chunks take no room, so they may exceed the map's width. The continue still
    // evaluates the loop condition and moves on after a comma.
    if (nchunks == 0 && chunk == 0) continue;
    // The first non-zero chunk counts only up to its highest set bit and later ones count in full,
    // so 1,00000000 needs 33 bits.
    int newbits = nbits + (nchunks == 0 ? fls32(chunk) : kChunkBits);
    // Checked before the map is touched: a short map has no room to spare.
    if (newbits > nmaskbits) return -EOVERFLOW;
    __bitmap_shift_left(maskp, maskp, kChunkBits, (unsigned long)nmaskbits);
    maskp[0] |= chunk;
    nchunks++;
    nbits = newbits;
  } while (c == ',');
  return 0;
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits) {
  return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

// Walks the set bits and writes each unbroken run as one entry: bits 1, 2, 3 and 7 give 1-3,7.
// With no bits set, the text is empty.
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp,
                         int nmaskbits) {
  if (buflen == 0) return 0;
  buf[0] = '\0';
  if (nmaskbits <= 0) return 0;
  unsigned long bits = (unsigned long)nmaskbits;
  int len = 0;
  unsigned long cur = find_next_bit(maskp, bits, 0), rbot = cur;
  while (cur < bits) {
    unsigned long rtop = cur;
    cur = find_next_bit(maskp, bits, cur + 1);
    // A run ends when the next set bit is not adjacent or there is none. That next bit then starts
    // the new run.
    if (cur >= bits || cur > rtop + 1) {
      len = list_emit(buf, buflen, (int)rbot, (int)rtop, len);
      rbot = cur;
    }
  }
  return len;
}

// Sets bits from items such as 5 or 0-2. Items are applied as they are read, so after an error the
// map keeps those that came before it.
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                       int nmaskbits) {
  (void)is_user;
  if (nmaskbits > 0) bitmap_zero(maskp, (unsigned long)nmaskbits);
  const unsigned long limit = nmaskbits > 0 ? (unsigned long)nmaskbits : 0;
  int c = 0, totaldigits = 0, items = 0;
  do {
    bool exp_digit = true, in_range = false, any = false;
    unsigned long a = 0, b = 0;
    while (buflen) {
      int old_c = c;
      c = (unsigned char)*buf++;
      buflen--;
      if (is_blank(c)) continue;
      if (totaldigits && c && is_blank(old_c)) return -EINVAL;
      if (c == '\0' || c == ',') break;
      any = true;
      if (c == '-') {
        if (exp_digit || in_range) return -EINVAL;
        b = 0;
        in_range = true;
        exp_digit = true;
        continue;
      }
      if (!isdigit(c)) return -EINVAL;
      // Saturate: a huge number must not wrap back into range.
      b = b > limit ? b : b * 10 + (unsigned long)(c - '0');
      // Until a dash is seen both ends follow the number, so a lone 5 becomes the range 5 to 5.
      // After the dash a stays fixed while b is read afresh.
      if (!in_range) a = b;
      exp_digit = false;
      totaldigits++;
    }
    if (!any) {
      // An empty text is an empty list; an empty item between commas is not.
      if (items == 0 && c != ',') return 0;
      return -EINVAL;
    }
    if (exp_digit) return -EINVAL;  // "3-" has no end
    if (a > b) return -EINVAL;
    // With a <= b already checked, testing the upper end alone keeps both ends inside the map.
    if (b >= limit) return -ERANGE;
    for (; a <= b; a++) set_bit(a, maskp);
    items++;
  } while (c == ',');
  return 0;
}

// Only the first line is parsed, so a trailing newline or anything after it has no effect.
int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits) {
  const char *nl = strchr(bp, '\n');
  size_t len = nl ? (size_t)(nl - bp) : strlen(bp);
  return __bitmap_parselist(bp, (unsigned int)len, 0, maskp, nmaskbits);
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp,
                          int nmaskbits) {
  return __bitmap_parselist(ubuf, ulen, 0, maskp, nmaskbits);
}

}  // extern "C"
