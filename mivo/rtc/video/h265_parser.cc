// h265_parser.cc: the H.265 key-frame rule and the SPS picture size.
#include "h265_parser.h"

#include <string.h>

#include "video_bits.h"
#include "zeltu_rtc_api.h"

namespace {

// Tells key frames from delta frames by the leading NAL units, and parses an SPS far enough to
// give the cropped picture size. The size path finds the SPS, unescapes its payload into a local
// buffer of at most kSpsMax bytes and reads the fields in bitstream order through one Reader. Each
// field starts where the last one ended, so profile data that the result does not use must still
// be consumed exactly.
constexpr size_t kSpsMax = 1024;

using video_bits::left;
using video_bits::Reader;
using video_bits::u;
using video_bits::ue;

// Takes exactly 88 bits (2 + 1 + 5 + 32 + 4 + 44), or none when fewer are left.
void decode_ptl_common(Reader &r, PTLCommon_t *p) {
  if (left(r) < 88) return;
  p->profile_space = u(r, 2);
  p->tier_flag = u(r, 1);
  p->profile_idc = u(r, 5);
  for (int i = 0; i < 32; i++) {
    p->profile_compatibility_flag[i] = u(r, 1);
    // A profile_idc of 0 is replaced by the lowest compatibility flag set above 0: flags 2 and 3
    // give 2.
    if (p->profile_idc == 0 && i > 0 && p->profile_compatibility_flag[i]) p->profile_idc = i;
  }
  p->progressive_source_flag = u(r, 1);
  p->interlaced_source_flag = u(r, 1);
  p->non_packed_constraint_flag = u(r, 1);
  p->frame_only_constraint_flag = u(r, 1);
  video_bits::skip(r, 44);
}

// max_sub_layers_minus1 must be at most 6, which the caller checks: the sub-layer arrays hold 7
// entries.
void decode_ptl(Reader &r, PTL_t *ptl, uint32_t max_sub_layers_minus1) {
  decode_ptl_common(r, &ptl->general_ptl);
  if (left(r) >= 8) ptl->general_ptl.level_idc = u(r, 8);
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    ptl->sub_layer_profile_present_flag[i] = (uint8_t)u(r, 1);
    ptl->sub_layer_level_present_flag[i] = (uint8_t)u(r, 1);
  }
  // With any sub-layer the flag pairs are padded to eight: a value of 2 reads 2 pairs and skips 6,
  // 16 bits in all.
  if (max_sub_layers_minus1 > 0)
    for (uint32_t i = max_sub_layers_minus1; i < 8; i++) video_bits::skip(r, 2);
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    if (ptl->sub_layer_profile_present_flag[i]) decode_ptl_common(r, &ptl->sub_layer_ptl[i]);
    if (ptl->sub_layer_level_present_flag[i]) ptl->sub_layer_ptl[i].level_idc = u(r, 8);
  }
}

bool four_byte_sc(const uint8_t *b, size_t i, size_t n) {
  return i + 4 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1;
}

}  // namespace

extern "C" {

// The start codes are the same as in H.264.
int h265_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H265Nalus_t *nalus) {
  return h264_find_nalu_indices(buffer, buffer_size, nalus);
}

// VPS, SPS, PPS, then a random-access picture: IDR_W_RADL, IDR_N_LP (what encoders write
// without B frames) or CRA (x265's default); delimiters and SEI passed over, as x265 writes
// SEI before the picture.
int h265_get_frame_type(const uint8_t *buf, size_t n) {
  size_t at[4];
  // All four units must be there, so an IDR without its parameter sets counts as a delta frame.
  if (h26x_leading_units(buf, n, true, at, 4) != 4) return VIDEO_FRAME_DELTA;
  auto type = [&](int i) { return (buf[at[i]] >> 1) & 0x3f; };
  const int pic = type(3);
  const bool key =
      type(0) == 32 && type(1) == 33 && type(2) == 34 && (pic == 19 || pic == 20 || pic == 21);
  return key ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
}

int h265_decode_seq_parameter_set(const uint8_t *buf, size_t n, int *height, int *width) {
  if (!buf || !height || !width || n < 5) return -1;
  size_t sps = n;
  // 0x7e masks the six type bits of the header byte, and 0x42 is 33 << 1, an SPS.
  for (size_t i = 0; i + 4 < n; i++)
    if (four_byte_sc(buf, i, n) && (buf[i + 4] & 0x7e) == 0x42) {
      sps = i;
      break;
    }
  if (sps == n || n - sps <= 9) return -1;
  // Past the 4-byte start code and the 2-byte NAL header.
  size_t body = sps + 6, end = n;
  for (size_t i = sps + 5; i + 4 <= n; i++)
    if (four_byte_sc(buf, i, n)) {
      end = i;
      break;
    }
  if (end <= body) return -1;
  uint8_t rbsp[kSpsMax];
  size_t len = video_bits::unescape(buf + body, end - body, rbsp, sizeof(rbsp));
  Reader r{rbsp, len * 8, 0};
  H265Sps_t s{};
  s.sps_video_parameter_set_id = u(r, 4);
  s.sps_max_sub_layers_minus1 = u(r, 3);
  s.sps_temporal_id_nesting_flag = u(r, 1);
  if (s.sps_max_sub_layers_minus1 > 6) return -1;
  if (left(r) >= 24) decode_ptl(r, &s.ptl, s.sps_max_sub_layers_minus1);
  s.sps_seq_parameter_set_id = ue(r);
  s.chroma_format_idc = ue(r);
  if (s.chroma_format_idc == 3) {
    s.separate_colour_plane_flag = u(r, 1);
    if (s.separate_colour_plane_flag) s.chroma_format_idc = 0;
  }
  // Must precede the crop tables, which have four entries.
  if (s.chroma_format_idc > 3) return -1;
  s.pic_width_in_luma_samples = ue(r);
  s.pic_height_in_luma_samples = ue(r);
  s.conformance_window_flag = u(r, 1);
  if (s.conformance_window_flag) {
    s.conf_win.left_offset = ue(r);
    s.conf_win.right_offset = ue(r);
    s.conf_win.top_offset = ue(r);
    s.conf_win.bottom_offset = ue(r);
  }
  static const int kSubW[4] = {1, 2, 2, 1}, kSubH[4] = {1, 2, 1, 1};
  // 64 bits keep large crop offsets from wrapping. In 4:2:0, a coded height of 1088 with a bottom
  // offset of 4 gives 1088 - 2 * 4 = 1080.
  int64_t w = s.pic_width_in_luma_samples, h = s.pic_height_in_luma_samples;
  w -= (int64_t)kSubW[s.chroma_format_idc] *
       ((int64_t)s.conf_win.left_offset + s.conf_win.right_offset);
  h -= (int64_t)kSubH[s.chroma_format_idc] *
       ((int64_t)s.conf_win.top_offset + s.conf_win.bottom_offset);
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return -1;
  *width = (int)w;
  *height = (int)h;
  return 0;
}

}  // extern "C"
