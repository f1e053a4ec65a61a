/* bex_packet_number_queue.h: sorted half-open intervals of packet numbers, and the list of
 * received-packet times; the contents of ack frames.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_PACKET_NUMBER_QUEUE_H
#define BEX_PACKET_NUMBER_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_base.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* left, left+1, ..., right-1 in 24-bit arithmetic. */
typedef struct interval {
  struct list_head node;
  uint32_t left;
  uint32_t right;
  uint32_t next_gap;
} interval_t;

typedef struct recv_ack_packet_time {
  struct list_head node;
  uint32_t pkt_num;
  int64_t delta_time; /* ms */
} recv_ack_pkt_time_t;

void pkt_num_queue_add(rtc_list_t *list, pkt_num_t pkt);
/* Only ranges that extend the list at either end are added. */
void pkt_num_queue_add_range(rtc_list_t *list, pkt_num_t left, pkt_num_t right);
pkt_num_t pkt_num_queue_min(const rtc_list_t *list);
pkt_num_t pkt_num_queue_max(const rtc_list_t *list);
bool pkt_num_queue_contains(const rtc_list_t *list, pkt_num_t pkt);
void pkt_num_queue_clear(rtc_list_t *list);

/* 0, or -1 (nothing added) for no list or a number equal to the first. */
int recv_pkt_times_add(rtc_list_t *list, pkt_num_t pkt, int64_t delta_time);
void recv_pkt_times_clear(rtc_list_t *list);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PACKET_NUMBER_QUEUE_H */
