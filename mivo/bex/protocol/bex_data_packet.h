/* bex_data_packet.h: the data packet: header, optional connection and path ids, largest
 * acknowledged number and frame count, then frames; optionally sealed after the clear
 * header.
 * Pure functions: any thread. */
#ifndef BEX_DATA_PACKET_H
#define BEX_DATA_PACKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_crypter.h"
#include "bex_type.h"
#include "bex_ack_frame.h"
#include "bex_close_frame.h"
#include "bex_congestion_feedback_frame.h"
#include "bex_control_frame.h"
#include "bex_packet_header.h"
#include "bex_stream_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DATA_PKT_FIXED_PART_SIZE 4
#define DATA_PKT_RECV_MAX 1400
#define DATA_PKT_MAX_FRAMES 255

/* Frame-list selector of data_pkt_destroy: 1 << frame type. */
#define DATA_PKT_ACK_FRAMES 0x01
#define DATA_PKT_STREAM_FRAMES 0x02
#define DATA_PKT_CLOSE_FRAMES 0x08
#define DATA_PKT_FEEDBACK_FRAMES 0x10
#define DATA_PKT_CONTROL_FRAMES 0x20
#define DATA_PKT_ALL_FRAMES 0x3B

typedef enum data_packet_direction_e {
  DIRECTION_NONE = 0,
  DIRECTION_SEND = 1,
  DIRECTION_RECV = 2,
} data_packet_direction_e;

typedef struct data_packet {
  struct list_head node;
  packet_header_t header_;
  crypter_pair_t *crypter_pair_; /* borrowed */
  size_t serialized_size_;       /* bytes of the unsealed packet */
  size_t max_packet_size_;
  size_t padding_size_;
  size_t retransmittable_size_;
  size_t stream_frame_bytes_;
  size_t no_retransmittable_size_;
  rtc_list_t stream_frames_;
  rtc_list_t ack_frames_;
  rtc_list_t close_frames_;
  rtc_list_t congestion_feedback_frames_;
  rtc_list_t control_frames_;
  uint8_t has_ping_;
  mode_e mode_;
  uint32_t largest_acked_;
  uint64_t connection_id_;
  uint32_t path_id_;
  data_packet_direction_e direction_;
  bool force_send;
} data_pkt_t;

data_pkt_t *data_pkt_create(uint32_t pkt_no, size_t max_packet_size, crypter_pair_t *crypter_pair,
                            data_packet_direction_e direction);
void data_pkt_destroy(data_pkt_t *packet, unsigned selector);
void data_pkt_set_connection_id(data_pkt_t *packet, uint64_t id);
/* 0 once the frame is in (the packet takes it), or -1 for NULL or a packet without room. */
int data_pkt_add_stream_frame(data_pkt_t *packet, stream_frame_t *frame);
int data_pkt_add_ack_frame(data_pkt_t *packet, ack_frame_t *frame);
int data_pkt_add_close_frame(data_pkt_t *packet, close_frame_t *frame);
int data_pkt_add_congestion_feedback_frame(data_pkt_t *packet, congestion_feedback_frame_t *frame);
int data_pkt_add_control_frame(data_pkt_t *packet, control_frame_t *frame);
int data_pkt_add_ping_frame(data_pkt_t *packet);
bool data_pkt_is_full(const data_pkt_t *packet, size_t frame_size);
bool data_pkt_is_empty(const data_pkt_t *packet);
bool data_pkt_is_retransmittable(const data_pkt_t *packet);
/* Bytes data_pkt_serialize_into needs. */
size_t data_pkt_wire_size(const data_pkt_t *packet);
/* Writes (and seals) into the caller's buffer; false on any failure. */
bool data_pkt_serialize_into(const data_pkt_t *packet, uint8_t *buf, size_t cap, size_t *len);
/* The same into a fresh allocation held by out. */
bool data_pkt_serialize_to(const data_pkt_t *packet, wev_bytes_t *out);
/* Opens in place (data is changed when sealed); 0 or -1. */
int data_pkt_serialize_from(data_pkt_t *packet, uint8_t *data, size_t len);
/* The same with the stream frames' payloads pointing into data: data outlives the packet and
 * its frames, and whoever keeps a payload past them copies it. */
int data_pkt_view_from(data_pkt_t *packet, uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_DATA_PACKET_H */
