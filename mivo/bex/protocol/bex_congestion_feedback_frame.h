/* bex_congestion_feedback_frame.h: the congestion feedback frame (type 4): the sender's loss,
 * rates, jitter and queueing time with its per-stream send rates.
 * Pure functions: any thread. */
#ifndef BEX_CONGESTION_FEEDBACK_FRAME_H
#define BEX_CONGESTION_FEEDBACK_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_data_writer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONGESTION_FEEDBACK_FIXED_SIZE 20

typedef struct congestion_feedback_frame {
  struct list_head node;
  stream_stats_t streams_;
  rtc_list_t received_packet_times_;               /* always empty */
  uint8_t header_[CONGESTION_FEEDBACK_FIXED_SIZE]; /* wire form */
} congestion_feedback_frame_t;

/* No stats: an empty frame for parsing. */
congestion_feedback_frame_t *congestion_feedback_frame_create(const connection_stats_t *stats,
                                                              uint32_t delta_from_begin,
                                                              const rtc_list_t *times);
void congestion_feedback_frame_destroy(congestion_feedback_frame_t *frame);
size_t congestion_feedback_frame_serialize_size(const congestion_feedback_frame_t *frame);
/* 0, or -1 for NULL or a writer without room. */
int congestion_feedback_frame_serialize_to(const congestion_feedback_frame_t *frame,
                                           data_writer_t *out);
/* 0, or -1 for NULL or bytes shorter than the frame says (nothing trusted then). */
int congestion_feedback_frame_serialize_from(congestion_feedback_frame_t *frame,
                                             const uint8_t *data, size_t len);
/* Writes the peer's values into the statistics. */
void congestion_feedback_frame_dump(const congestion_feedback_frame_t *frame,
                                    connection_stats_t *stats);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONGESTION_FEEDBACK_FRAME_H */
