// h264_parser.cc: Annex B NAL unit search, the H.264 key-frame rule and the SPS picture size.
#include "h264_parser.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kosu_mm.h"
#include "video_bits.h"
#include "zeltu_rtc_api.h"

namespace {

constexpr size_t kNaluGrow = 32;
// Longest SPS read: far beyond any real one (scaling lists included), and never past the data.
constexpr size_t kSpsMax = 1024;

// Byte by byte: the ends of the vector searches, and machines without them.
size_t find_01_scalar(const uint8_t *b, size_t i, size_t end) {
  for (; i < end; i++)
    if (b[i] == 1 && b[i - 1] == 0 && b[i - 2] == 0) return i;
  return end;
}

#if defined(__x86_64__)
#define AT(k) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + (k)))
#define MASK(v, c) ((uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c)))
// The 32 bytes at i: the first start code's 01 among them, or -1.
__attribute__((target("avx2"))) inline long block_avx2(const uint8_t *b, size_t i) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  const uint32_t m = MASK(AT(i), one) & MASK(AT(i - 1), zero) & MASK(AT(i - 2), zero);
  return m ? (long)(i + (size_t)__builtin_ctz(m)) : -1;
}

__attribute__((target("avx2"))) size_t find_01_avx2(const uint8_t *b, size_t i, size_t end) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  // Aligned loads from here on, four blocks a step as a byte search does. A step with no 01 costs
  // one compare a block; one with a 01 looks for a zero before it, which frame data rarely holds
  // anywhere but at a start code, and only then at the whole pattern.
  // Less than a block: byte by byte. Else the ends as one unaligned block each, not bytes: a
  // small frame's search is mostly its ends.
  if (end - i < 32) return find_01_scalar(b, i, end);
  if (long r = block_avx2(b, i); r >= 0) return (size_t)r;
  const size_t tail = end - 32;
  i += 32 - ((uintptr_t)(b + i) & 31);
  for (; i + 128 <= end; i += 128) {
    const auto *a = reinterpret_cast<const __m256i *>(b + i);
    __m256i e[4];
    for (int k = 0; k < 4; k++) e[k] = _mm256_cmpeq_epi8(_mm256_load_si256(a + k), one);
    const __m256i ones = _mm256_or_si256(_mm256_or_si256(e[0], e[1]), _mm256_or_si256(e[2], e[3]));
    if (!_mm256_movemask_epi8(ones)) continue;
    __m256i any = zero;
    for (int k = 0; k < 4; k++)
      any =
          _mm256_or_si256(any, _mm256_and_si256(e[k], _mm256_cmpeq_epi8(AT(i + 32 * k - 1), zero)));
    if (!_mm256_movemask_epi8(any)) continue;
    for (size_t k = 0; k < 128; k += 32)
      if (long r = block_avx2(b, i + k); r >= 0) return (size_t)r;
  }
  for (; i + 32 <= end; i += 32)
    if (long r = block_avx2(b, i); r >= 0) return (size_t)r;
  if (i >= end) return end;
  // The last block ends at end; of it only the bytes from i on are still unsearched.
  const uint32_t m = MASK(AT(tail), one) & MASK(AT(tail - 1), zero) & MASK(AT(tail - 2), zero) &
                     (~0u << (i - tail));
  return m ? tail + (size_t)__builtin_ctz(m) : end;
}
#undef AT
#undef MASK

// A block with no 01 byte costs one compare; only one holding a 01 looks at the bytes before.
size_t find_01_sse2(const uint8_t *b, size_t i, size_t end) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
#define AT(k) _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + (k)))
#define MASK(v, c) ((unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))
  for (; i + 16 <= end; i += 16) {
    const unsigned ones = MASK(AT(i), one);
    if (!ones) continue;
    const unsigned m = ones & MASK(AT(i - 1), zero) & MASK(AT(i - 2), zero);
    if (m) return i + (size_t)__builtin_ctz(m);
  }
#undef AT
#undef MASK
  return find_01_scalar(b, i, end);
}
#endif

