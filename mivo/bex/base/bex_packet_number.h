/* bex_packet_number.h: 24-bit packet-number arithmetic and comparisons across the wrap.
 * Pure functions: any thread. */
#ifndef BEX_PACKET_NUMBER_H
#define BEX_PACKET_NUMBER_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Puts packet numbers on a circle of 2^24 values and reduces each ordering question to one masked
   subtraction held against the window. The none marker lies outside the 24-bit range, but masking
   turns it into the ordinary number 0xFFFFFF, so it has to be tested for before a number is
   masked. */
#define PKT_NUM_NONE 0xFFFFFFFFu
#define PKT_NUM_MASK 0xFFFFFFu
/* The comparisons use < on this value, so the largest distance that has an order is 0x7FFFFE. At
   distances from 0x7FFFFF to 0x800001 neither number is less or greater than the other. */
#define PKT_NUM_WINDOW 0x7FFFFFu

/* Inline: every received packet and every ack runs through these several times. */
static inline uint32_t pkt_num_minus_pkt_num(pkt_num_t l, pkt_num_t r) {
  return (l - r) & PKT_NUM_MASK;
}
static inline bool pkt_num_less(pkt_num_t l, pkt_num_t r) {
  return l != r && pkt_num_minus_pkt_num(r, l) < PKT_NUM_WINDOW;
}
static inline bool pkt_num_less_or_equal(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(r, l) < PKT_NUM_WINDOW;
}
static inline bool pkt_num_greater(pkt_num_t l, pkt_num_t r) {
  return l != r && pkt_num_minus_pkt_num(l, r) < PKT_NUM_WINDOW;
}
static inline bool pkt_num_greater_or_equal(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(l, r) < PKT_NUM_WINDOW;
}
static inline pkt_num_t pkt_num_plus_delta(pkt_num_t l, uint32_t delta) {
  return (l + delta) & PKT_NUM_MASK;
}
static inline pkt_num_t pkt_num_minus_delta(pkt_num_t l, uint32_t delta) {
  return (l - delta) & PKT_NUM_MASK;
}
static inline pkt_num_t pkt_num_max(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(l, r) < PKT_NUM_WINDOW ? l : r;
}
static inline pkt_num_t pkt_num_min(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(r, l) < PKT_NUM_WINDOW ? l : r;
}

#ifdef __cplusplus
}
#endif

#endif /* BEX_PACKET_NUMBER_H */
