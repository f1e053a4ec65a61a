// video_codec.cc: codec id mappings, frame type and picture size by codec, and the video
// packet header of an outgoing packet.
#include "video_codec.h"

#include "rsfec.h"
#include "rtc_log.h"
#include "rtp_packet.h"
#include "h264_parser.h"
#include "h265_parser.h"
#include "jpeg_parser.h"
#include "wev_dek_video.h"

extern "C" {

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

uint8_t video_codec_to_payload_type(uint8_t codec_type) {
  switch (codec_type) {
    case VIDEO_TYPE_H265:
      return RTP_PT_H265;
    case VIDEO_TYPE_GENERIC:
      return RTP_PT_GENERIC;
    case VIDEO_TYPE_GENERIC_H264:
      return RTP_PT_GENERIC_H264;
    case VIDEO_TYPE_GENERIC_JPEG:
      return RTP_PT_GENERIC_JPEG;
    default:
      return RTP_PT_H264;
  }
}

int get_video_frame_type(const char *frame, int len, video_data_type_e type) {
  const auto *b = reinterpret_cast<const uint8_t *>(frame);
  size_t n = len > 0 ? (size_t)len : 0;
  switch (type) {
    case VIDEO_DATA_TYPE_GENERIC_JPEG:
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
      size_t i = 0;
      while (i < n && b[i] == 0) i++;
      i++;  // the 01 of the first start code
      if (i >= n) return -1;
      int hh = 0, ww = 0;
      int r = type == VIDEO_DATA_TYPE_H264 ? h264_decode_seq_parameter_set(b + i, n - i, &hh, &ww)
                                           : h265_decode_seq_parameter_set(b + i, n - i, &hh, &ww);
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

void video_get_pvideo4_packet(PVideoData4 *p, uint16_t subseq, kosu_dynamic_bytes_t *payload,
                              const rtc_video_snd_frm_info_t *info) {
  if (!p || !payload || !info) return;
  Video4Header &h = p->header;
  h.n_pkts = info->n_pkts;
  h.subseq = subseq;
  h.video_type = (uint8_t)((info->stream_id & 0x0f) | (info->is_key_frame ? 0 : 0x10));
  h.codec = info->codec;
  h.flags = VIDEO_ENGINE_FLAG_STD_CODEC | VIDEO_ENGINE_FLAG_HAS_INTRA_REQUEST;
  h.protocol_version = VIDEO_DATA4_PROTOCOL_VERSION;
  uint32_t reserved = 0;
  if (info->fec_info)
    reserved = ((uint32_t)info->fec_info->fec_method << 3 & VIDEO_DATA4_RESERVED_FEC_METHOD) |
               ((info->fec_info->fec_pkt_num & 0xff) << 8);
  h.reserved = reserved;
  p->payload = *payload;
  payload->values = nullptr;
  payload->count = payload->allocated = 0;
}

}  // extern "C"
