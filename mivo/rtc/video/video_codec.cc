// video_codec.cc: codec id mappings, frame type and picture size by codec.
#include "video_codec.h"

#include "rtc_log.h"
#include "h264_parser.h"
#include "h265_parser.h"
#include "jpeg_parser.h"
#include "wev_dek_video.h"

extern "C" {

// Translates codec ids between the public and inner enums, and hands an encoded frame to the
// parser of its codec for the frame type or picture size. The functions share no state; a type
// outside the handled cases gives VIDEO_TYPE_UNKNOWN from the mappings and -1 from the frame
// queries.
uint8_t video_codec_to_inner(video_data_type_e type) {
  switch (type) {
    case VIDEO_DATA_TYPE_H264:
      return VIDEO_TYPE_H264;
    case VIDEO_DATA_TYPE_H265:
      return VIDEO_TYPE_H265;
    case VIDEO_DATA_TYPE_GENERIC:
      return VIDEO_TYPE_GENERIC;
    case VIDEO_DATA_TYPE_GENERIC_JPEG:
      return VIDEO_TYPE_GENERIC_JPEG;
    default:
      return VIDEO_TYPE_UNKNOWN;
  }
}

// Not a full inverse: VP8 and GENERIC_H264 have no outer type here and end in the default.
uint8_t video_codec_to_outer(VIDEO_PACKET_TYPE inner) {
  switch (inner) {
    case VIDEO_TYPE_H264:
      return VIDEO_DATA_TYPE_H264;
    case VIDEO_TYPE_H265:
      return VIDEO_DATA_TYPE_H265;
    case VIDEO_TYPE_GENERIC:
      return VIDEO_DATA_TYPE_GENERIC;
    case VIDEO_TYPE_GENERIC_JPEG:
      return VIDEO_DATA_TYPE_GENERIC_JPEG;
    default:
      return VIDEO_TYPE_UNKNOWN;
  }
}

int get_video_frame_type(const char *frame, int len, video_data_type_e type) {
  const auto *b = reinterpret_cast<const uint8_t *>(frame);
  // A negative length becomes 0 rather than a huge size_t.
  size_t n = len > 0 ? (size_t)len : 0;
  switch (type) {
    case VIDEO_DATA_TYPE_GENERIC_JPEG:
      // Each JPEG is coded on its own, so it needs no look at the bytes.
      return VIDEO_FRAME_KEY;
    case VIDEO_DATA_TYPE_H264:
      return h264_get_frame_type(b, n);
    case VIDEO_DATA_TYPE_H265:
      return h265_get_frame_type(b, n);
    default:
      RTC_LOG_SHORT(RTC_LOG_DEBUG, "[get_video_frame_type]: The codec is unsupported\n");
      return -1;
  }
}

int get_video_resolution(const char *frame, int len, int *height, int *width,
                         video_data_type_e type) {
  const auto *b = reinterpret_cast<const uint8_t *>(frame);
  if (!b || !height || !width || len <= 0) return -1;
  size_t n = (size_t)len;
  switch (type) {
    case VIDEO_DATA_TYPE_H264:
    case VIDEO_DATA_TYPE_H265: {
      // Works for 3- and 4-byte start codes: in 00 00 00 01 67 the loop stops at 3 and the step
      // below moves to 4, the NAL header byte.
      size_t i = 0;
      while (i < n && b[i] == 0) i++;
      i++;  // the 01 of the first start code
      if (i >= n) return -1;
      // Locals keep the caller's values untouched when parsing fails.
      int hh = 0, ww = 0;
      int r = type == VIDEO_DATA_TYPE_H264 ? h264_decode_seq_parameter_set(b + i, n - i, &hh, &ww)
                                           : h265_decode_seq_parameter_set(b + i, n - i, &hh, &ww);
      // A key frame may open with a delimiter or SEI before its SPS.
      size_t sps = 0;
      // The second try starts at the first unit that is neither delimiter nor SEI; sps is an
      // offset from b, not from b + i.
      if (r != 0 && type == VIDEO_DATA_TYPE_H264 && h26x_leading_units(b, n, false, &sps, 1) == 1)
        r = h264_decode_seq_parameter_set(b + sps, n - sps, &hh, &ww);
      if (r != 0) return -1;
      *height = hh;
      *width = ww;
      return 0;
    }
    case VIDEO_DATA_TYPE_GENERIC_JPEG:
      return get_jpeg_resolution(b, n, height, width);
    default:
      RTC_LOG_SHORT(RTC_LOG_DEBUG, "[get_video_resolution]: The codec is unsupported\n");
      return -1;
  }
}

}  // extern "C"
