/* bex_simple_bitset.h: a fixed-width set of up to 64 bits.
 * Pure functions: any thread. */
#ifndef BEX_SIMPLE_BITSET_H
#define BEX_SIMPLE_BITSET_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_BITSET_CNT 64
#define BITSET_ALL ((uint8_t)-1)

typedef struct bitset {
  uint64_t bits; /* the low cnt bits are in use */
  uint8_t cnt;
} bitset_t;

/* Contract violations abort after "Check (%s) error". i = 255 sets or clears all bits. */
void bitset_init(bitset_t *set, uint8_t cnt);
void bitset_set(bitset_t *set, uint8_t i);
void bitset_reset(bitset_t *set, uint8_t i);
bool bitset_get(const bitset_t *set, uint8_t i);
bool bitset_test(const bitset_t *set, uint8_t i);
uint8_t bitset_count(const bitset_t *set);
void bitset_shift_left(bitset_t *set, uint8_t n);
void bitset_shift_right(bitset_t *set, uint8_t n);

#ifdef __cplusplus
}
#endif

#endif /* BEX_SIMPLE_BITSET_H */
