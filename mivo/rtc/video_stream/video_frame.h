/*
 * video_frame.h: an assembled frame's packets without their RTP and FEC headers, and the
 * frame joined back into one buffer.
 * Service thread only.
 */
#ifndef VIDEO_FRAME_H
#define VIDEO_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "rtp_packet.h"
#include "video_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the description and packet list into out (the caller frees both). */
void video_frame_parse_payload(const video_frame *queued, video_frame *out);
/* The frame's bytes in a new kosu_malloc buffer the caller owns (length in *size); NULL
 * when the frame or size is missing or memory runs out. */
uint8_t *video_frame_regroup_pkts(struct video_frame *frame, PACKETIZER_TYPE kind, size_t *size);
/* >= 1 when the missing media packets of a parsed FEC frame were rebuilt into out. */
int FecDecode(struct video_frame *parsed, struct video_frame *out);

#ifdef __cplusplus
}
#endif

#endif /* VIDEO_FRAME_H */