int find_nalus(const uint8_t *buf, size_t size, H264Nalus_t *nalus) {
  if (!nalus) return -1;
  nalus->nalu = nullptr;
  nalus->nalu_count = nalus->nalu_allocated = 0;
  if (!buf || size <= 2) return -1;
  nalus->nalu = static_cast<H264NaluIndex_t *>(kosu_malloc(kNaluGrow * sizeof(H264NaluIndex_t)));
  if (!nalus->nalu) return -1;
  nalus->nalu_allocated = kNaluGrow;
  // Every 00 00 01 whose 01 is not the last byte.
  const size_t end = size - 1;
  for (size_t q = h26x_find_start_code(buf, 2, end); q < end;
       q = h26x_find_start_code(buf, q + 1, end)) {
    const size_t i = q - 2;
    const size_t start = (i > 0 && buf[i - 1] == 0) ? i - 1 : i;
    if (nalus->nalu_count == nalus->nalu_allocated) {
      size_t cap = nalus->nalu_allocated + kNaluGrow;
      auto *grown = static_cast<H264NaluIndex_t *>(kosu_malloc(cap * sizeof(H264NaluIndex_t)));
      if (!grown) {
        kosu_free(nalus->nalu);
        nalus->nalu = nullptr;
        nalus->nalu_count = nalus->nalu_allocated = 0;
        return -1;
      }
      memcpy(grown, nalus->nalu, nalus->nalu_count * sizeof(H264NaluIndex_t));
      kosu_free(nalus->nalu);
      nalus->nalu = grown;
      nalus->nalu_allocated = cap;
    }
    if (nalus->nalu_count)
      nalus->nalu[nalus->nalu_count - 1].payload_size =
          start - nalus->nalu[nalus->nalu_count - 1].payload_start_offset;
    nalus->nalu[nalus->nalu_count++] = {start, i + 3, 0};
  }
  if (nalus->nalu_count)
    nalus->nalu[nalus->nalu_count - 1].payload_size =
        size - nalus->nalu[nalus->nalu_count - 1].payload_start_offset;
  return 0;
}

// Offset of the next start code at or after `from` whose NAL header byte lies in the data;
// -1 when none.
long next_start_code(const uint8_t *buf, size_t n, size_t from) {
  for (size_t i = from; i + 3 < n; i++) {
    if (buf[i] != 0 || buf[i + 1] != 0) continue;
    if (buf[i + 2] == 1) return (long)i;
    if (buf[i + 2] == 0 && i + 4 < n && buf[i + 3] == 1) return (long)i;
  }
  return -1;
}

// Units that say nothing of the picture: access-unit delimiters and SEI.
bool passed_over(int header, bool h265) {
  if (!h265) return (header & 0x1f) == 9 || (header & 0x1f) == 6;
  const int type = (header >> 1) & 0x3f;
  return type == 35 || type == 39 || type == 40;
}

}  // namespace

extern "C" {

size_t h26x_find_start_code(const uint8_t *buf, size_t from, size_t end) {
  if (!buf || from < 2 || from >= end) return end;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? find_01_avx2(buf, from, end) : find_01_sse2(buf, from, end);
#else
  return find_01_scalar(buf, from, end);
#endif
}

int h26x_leading_units(const uint8_t *buf, size_t n, bool h265, size_t *out, int want) {
  if (!buf || !out) return 0;
  size_t at;  // the current unit's NAL header byte, after a start code at the frame's start
  if (n >= 4 && buf[2] != 0)
    at = 3;
  else if (n >= 5)
    at = 4;
  else
    return 0;
  int got = 0;
  while (got < want) {
    if (!passed_over(buf[at], h265)) out[got++] = at;
    const long sc = next_start_code(buf, n, at + 1);
    if (got == want || sc < 0) break;
    at = (size_t)sc + (buf[sc + 2] == 1 ? 3 : 4);
  }
  return got;
}

int h264_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H264Nalus_t *nalus) {
  return find_nalus(buffer, buffer_size, nalus);
}

// SPS, PPS, IDR slice, with access-unit delimiters and SEI anywhere in front of the slice:
// encoders and hardware put a delimiter first or SEI between the parameter sets.
int h264_get_frame_type(const uint8_t *buf, size_t n) {
  size_t at[3];
  if (h26x_leading_units(buf, n, false, at, 3) != 3) return VIDEO_FRAME_DELTA;
  const bool key = (buf[at[0]] & 0x1f) == 7 && (buf[at[1]] & 0x1f) == 8 && (buf[at[2]] & 0x1f) == 5;
  return key ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
}

