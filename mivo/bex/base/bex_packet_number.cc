// 24-bit packet-number arithmetic: distances modulo 2^24, ordered within a 2^23 - 1 window.
#include "bex_packet_number.h"

// Each comparison rests on the masked difference: a number is ahead of another when fewer than
// 0x7FFFFF forward steps lead to it, so 2 is greater than 0xFFFFFE, being 4 steps on.
uint32_t pkt_num_minus_pkt_num(pkt_num_t l, pkt_num_t r) { return (l - r) & PKT_NUM_MASK; }

bool pkt_num_less(pkt_num_t l, pkt_num_t r) {
  return l != r && pkt_num_minus_pkt_num(r, l) < PKT_NUM_WINDOW;
}

bool pkt_num_less_or_equal(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(r, l) < PKT_NUM_WINDOW;
}

bool pkt_num_greater(pkt_num_t l, pkt_num_t r) {
  return l != r && pkt_num_minus_pkt_num(l, r) < PKT_NUM_WINDOW;
}

bool pkt_num_greater_or_equal(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(l, r) < PKT_NUM_WINDOW;
}

pkt_num_t pkt_num_plus_delta(pkt_num_t l, uint32_t delta) { return (l + delta) & PKT_NUM_MASK; }

pkt_num_t pkt_num_minus_delta(pkt_num_t l, uint32_t delta) { return (l - delta) & PKT_NUM_MASK; }

// Equal inputs return l. When the distance is outside the window in both directions, r is
// returned, and pkt_num_min returns r then too.
pkt_num_t pkt_num_max(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(l, r) < PKT_NUM_WINDOW ? l : r;
}

pkt_num_t pkt_num_min(pkt_num_t l, pkt_num_t r) {
  return pkt_num_minus_pkt_num(r, l) < PKT_NUM_WINDOW ? l : r;
}
