/* bex_packet_number_indexed_queue.h: records addressed by packet number (sent and received
 * packets), wrap-safe across 2^24 and holding slots only for inserted numbers.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_PACKET_NUMBER_INDEXED_QUEUE_H
#define BEX_PACKET_NUMBER_INDEXED_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_base.h"
#include "circular_deque/circular_deque.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every record begins with this header. */
typedef struct indexed_queue_entry_header {
  bool present;
} indexed_queue_entry_header_t;

/* Slots are kept in packet-number order, one per inserted number (never one per skipped
 * number); a removed record keeps its slot until it reaches the front. Numbers held span
 * less than half the 24-bit space, so order is the 24-bit window order. */
typedef struct packet_number_indexed_queue {
  bool is_inited;
  circular_deque_t entries_; /* slot: u32 number, then the record */
  uint32_t number_of_present_entries_;
  uint32_t first_packet_; /* 0xFFFFFFFF when empty */
  element_info_t elem_info;
  size_t slot_size_;
} packet_number_indexed_queue_t;

bool indexed_queue_init(packet_number_indexed_queue_t *queue, const element_info_t *elem_info);
void indexed_queue_fini(packet_number_indexed_queue_t *queue);
/* pkt must lie beyond the last number held. */
bool indexed_queue_insert(packet_number_indexed_queue_t *queue, pkt_num_t pkt, void *record);
/* Also overwrites a held number or extends below the first. */
bool indexed_queue_force_insert(packet_number_indexed_queue_t *queue, pkt_num_t pkt, void *record);
/* The present record of pkt, valid until the queue next changes; none otherwise. */
void *indexed_queue_get_entry(packet_number_indexed_queue_t *queue, pkt_num_t pkt);
bool indexed_queue_remove(packet_number_indexed_queue_t *queue, pkt_num_t pkt);
void indexed_queue_remove_range(packet_number_indexed_queue_t *queue, pkt_num_t lower,
                                pkt_num_t higher);
void indexed_queue_remove_up_to(packet_number_indexed_queue_t *queue, pkt_num_t pkt);
void indexed_queue_clear(packet_number_indexed_queue_t *queue);
bool indexed_queue_is_empty(const packet_number_indexed_queue_t *queue);
pkt_num_t indexed_queue_first_packet(const packet_number_indexed_queue_t *queue);
pkt_num_t indexed_queue_last_packet(packet_number_indexed_queue_t *queue);
pkt_num_t indexed_queue_last_present_packet(packet_number_indexed_queue_t *queue);
uint32_t indexed_queue_entry_slots_used(packet_number_indexed_queue_t *queue);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PACKET_NUMBER_INDEXED_QUEUE_H */