int h264_decode_seq_parameter_set(const uint8_t *buf, size_t len, int *height, int *width) {
  if (!buf || !height || !width || len < 1 || (buf[0] & 0x1f) != 7) return -1;
  uint8_t rbsp[kSpsMax];
  size_t n = video_bits::unescape(buf, len < kSpsMax ? len : kSpsMax, rbsp, sizeof(rbsp));
  if (n < 4) return -1;
  H264Sps_t s{};
  s.profile_idc = rbsp[1];
  s.constrained_set0_flag = rbsp[2] >> 7 & 1;
  s.constrained_set1_flag = rbsp[2] >> 6 & 1;
  s.constrained_set2_flag = rbsp[2] >> 5 & 1;
  s.constrained_set3_flag = rbsp[2] >> 4 & 1;
  s.reserved_zero = rbsp[2] & 0x0f;
  s.level_idc = rbsp[3];
  video_bits::Reader r{rbsp, n * 8, 32};
  using video_bits::se;
  using video_bits::u;
  using video_bits::ue;
  s.id = ue(r);
  s.chroma_format_idc = 1;
  switch (s.profile_idc) {
    // Every profile whose SPS carries the chroma format and bit depths.
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
    case 144:
      s.chroma_format_idc = ue(r);
      if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = u(r, 1);
      s.bit_depth_luma_minus8 = ue(r);
      s.bit_depth_chroma_minus8 = ue(r);
      s.lossless_qpprime_flag = u(r, 1);
      s.seq_scaling_matrix_present_flag = u(r, 1);
      if (s.seq_scaling_matrix_present_flag) {
        int lists = s.chroma_format_idc == 3 ? 12 : 8;
        for (int i = 0; i < lists; i++) {
          uint32_t present = u(r, 1);
          if (i < 8) s.seq_scaling_list_present_flag[i] = present;
          if (!present) continue;
          int size = i < 6 ? 16 : 64;
          int last = 8, next = 8;
          for (int j = 0; j < size && next != 0; j++) {
            // A hostile delta may be any 32-bit value: reduce it without overflow.
            next = (int)((((int64_t)last + se(r)) % 256 + 256) % 256);
            last = next == 0 ? last : next;
            if (video_bits::left(r) == 0) break;
          }
        }
      }
      break;
    default:
      break;
  }
  s.log2_max_frame_num_minus4 = ue(r);
  s.max_frame_num = s.log2_max_frame_num_minus4 < 28 ? 1u << (s.log2_max_frame_num_minus4 + 4) : 0;
  s.pic_order_cnt_type = ue(r);
  if (s.pic_order_cnt_type == 0) {
    s.log2_max_pic_order_cnt_lsb_minus4 = ue(r);
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero_flag = u(r, 1);
    s.offset_for_non_ref_pic = se(r);
    s.offset_for_top_to_bottom_field = se(r);
    s.num_ref_frames_in_pic_order_cnt_cycle = ue(r);
    for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle && video_bits::left(r); i++)
      se(r);
  }
  s.num_ref_frames = ue(r);
  s.gaps_in_frame_num_value_allowed_flag = u(r, 1);
  s.pic_width_in_mbs_minus1 = ue(r);
  s.pic_height_in_map_units_minus1 = ue(r);
  s.frame_mbs_only_flag = u(r, 1);
  if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = u(r, 1);
  s.direct_8x8_inference_flag = u(r, 1);
  s.frame_cropping_flag = u(r, 1);
  if (s.frame_cropping_flag) {
    s.frame_crop_left_offset = ue(r);
    s.frame_crop_right_offset = ue(r);
    s.frame_crop_top_offset = ue(r);
    s.frame_crop_bottom_offset = ue(r);
  }
  int64_t w = ((int64_t)s.pic_width_in_mbs_minus1 + 1) * 16;
  int64_t h = ((int64_t)s.pic_height_in_map_units_minus1 + 1) * (2 - s.frame_mbs_only_flag) * 16;
  if (s.frame_cropping_flag) {
    int64_t cx = 1, cy = 2 - s.frame_mbs_only_flag;
    if (s.chroma_format_idc != 0 && !s.separate_colour_plane_flag) {
      int64_t sw = s.chroma_format_idc == 3 ? 1 : 2, sh = s.chroma_format_idc == 1 ? 2 : 1;
      cx = sw;
      cy = sh * (2 - s.frame_mbs_only_flag);
    }
    w -= cx * ((int64_t)s.frame_crop_left_offset + s.frame_crop_right_offset);
    h -= cy * ((int64_t)s.frame_crop_top_offset + s.frame_crop_bottom_offset);
  }
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return -1;
  *width = (int)w;
  *height = (int)h;
  return 0;
}

}  // extern "C"
