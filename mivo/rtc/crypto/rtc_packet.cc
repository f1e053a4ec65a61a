// rtc_packet.cc: a message's payload lent to a packet and taken back with its one owner.
#include "rtc_packet.h"

#include "kosu_mm.h"

extern "C" {

void rtc_packet_lend_payload(rtc_packet_t *pkt, wev_bytes_t *b) {
  pkt->payload = *b;
  pkt->rtc_payload.count = pkt->rtc_payload.allocated = 0;
  pkt->rtc_payload.values = nullptr;
  kosu_dynamic_array_init(b);
}

void rtc_packet_take_payload(rtc_packet_t *pkt, wev_bytes_t *b) {
  *b = pkt->payload;
  // Only a block of its own, owned, would be a second one; the usual case is the same block.
  rtc_bytes_t &r = pkt->rtc_payload;
  if (r.allocated && r.values && r.values != b->values) kosu_free(r.values);
  r.count = r.allocated = 0;
  r.values = nullptr;
  kosu_dynamic_array_init(&pkt->payload);
}

}  // extern "C"
