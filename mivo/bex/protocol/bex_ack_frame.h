/* bex_ack_frame.h: the acknowledgement frame (type 0).
 * Pure functions: any thread. */
#ifndef BEX_ACK_FRAME_H
#define BEX_ACK_FRAME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_data_writer.h"
#include "bex_packet_number_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ACK_FRAME_FIXED_SIZE 12
#define ACK_FRAME_MAX_RANGES 257

typedef struct ack_range {
  uint8_t gap_to_next_range;
  uint8_t range_length;
} ack_range_t;

typedef struct ack_frame {
  struct list_head node;
  int64_t ack_delay_; /* ms */
  int64_t largest_observed_from_begin_;
  rtc_list_t intervals_;                         /* acknowledged numbers */
  ack_range_t ack_ranges_[ACK_FRAME_MAX_RANGES]; /* wire order, first {0, first length} */
  uint16_t ack_ranges_cnt_;
  uint8_t ack_ranges_start_idx;
  rtc_list_t recv_packet_times_;
  uint16_t ts_count_;
} ack_frame_t;

ack_frame_t *ack_frame_default_create(void);
ack_frame_t *ack_frame_create_with_pkt_num(pkt_num_t pkt, int64_t delta_time_ms);
void ack_frame_destroy(ack_frame_t *frame);
size_t ack_frame_serialize_size(const ack_frame_t *frame);
/* 0, or -1 for NULL or a writer without room. */
int ack_frame_serialize_to(const ack_frame_t *frame, data_writer_t *out);
/* data holds the frame, len its header length: 0, or -1 when it is not whole. */
int ack_frame_serialize_from(ack_frame_t *frame, const uint8_t *data, size_t len);
pkt_num_t ack_frame_largest_observed(const ack_frame_t *frame);
pkt_num_t ack_frame_smallest_acked(const ack_frame_t *frame);

#ifdef __cplusplus
}
#endif

#endif /* BEX_ACK_FRAME_H */
