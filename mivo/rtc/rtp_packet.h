/*
 * rtp_packet.h: RTP packet templates and sender state, the video packetizers and the
 * reassembly of a received frame. Built by the media pipeline; until then every call fails
 * (media_pending.cc).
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

struct video_frame;

typedef enum PACKETIZER_TYPE {
  PACKETIZER_TYPE_GENERIC = 0,
  PACKETIZER_TYPE_H264 = 1,
  PACKETIZER_TYPE_H265 = 2,
} PACKETIZER_TYPE;

typedef struct RtpPacket {
  uint8_t header[20];
  uint32_t payload_offset; /* 20 with a rotation, 12 without */
} RtpPacket_t;

typedef struct rtp_sender_status {
  uint32_t type; /* 1 audio, 2 video */
  uint32_t initial;
  uint16_t seq;
} rtp_sender_status_t;

typedef struct rtc_video_snd_frm_info {
  video_frame_info_t info;
  kosu_ts_t capture_ts;
  struct fec_info *fec_info;
} rtc_video_snd_frm_info_t;

void SetPayloadOffset(RtpPacket_t *packet, uint32_t rotation);
void rtp_sender_status_init(rtp_sender_status_t *status, uint32_t type);
void rtp_sender_status_reset(rtp_sender_status_t *status);
void rtp_sender_set_header(rtp_sender_status_t *sender, kosu_dynamic_bytes_t *pkts, uint32_t n,
                           RtpPacket_t *tmpl, const rtc_video_snd_frm_info_t *info);

/* One element per RTP packet; the caller finalises each and frees the array. NULL on
 * failure. */
kosu_dynamic_bytes_t *payload_h264_packetizer(const void *frame, size_t len, RtpPacket_t *tmpl,
                                              uint32_t *n);
kosu_dynamic_bytes_t *payload_h265_packetizer(const void *frame, size_t len, RtpPacket_t *tmpl,
                                              uint32_t *n);
kosu_dynamic_bytes_t *payload_generic_packetizer(const void *frame, size_t len, int is_key_frame,
                                                 RtpPacket_t *tmpl, uint32_t *n);
/* The frame's bytes in a new kosu_malloc buffer the caller owns (length in *size); NULL
 * when the frame or size is missing or memory runs out. */
uint8_t *video_frame_regroup_pkts(struct video_frame *frame, PACKETIZER_TYPE kind, size_t *size);

#ifdef __cplusplus
}
#endif

#endif /* RTP_PACKET_H */
