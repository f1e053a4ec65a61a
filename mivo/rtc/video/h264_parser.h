/*
 * h264_parser.h: NAL unit search in Annex B byte streams, the H.264 key-frame rule and the
 * picture size from an H.264 sequence parameter set.
 * Pure functions: any thread.
 */
#ifndef H264_PARSER_H
#define H264_PARSER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct H264NaluIndex {
  size_t start_offset;         /* first byte of the start code */
  size_t payload_start_offset; /* the NAL header byte */
  size_t payload_size;         /* up to the next start code or the end */
} H264NaluIndex_t;

typedef struct H264Nalus {
  H264NaluIndex_t *nalu; /* kosu_malloc'ed by the search, freed by the caller */
  size_t nalu_count;
  size_t nalu_allocated;
} H264Nalus_t;

typedef H264NaluIndex_t H265NaluIndex_t;
typedef H264Nalus_t H265Nalus_t;

typedef struct H264Sps {
  uint32_t profile_idc;
  uint32_t constrained_set0_flag, constrained_set1_flag, constrained_set2_flag,
      constrained_set3_flag;
  uint32_t reserved_zero;
  uint32_t level_idc;
  uint32_t id;
  uint32_t chroma_format_idc;
  uint32_t separate_colour_plane_flag;
  uint32_t bit_depth_luma_minus8;
  uint32_t bit_depth_chroma_minus8;
  uint32_t lossless_qpprime_flag;
  uint32_t seq_scaling_matrix_present_flag;
  uint32_t seq_scaling_list_present_flag[8];
  uint32_t log2_max_frame_num_minus4;
  uint32_t pic_order_cnt_type;
  uint32_t log2_max_pic_order_cnt_lsb_minus4;
  uint32_t delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle;
  uint32_t num_ref_frames;
  uint32_t gaps_in_frame_num_value_allowed_flag;
  uint32_t pic_width_in_mbs_minus1;
  uint32_t pic_height_in_map_units_minus1;
  uint32_t frame_mbs_only_flag;
  uint32_t mb_adaptive_frame_field_flag;
  uint32_t direct_8x8_inference_flag;
  uint32_t frame_cropping_flag;
  uint32_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset,
      frame_crop_bottom_offset;
  uint32_t vui_parameters_present_flag;
  uint32_t max_frame_num;
  uint32_t width;
  uint32_t height;
} H264Sps_t;

/* The offset of the 01 of the first 00 00 01 whose 01 lies in [from, end), or end when there
 * is none. from >= 2: the two bytes before it are read. */
size_t h26x_find_start_code(const uint8_t *buf, size_t from, size_t end);
/* 0 (nalus->nalu allocated, 32 entries first), or -1 when buffer_size <= 2 or memory runs
 * out (nothing left allocated). */
int h264_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H264Nalus_t *nalus);
/* VIDEO_FRAME_KEY (3) or VIDEO_FRAME_DELTA (4). */
int h264_get_frame_type(const uint8_t *buf, size_t len);
/* buf at the NAL header byte of an SPS; 0 with the sizes, -1 otherwise. */
int h264_decode_seq_parameter_set(const uint8_t *buf, size_t len, int *height, int *width);

/* The offsets of the NAL header bytes of the first `want` units of a frame that opens with a
 * start code, into out, access-unit delimiters and SEI passed over (H.264 types 9 and 6,
 * H.265 35, 39 and 40); the count found, fewer when the frame ends first. Both codecs. */
int h26x_leading_units(const uint8_t *buf, size_t n, bool h265, size_t *out, int want);

#ifdef __cplusplus
}
#endif

#endif /* H264_PARSER_H */
