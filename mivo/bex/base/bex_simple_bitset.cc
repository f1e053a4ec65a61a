// A fixed-width bitset; broken invariants abort as everywhere in the SDK.
#include "bex_simple_bitset.h"

#include <stdlib.h>

#include "rtc_log.h"

// Keeps up to 64 flags in one word, with the bits at and above cnt held at zero by index checks
// and by masking after shifts. A bad argument ends the process in check instead of being reported
// to the caller.
static void check(bool ok, const char *cond) {
  if (ok) return;
  RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", cond);
  abort();
}

// Shifting a 64-bit value by 64 is undefined, so full width has its own case. A cnt of 4 gives
// 0xF.
static uint64_t mask_of(uint8_t cnt) { return cnt >= 64 ? ~0ULL : ((1ULL << cnt) - 1); }

void bitset_init(bitset_t *set, uint8_t cnt) {
  check(set, "self");
  check(cnt <= MAX_BITSET_CNT && cnt > 0, "bit_cnt <= MAX_BITSET_CNT && bit_cnt > 0");
  set->bits = 0;
  set->cnt = cnt;
}

void bitset_set(bitset_t *set, uint8_t i) {
  check(set, "self");
  check(i < set->cnt || i == BITSET_ALL, "i < self->cnt || i == (uint8_t)-1");
  set->bits |= i == BITSET_ALL ? mask_of(set->cnt) : (1ULL << i);
}

void bitset_reset(bitset_t *set, uint8_t i) {
  check(set, "self");
  check(i < set->cnt || i == BITSET_ALL, "i < self->cnt || i == (uint8_t)-1");
  set->bits &= i == BITSET_ALL ? 0 : ~(1ULL << i);
}

bool bitset_get(const bitset_t *set, uint8_t i) {
  check(set, "self");
  // BITSET_ALL is 255 and cnt is at most 64, so passing it here aborts.
  check(i < set->cnt, "i < self->cnt");
  return (set->bits >> i) & 1;
}

bool bitset_test(const bitset_t *set, uint8_t i) { return bitset_get(set, i); }

uint8_t bitset_count(const bitset_t *set) {
  check(set, "self");
  return (uint8_t)__builtin_popcountll(set->bits & mask_of(set->cnt));
}

void bitset_shift_left(bitset_t *set, uint8_t n) {
  check(set, "self");
  // With cnt 4, binary 1011 shifted by 1 becomes 0110: the top bit is lost.
  set->bits = n >= 64 ? 0 : (set->bits << n) & mask_of(set->cnt);
}

void bitset_shift_right(bitset_t *set, uint8_t n) {
  check(set, "self");
  set->bits = n >= 64 ? 0 : (set->bits >> n) & mask_of(set->cnt);
}
