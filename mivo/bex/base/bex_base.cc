// Wrap-around 32-bit comparisons and owned byte-string helpers of the reliable UDP transport.
#include "bex_base.h"

#include <string.h>

#include "kosu_mm.h"
#include "kosu_pool.h"

// Orders 32-bit numbers across a wrap by their unsigned difference, so 2 is greater than
// 0xFFFFFFFF (difference 3), and replaces or frees owned byte strings.
bool uint32_is_greater_than(uint32_t left, uint32_t right) {
  uint32_t d = left - right;
  return d != 0 && d < 0x80000000u;
}

bool uint32_is_greater_or_equal(uint32_t left, uint32_t right) {
  return left - right < 0x80000000u;
}

void bex_bytes_free(wev_bytes_t *b) {
  if (!b) return;
  if (b->allocated) kosu_free(b->values);
  kosu_dynamic_array_init(b);
}

int bex_bytes_assign(wev_bytes_t *b, const void *data, size_t len) {
  if (!b || (len && !data) || len > 0xFFFF) return -1;
  // The old bytes go first, so data must not point into them.
  bex_bytes_free(b);
  if (!len) return 0;
  void *v = kosu_pool_alloc(len);
  memcpy(v, data, len);
  kosu_dynamic_array_init_with(b, v, (uint16_t)len);
  return 0;
}
