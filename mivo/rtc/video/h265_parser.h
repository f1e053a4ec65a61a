/*
 * h265_parser.h: NAL unit search, the H.265 key-frame rule and the picture size from an
 * H.265 sequence parameter set.
 * Pure functions: any thread.
 */
#ifndef H265_PARSER_H
#define H265_PARSER_H

#include <stddef.h>
#include <stdint.h>

#include "h264_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HEVCWindow {
  uint32_t left_offset, right_offset, top_offset, bottom_offset;
} HEVCWindow_t;

typedef struct PTLCommon {
  uint32_t profile_space, tier_flag, profile_idc;
  uint32_t profile_compatibility_flag[32];
  uint32_t level_idc;
  uint32_t progressive_source_flag, interlaced_source_flag, non_packed_constraint_flag,
      frame_only_constraint_flag;
} PTLCommon_t;

typedef struct PTL {
  PTLCommon_t general_ptl;
  PTLCommon_t sub_layer_ptl[7];
  uint8_t sub_layer_profile_present_flag[7];
  uint8_t sub_layer_level_present_flag[7];
} PTL_t;

typedef struct H265Sps {
  uint32_t sps_video_parameter_set_id, sps_max_sub_layers_minus1, sps_temporal_id_nesting_flag,
      sps_seq_parameter_set_id, chroma_format_idc, separate_colour_plane_flag,
      pic_width_in_luma_samples, pic_height_in_luma_samples, conformance_window_flag;
  HEVCWindow_t conf_win, pic_conf_win, output_window;
  PTL_t ptl;
} H265Sps_t;

/* As the H.264 forms: 0 or -1; VIDEO_FRAME_KEY or VIDEO_FRAME_DELTA. */
int h265_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H265Nalus_t *nalus);
int h265_get_frame_type(const uint8_t *buf, size_t len);
/* Searches buf for an SPS behind a 4-byte start code; 0 with the sizes, -1 otherwise. */
int h265_decode_seq_parameter_set(const uint8_t *buf, size_t len, int *height, int *width);

#ifdef __cplusplus
}
#endif

#endif /* H265_PARSER_H */
