/* bex_base.h: scalar types of the reliable UDP transport, wrap-around 32-bit comparisons and
 * the byte-string helpers its wire code shares.
 * Pure functions: any thread. */
#ifndef BEX_BASE_H
#define BEX_BASE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_config.h"
#include "kosu_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef kosu_dynamic_bytes_t wev_bytes_t;
typedef kosu_dynamic_string_t wev_string_t;

typedef int64_t bex_time_t;       /* ms of the monotonic clock */
typedef int64_t bex_time_delta_t; /* ms */
typedef int64_t bandwidth_t;      /* bits per second */
typedef uint32_t pkt_num_t;       /* 24 bits used; 0xFFFFFFFF none */
typedef uint32_t bex_tag_t;       /* four letters, the first in the lowest byte */

#define BEX_TAG(a, b, c, d)                                                                     \
  ((bex_tag_t)(uint8_t)(a) | ((bex_tag_t)(uint8_t)(b) << 8) | ((bex_tag_t)(uint8_t)(c) << 16) | \
   ((bex_tag_t)(uint8_t)(d) << 24))

bool uint32_is_greater_than(uint32_t left, uint32_t right);
bool uint32_is_greater_or_equal(uint32_t left, uint32_t right);

/* Owned byte strings (bex_bytes_free, bex_bytes_assign: bex_config.h) and little-endian
 * loads/stores. */

static inline uint16_t bex_load_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t bex_load_u24(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
}
static inline uint32_t bex_load_u32(const uint8_t *p) {
  return bex_load_u24(p) | ((uint32_t)p[3] << 24);
}
static inline uint64_t bex_load_u64(const uint8_t *p) {
  return (uint64_t)bex_load_u32(p) | ((uint64_t)bex_load_u32(p + 4) << 32);
}
static inline void bex_store_u16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void bex_store_u24(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
}
static inline void bex_store_u32(uint8_t *p, uint32_t v) {
  bex_store_u24(p, v);
  p[3] = (uint8_t)(v >> 24);
}
static inline void bex_store_u64(uint8_t *p, uint64_t v) {
  bex_store_u32(p, (uint32_t)v);
  bex_store_u32(p + 4, (uint32_t)(v >> 32));
}

#ifdef __cplusplus
}
#endif

#endif /* BEX_BASE_H */
