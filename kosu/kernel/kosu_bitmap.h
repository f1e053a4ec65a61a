/* Bitmaps: single bits, whole-map operations, regions and bit searches. */
#ifndef KOSU_BITMAP_H
#define KOSU_BITMAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit n lives in word n / BITS_PER_LONG at position n % BITS_PER_LONG: the
 * words are unsigned long, 32 bits on a 32-bit build. */
#define BITS_PER_LONG (8 * __SIZEOF_LONG__)
/* Rounds up to whole words: on a 64-bit build 64 bits take 1 word, 65 bits take 2 and 0 bits take
   none. */
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
/* Truncating division: with 64-bit words, bit 70 is in word 1, where BIT_MASK puts it at position
   6. */
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
/* The constant is unsigned long because a shift of a plain int would be undefined for the upper
   positions of a 64-bit word. */
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
/* Selects the bits of the last word that belong to the map: 70 bits on a 64-bit build leave a
   remainder of 6, so the mask is 0x3f. A remainder of 0 means the last word is full and needs all
   ones; the subtraction alone would give (1 << 0) - 1 = 0 and drop the whole word. A size of 0
   also gives all ones, although such a map has no word to mask. */
#define BITMAP_LAST_WORD_MASK(nbits) \
  (((nbits) % BITS_PER_LONG) ? (1UL << ((nbits) % BITS_PER_LONG)) - 1 : ~0UL)

/* Single-bit operations: set_bit / clear_bit are locked, the __ forms plain. */
static inline void set_bit(unsigned long nr, unsigned long *addr) {
  /* The whole read-modify-write is one atomic step, so a concurrent set_bit or clear_bit on
     another bit of the same word is not lost. The old value is dropped, so a caller cannot tell
     from this call whether the bit was already set. */
  __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(unsigned long nr, unsigned long *addr) {
  /* The inverted mask has a 0 only at the wanted position, so the neighbours in the word keep
     their values. */
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
/* Loads, changes and stores the whole word in separate steps. Two threads changing different bits
   of one word can undo each other's change, so the caller needs exclusive access to the word, not
   just to the bit. */
static inline void bitmap_set_bit_unlocked(unsigned long nr, unsigned long *addr) {
  addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}
/* Needs the same exclusive access to the word as bitmap_set_bit_unlocked, also against the atomic
   forms. */
static inline void bitmap_clear_bit_unlocked(unsigned long nr, unsigned long *addr) {
  addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
/* The load is plain and orders nothing against other threads. */
static inline int test_bit(unsigned long nr, const unsigned long *addr) {
  /* The bit is shifted down before the cast, so the result is exactly 0 or 1. Casting the masked
     word instead would lose bits 32 and up on a 64-bit build. */
  return (int)((addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1UL);
}

/* Bit search: each returns size when nothing is found or offset >= size. */
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
/* A result equal to size means that no bit was found, so compare it with size before using it as a
   bit number. */
#define find_first_bit(addr, size) find_next_bit((addr), (size), 0)
#define find_first_zero_bit(addr, size) find_next_zero_bit((addr), (size), 0)

/* Zero-filled; never NULL (allocation failure aborts). */
unsigned long *alloc_bitmap(unsigned long nbits);
void free_bitmap(unsigned long *bits);

/* Clears whole words, including the spare bits after nbits in the last one: 70 bits on a 64-bit
   build clear 128. The storage must therefore be sized with BITS_TO_LONGS. */
static inline void bitmap_zero(unsigned long *dst, unsigned long nbits) {
  for (unsigned long i = 0; i < BITS_TO_LONGS(nbits); i++) dst[i] = 0;
}
/* Copies whole words, so the spare bits of the last word in dst are overwritten with those of src.
   Words go in ascending order, so overlapping maps copy correctly only when dst does not start
   inside src after its first word. */
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned long nbits) {
  for (unsigned long i = 0; i < BITS_TO_LONGS(nbits); i++) dst[i] = src[i];
}

int __bitmap_empty(const unsigned long *bitmap, unsigned long bits);
int __bitmap_full(const unsigned long *bitmap, unsigned long bits);
int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned long bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned long bits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned long shift,
                          unsigned long bits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned long shift,
                         unsigned long bits);
int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
                 unsigned long bits);
void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
                 unsigned long bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
                  unsigned long bits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
                    unsigned long bits);
int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
                        unsigned long bits);
int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned long bits);
int __bitmap_weight(const unsigned long *bitmap, unsigned long bits);

void bitmap_set(unsigned long *map, unsigned long start, unsigned long nr);
void bitmap_clear(unsigned long *map, unsigned long start, unsigned long nr);
/* Past the end it returns index + nr, which is greater than size. */
unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                         unsigned long start, unsigned long nr,
                                         unsigned long align_mask);

int bitmap_find_free_region(unsigned long *bitmap, unsigned long bits, int order);
int bitmap_allocate_region(unsigned long *bitmap, unsigned long pos, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned long pos, int order);

/* The position is returned as int although bits is unsigned long, so positions above INT_MAX
   cannot be represented. */
int bitmap_ord_to_pos(const unsigned long *buf, int ord, unsigned long bits);
int bitmap_pos_to_ord(const unsigned long *buf, int pos, unsigned long bits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned long bits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned long bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned long sz,
                 unsigned long bits);
void bitmap_copy_le(void *dst, const unsigned long *src, unsigned long nbits);

/* Hex chunks of 32 bits, most significant first, joined by ",". */
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits);
int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
                               int nmaskbits) {
  /* Fixes is_user at 0 and hands the result back unchanged. */
  return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}

/* Decimal lists such as "0-3,7". */
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits);
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                       int nmaskbits);
int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);

#ifdef __cplusplus
}
#endif

#endif
