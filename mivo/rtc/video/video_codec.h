/*
 * video_codec.h: inner video codec ids and their mappings to the public data types, frame
 * type and picture size of an encoded frame, and the video packet header values.
 * Pure functions: any thread.
 */
#ifndef VIDEO_CODEC_H
#define VIDEO_CODEC_H

#include <stdint.h>

#include "kosu_marshalling.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VIDEO_PACKET_TYPE {
  VIDEO_TYPE_VP8 = 1,
  VIDEO_TYPE_H264 = 2,
  VIDEO_TYPE_H265 = 3,
  VIDEO_TYPE_GENERIC = 6,
  VIDEO_TYPE_GENERIC_H264 = 7,
  VIDEO_TYPE_GENERIC_JPEG = 20,
  VIDEO_TYPE_UNKNOWN = 254,
} VIDEO_PACKET_TYPE;

/* Video4Header values this system writes. */
#define VIDEO_DATA4_PROTOCOL_VERSION 10
#define VIDEO_ENGINE_FLAG_STD_CODEC 8
#define VIDEO_ENGINE_FLAG_HAS_INTRA_REQUEST 16
#define VIDEO_DATA4_RESERVED_FEC_METHOD 0x38u
#define VIDEO_DATA4_RESERVED_FEC_PKG_CNT 0xff00u

uint8_t video_codec_to_outer(VIDEO_PACKET_TYPE inner);
uint8_t video_codec_to_inner(video_data_type_e type);
/* VIDEO_FRAME_KEY or VIDEO_FRAME_DELTA, -1 for other types. */
int get_video_frame_type(const char *frame, int len, video_data_type_e type);
/* Reads at most len bytes; 0 with the sizes or -1. */
int get_video_resolution(const char *frame, int len, int *height, int *width,
                         video_data_type_e type);

#ifdef __cplusplus
}
#endif

#endif /* VIDEO_CODEC_H */
