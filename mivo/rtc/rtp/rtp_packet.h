/*
 * rtp_packet.h: the RTP packet builder and sender state, the RTP header writer, the video
 * packetizers (H.264, H.265, generic chunks) and the depacketizers that join received
 * payloads back into a frame.
 * Service thread; the packetizers also on the application's threads (video frames).
 */
#ifndef RTP_PACKET_H
#define RTP_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "kosu_time.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The FEC packets a sent frame carries behind its media packets (rsfec.h makes them). */
typedef enum RtpFecMethod {
  kNoFec = 0,
  kUlpfec = 1,
  kRsfec = 2,
} RtpFecMethod;

typedef struct fec_info {
  uint32_t fec_pkt_num;
  uint32_t med_pkt_num;
  uint32_t all_pkt_num;
  RtpFecMethod fec_method;
} fec_info_t;

typedef enum PACKETIZER_TYPE {
  PACKETIZER_TYPE_GENERIC = 0,
  PACKETIZER_TYPE_H264 = 1,
  PACKETIZER_TYPE_H265 = 2,
} PACKETIZER_TYPE;

#define RTP_PACKET_BUFFER_LEN 1472
#define RTP_HEADER_LEN 12
#define RTP_HEADER_LEN_ROTATION 20

/* Packet builder: each header field as a member and, big-endian, in buffer. */
typedef struct RtpPacket {
  uint8_t marker_;
  uint8_t payload_type_;
  uint8_t version_;
  uint8_t padding_size_;
  uint8_t rotation_;
  uint16_t sequence_number_;
  uint32_t timestamp_;
  uint32_t ssrc_;
  size_t payload_offset_; /* 20 with the rotation extension, 12 without */
  size_t payload_size_;
  uint8_t buffer[RTP_PACKET_BUFFER_LEN];
} RtpPacket_t;

typedef struct rtp_sender_counter {
  uint32_t ssrc_;
  uint32_t frames_per_second_;
  double frames_interval_; /* ms */
  uint64_t ts_ms_;
  uint64_t pre_ts_ms_;
  uint32_t frame_count_;
  uint64_t curr_normal_ts_ms_;
  uint64_t next_normal_ts_ms_;
  uint16_t frame_seq_;
  uint16_t packet_seq_;
} rtp_sender_counter_t;

typedef struct rtp_sender_status {
  uint32_t type; /* rtc_packet_type_e: 1 audio, 2 video */
  rtp_sender_counter_t m_counter;
} rtp_sender_status_t;

/* Travels with one video frame from the send call to the pacer. */
typedef struct rtc_video_snd_frm_info {
  uint16_t n_pkts; /* media plus FEC packets once FEC is added */
  uint8_t is_key_frame;
  uint8_t stream_id; /* 0 high, 1 low */
  uint8_t codec;     /* VIDEO_PACKET_TYPE */
  uint8_t rotation;  /* video_orientation_e */
  kosu_ts_t capture_ts;
  int height;
  int width;
  int fps;
  fec_info_t *fec_info;
} rtc_video_snd_frm_info_t;

/* RTP payload types. */
enum {
  RTP_PT_H264 = 107,
  RTP_PT_H265 = 109,
  RTP_PT_GENERIC_JPEG = 110,
  RTP_PT_ULPFEC = 116,
  RTP_PT_GENERIC = 126,
  RTP_PT_GENERIC_H264 = 127,
};

struct PVideoData4;

/* The RTP payload type of an inner video codec id (VIDEO_PACKET_TYPE). */
uint8_t video_codec_to_payload_type(uint8_t codec_type);
/* Fills p's header for packet subseq of the frame and moves payload's bytes into it. */
void video_get_pvideo4_packet(struct PVideoData4 *p, uint16_t subseq, kosu_dynamic_bytes_t *payload,
                              const rtc_video_snd_frm_info_t *info);

void SetPayloadOffset(RtpPacket_t *packet, uint32_t rotation);
void rtp_sender_status_init(rtp_sender_status_t *status, uint32_t type);
void rtp_sender_status_reset(rtp_sender_status_t *status);
/* Writes the headers of the n media packets of one frame (the builder keeps the last). */
void rtp_sender_set_header(rtp_sender_status_t *sender, kosu_dynamic_bytes_t *pkts, uint32_t n,
                           RtpPacket_t *tmpl, const rtc_video_snd_frm_info_t *info);

/* Builder primitives, also used by the FEC encoder. */
void buildCommonRtpHeader(RtpPacket_t *packet, uint32_t ssrc, uint8_t payload_type,
                          uint64_t capture_ts, uint8_t rotation);
void SetSequenceNumber(RtpPacket_t *packet, uint16_t seq_no);
void SetMarker(RtpPacket_t *packet, uint8_t marker);
void SetPayloadType(RtpPacket_t *packet, uint8_t payload_type);

/* Bytes of RTP payload one packet may carry with this header size under the current
 * settings; 0 when the settings leave no room. */
size_t rtp_max_payload_len(size_t payload_offset);

/* One element per RTP packet (header area of payload_offset_ bytes, then the payload); the
 * caller frees each and the array. NULL on failure. */
kosu_dynamic_bytes_t *payload_h264_packetizer(const void *frame, size_t len, RtpPacket_t *tmpl,
                                              uint32_t *n);
kosu_dynamic_bytes_t *payload_h265_packetizer(const void *frame, size_t len, RtpPacket_t *tmpl,
                                              uint32_t *n);
kosu_dynamic_bytes_t *payload_generic_packetizer(const void *frame, size_t len, int is_key_frame,
                                                 RtpPacket_t *tmpl, uint32_t *n);
kosu_dynamic_bytes_t *payload_split_video_buffer(const void *data, size_t total_bytes,
                                                 int is_key_frame, size_t res_hdr_size,
                                                 uint32_t *pkt_num_out);

/* Header length of a received RTP packet (fixed part, CSRCs, extension), or -1 when the
 * packet is shorter than its header says. */
int rtp_header_length(const uint8_t *pkt, size_t len);

/* Append the NAL units of one RTP payload [cur, end) to frame_data (capacity bytes) at
 * *frame_offset as Annex B with 4-byte start codes; *frame_offset and *frame_size advance by
 * what was written. 0, or -1 for a malformed payload or one that does not fit. */
int depacketizer_h264_packet(uint8_t *frame_data, size_t capacity, const uint8_t *cur,
                             const uint8_t *end, size_t *frame_offset, size_t *frame_size);
int depacketizer_h265_packet(uint8_t *frame_data, size_t capacity, const uint8_t *cur,
                             const uint8_t *end, size_t *frame_offset, size_t *frame_size);
/* Length of the data in the last chunk of a generic frame once its padding is removed, or -1
 * when the padding is malformed. */
int payload_generic_unpad(const uint8_t *chunk, size_t len);

/* 1 or 0: whether the payload type marks original or redundant (FEC) data. */
int payload_video_is_original(uint8_t payload_type);
int payload_video_is_redundant(uint8_t payload_type);

#ifdef __cplusplus
}
#endif

#endif /* RTP_PACKET_H */
