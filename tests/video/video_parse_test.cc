// Bitstream parsing: NAL unit search, key-frame rules, picture sizes from encoder-made
// fixtures, codec id mappings, and bounded reads of truncated input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kosu_mm.h"
#include "rsfec.h"
#include "rtp_packet.h"
#include "h264_parser.h"
#include "h265_parser.h"
#include "jpeg_parser.h"
#include "video_codec.h"
#include "wev_dek_video.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A missing file fails the test with its name but does not stop it: the caller goes on with an
// empty vector. ASSERT_TRUE could not stand here, since it needs a function that returns void.
Bytes fixture(const std::string &name) {
  std::ifstream f(std::string(VIDEO_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int frame_type(const Bytes &b, video_data_type_e t) {
  // An exact-size heap copy, so a read past the end trips the sanitizer.
  std::vector<char> copy(b.begin(), b.end());
  return get_video_frame_type(copy.data(), (int)copy.size(), t);
}

TEST(NaluSearch, OffsetsAndLimits) {
  H264Nalus_t n{};
  const uint8_t two[2] = {0, 0};
  // Two bytes cannot hold a start code: the search fails, and the array pointer is expected to
  // stay null, so there is nothing to free.
  EXPECT_EQ(h264_find_nalu_indices(two, 2, &n), -1);
  EXPECT_EQ(n.nalu, nullptr);
  const uint8_t three[3] = {0, 0, 1};
  // A bare start code counts as success with no units. After a return of 0 the array belongs to
  // the caller, so it is freed before n is used for the next search.
  ASSERT_EQ(h264_find_nalu_indices(three, 3, &n), 0);
  EXPECT_EQ(n.nalu_count, 0u);
  kosu_free(n.nalu);

  // 00 00 00 00 01: the start code begins at the second zero, the first stays behind.
  const uint8_t b[] = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 1, 2};
  // Traced through b: the first code takes bytes 0 to 3, its unit bytes 4 to 6. The second code
  // begins at 7 with its 01 at 10, so the unit is bytes 11 and 12. The third is a three-byte code
  // at 13, leaving bytes 16 to 18. A zero ahead of a four-byte code is thus counted in the unit
  // before it.
  ASSERT_EQ(h264_find_nalu_indices(b, sizeof(b), &n), 0);
  ASSERT_EQ(n.nalu_count, 3u);
  EXPECT_EQ(n.nalu[0].start_offset, 0u);
  EXPECT_EQ(n.nalu[0].payload_start_offset, 4u);
  EXPECT_EQ(n.nalu[0].payload_size, 3u);  // 67 AA 00
  EXPECT_EQ(n.nalu[1].start_offset, 7u);
  EXPECT_EQ(n.nalu[1].payload_start_offset, 11u);
  EXPECT_EQ(n.nalu[1].payload_size, 2u);
  EXPECT_EQ(n.nalu[2].start_offset, 13u);
  EXPECT_EQ(n.nalu[2].payload_size, 3u);
  kosu_free(n.nalu);

  // Past the first 32 entries the array grows; a start code ending the buffer is not a unit.
  Bytes many;
  for (int i = 0; i < 70; i++) many.insert(many.end(), {0, 0, 1, 0x41, (uint8_t)i});
  many.insert(many.end(), {0, 0, 1});
  ASSERT_EQ(h265_find_nalu_indices(many.data(), many.size(), &n), 0);
  ASSERT_EQ(n.nalu_count, 70u);
  // Room is added 32 entries at a time: 70 units do not fit in 64, so the array ends at 96.
  EXPECT_EQ(n.nalu_allocated, 96u);
  EXPECT_EQ(n.nalu[69].payload_start_offset, 69u * 5 + 3);
  // The buffer is 70 * 5 + 3 = 353 bytes and the last payload starts at 348, which leaves 5.
  EXPECT_EQ(n.nalu[69].payload_size, 5u);  // runs to the end, trailing 00 00 01 included
  kosu_free(n.nalu);
}

// The search against a byte-by-byte one: a start code at every offset and every alignment of
// the buffer (across the vector blocks and their ends), and dense 00/01 noise where most
// candidates fail on one of the two zeros.
size_t naive_start_code(const Bytes &b, size_t from, size_t end) {
  // The result is the index of the 01 byte, not of the zeros before it, and end stands for no
  // match. Since b[i - 2] is read, from has to be at least 2; the callers here start at 2 or
  // later.
  for (size_t i = from; i < end; i++)
    if (b[i] == 1 && b[i - 1] == 0 && b[i - 2] == 0) return i;
  return end;
}

TEST(NaluSearch, StartCodeSearchMatchesANaiveOne) {
  // The fixed seed makes a failing buffer come back on the next run.
  std::mt19937 rng(7);
  // One start code planted at each offset of a 300-byte buffer, placed at each alignment.
  for (size_t shift = 0; shift < 32; shift += 5) {
    for (size_t at = 2; at < 300; at++) {
      Bytes store(shift + 300);
      // Filler bytes lie between 2 and 251, so neither a zero nor a one occurs by chance and the
      // planted code is the only one in the buffer.
      for (size_t i = 0; i < store.size(); i++) store[i] = (uint8_t)(rng() % 250 + 2);
      uint8_t *b = store.data() + shift;
      b[at - 2] = b[at - 1] = 0;
      b[at] = 1;
      Bytes view(b, b + 300);
      // Starting at the 01 itself must still find it, because the two zeros are looked up behind
      // the starting point; starting one later must miss it. The at - 40 start needs at > 42 to
      // stay above the lower limit of 2.
      for (size_t from : {size_t(2), at > 42 ? at - 40 : size_t(2), at, at + 1}) {
        // Ends a block or less past the code too: the last block then overlaps searched bytes.
        for (size_t end : {size_t(300), at + 1, at, at + 31, at + 32, at + 33}) {
          // end is exclusive: at + 1 is the smallest end that still takes in the code, while at
          // must give end back. Ends beyond the 300 bytes are left out because they would allow
          // reads past the buffer.
          if (end > 300) continue;
          if (from > end) continue;
          ASSERT_EQ(h26x_find_start_code(b, from, end), naive_start_code(view, from, end))
              << "shift " << shift << " at " << at << " from " << from << " end " << end;
        }
      }
    }
  }
  // Noise of zeros, ones and twos: every start code found, in order, none made up.
  for (int round = 0; round < 200; round++) {
    Bytes f(rng() % 3000 + 3);
    // Odd rounds draw from 0 to 2 and so are dense with near misses; even rounds draw from 0 to
    // 39, where codes are rare and the search runs over longer stretches.
    const unsigned spread = round % 2 ? 3 : 40;
    for (uint8_t &v : f) v = (uint8_t)(rng() % spread);
    // Cutting up to two bytes off the end checks that a code lying in the remaining bytes is not
    // reported.
    const size_t end = f.size() - (round % 3);
    for (size_t from = 2; from < end; from++) {
      const size_t want = naive_start_code(f, from, end);
      ASSERT_EQ(h26x_find_start_code(f.data(), from, end), want) << round << " " << from;
      if (want == end) break;
      // Together with the loop's increment this resumes one byte past the 01 just found, so the
      // next code is searched for from there.
      from = want;
    }
  }
  const Bytes tiny = {0, 0, 1};
  // The code is found at the lowest start allowed; an empty range gives its end, and so does a
  // null buffer, which must not be read.
  EXPECT_EQ(h26x_find_start_code(tiny.data(), 2, 3), 2u);
  EXPECT_EQ(h26x_find_start_code(tiny.data(), 3, 3), 3u);
  EXPECT_EQ(h26x_find_start_code(nullptr, 2, 9), 9u);
}

// One frame and the answer expected for it: want is a frame type, or -1 where the data type has no
// key-frame rule. The name is printed when the row fails.
struct TypeCase {
  const char *name;
  Bytes frame;
  video_data_type_e type;
  int want;
};

TEST(FrameType, KeyFrameRules) {
  // The H.264 unit type is the low five bits of the byte after the start code: 0x67 gives 7 (SPS),
  // 0x68 gives 8 (PPS), 0x65 gives 5 (IDR), 0x06 is SEI and 0x09 the delimiter.
  const Bytes sps4 = {0, 0, 0, 1, 0x67, 0x42}, sei = {0, 0, 1, 0x06, 5}, pps = {0, 0, 1, 0x68, 7},
              idr = {0, 0, 1, 0x65, 0x88, 0x80}, aud = {0, 0, 0, 1, 0x09, 0xF0};
  // The H.265 type is the header byte shifted right by one, six bits wide: 0x40 gives 32 (VPS),
  // 0x42 gives 33, 0x44 gives 34, 0x26 gives 19, 0x28 gives 20 and 0x2A gives 21 (CRA).
  const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0xC}, hsps = {0, 0, 0, 1, 0x42, 0x01, 1},
              hpps = {0, 0, 0, 1, 0x44, 0x01, 2}, w_radl = {0, 0, 0, 1, 0x26, 0x01, 0xAF},
              n_lp = {0, 0, 0, 1, 0x28, 0x01, 0xAF}, cra = {0, 0, 0, 1, 0x2A, 0x01, 0xAF},
              hsei = {0, 0, 0, 1, 0x4E, 0x01, 5}, hsuffix = {0, 0, 1, 0x50, 0x01, 5},
              haud = {0, 0, 0, 1, 0x46, 0x01, 0x50}, trail = {0, 0, 1, 0x02, 0x01, 0xAF};
  // The rows pin an order, not just the presence of units: SPS, PPS, IDR for H.264 and VPS, SPS,
  // PPS, then IDR or CRA for H.265. Delimiters and SEI in between are passed over. Sets that are
  // swapped, repeated out of turn or absent make the frame a delta one, even when an IDR follows.
  const std::vector<TypeCase> cases = {
      {"h264 sps sei pps idr", cat({sps4, sei, pps, idr}), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY},
      {"h264 aud first", cat({aud, sps4, pps, idr}), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY},
      {"h264 aud sei sps sei pps sei idr", cat({aud, sei, sps4, sei, pps, sei, idr}),
       VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY},
      {"h264 aud idr", cat({aud, idr}), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_DELTA},
      {"h264 sps aud pps idr", cat({sps4, aud, pps, idr}), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY},
      {"h264 pps sps idr", cat({pps, sps4, idr}), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_DELTA},
      {"h264 sps pps sps idr", cat({sps4, pps, sps4, idr}), VIDEO_DATA_TYPE_H264,
       VIDEO_FRAME_DELTA},
      {"h264 aud, sei only", cat({aud, sei, sei}), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_DELTA},
      {"h264 idr alone", idr, VIDEO_DATA_TYPE_H264, VIDEO_FRAME_DELTA},
      {"h264 4-byte code, 4 bytes", {0, 0, 0, 1}, VIDEO_DATA_TYPE_H264, VIDEO_FRAME_DELTA},
      {"h264 sps pps, no idr", cat({sps4, pps}), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_DELTA},
      {"h264 fixture key", fixture("h264_320x180_key.264"), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY},
      {"h264 fixture 444 key", fixture("h264_444_200x118_key.264"), VIDEO_DATA_TYPE_H264,
       VIDEO_FRAME_KEY},
      {"h264 fixture interlaced key", fixture("h264_interlaced_320x180_key.264"),
       VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY},
      {"h264 fixture delta", fixture("h264_320x180_delta.264"), VIDEO_DATA_TYPE_H264,
       VIDEO_FRAME_DELTA},
      {"x264 --aud key", fixture("h264_aud_64x64_key.264"), VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY},
      {"x264 --aud delta", fixture("h264_aud_64x64_delta.264"), VIDEO_DATA_TYPE_H264,
       VIDEO_FRAME_DELTA},
      {"h265 idr_w_radl", cat({vps, hsps, hpps, w_radl}), VIDEO_DATA_TYPE_H265, VIDEO_FRAME_KEY},
      {"h265 idr_n_lp", cat({vps, hsps, hpps, n_lp}), VIDEO_DATA_TYPE_H265, VIDEO_FRAME_KEY},
      {"h265 cra", cat({vps, hsps, hpps, cra}), VIDEO_DATA_TYPE_H265, VIDEO_FRAME_KEY},
      {"h265 sei between", cat({vps, hsps, hsei, hpps, w_radl}), VIDEO_DATA_TYPE_H265,
       VIDEO_FRAME_KEY},
      {"h265 aud, suffix sei, sei", cat({haud, vps, hsps, hpps, hsuffix, hsei, n_lp}),
       VIDEO_DATA_TYPE_H265, VIDEO_FRAME_KEY},
      {"h265 cra alone", cra, VIDEO_DATA_TYPE_H265, VIDEO_FRAME_DELTA},
      {"h265 trail after the sets", cat({vps, hsps, hpps, trail}), VIDEO_DATA_TYPE_H265,
       VIDEO_FRAME_DELTA},
      {"h265 sps first", cat({hsps, vps, hpps, w_radl}), VIDEO_DATA_TYPE_H265, VIDEO_FRAME_DELTA},
      {"h265 4-byte code, 4 bytes", {0, 0, 0, 1}, VIDEO_DATA_TYPE_H265, VIDEO_FRAME_DELTA},
      {"h265 fixture key", fixture("h265_320x180_key.hevc"), VIDEO_DATA_TYPE_H265, VIDEO_FRAME_KEY},
      {"h265 fixture delta", fixture("h265_320x180_delta.hevc"), VIDEO_DATA_TYPE_H265,
       VIDEO_FRAME_DELTA},
      {"x265 defaults: sei, idr_n_lp", fixture("h265_64x64_idr_n_lp.hevc"), VIDEO_DATA_TYPE_H265,
       VIDEO_FRAME_KEY},
      {"x265 repeated headers: sei, cra", fixture("h265_64x64_cra.hevc"), VIDEO_DATA_TYPE_H265,
       VIDEO_FRAME_KEY},
      {"jpeg any bytes", {1, 2, 3}, VIDEO_DATA_TYPE_GENERIC_JPEG, VIDEO_FRAME_KEY},
      {"generic", {0, 0, 1, 0x65}, VIDEO_DATA_TYPE_GENERIC, -1},
  };
  for (const TypeCase &c : cases) EXPECT_EQ(frame_type(c.frame, c.type), c.want) << c.name;
}

// The rule before delimiters, SEI between the parameter sets, IDR_N_LP and CRA counted: an
// oracle for "every frame that was a key frame still is".
namespace before {

// Returns the index of the first zero of the next start code, in three- or four-byte form, or -1.
// A code counts only if a header byte follows it, which lets next_unit read that byte without a
// check of its own. A skipped four-byte SEI is met again one byte later as a three-byte code and
// is skipped there too.
long next_sc(const Bytes &b, size_t from, bool skip_sei) {
  const size_t n = b.size();
  for (size_t i = from; i + 3 < n; i++) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    if (b[i + 2] == 1) {
      if (skip_sei && b[i + 3] == 0x06) continue;
      return (long)i;
    }
    if (b[i + 2] == 0 && i + 4 < n && b[i + 3] == 1) {
      if (skip_sei && b[i + 4] == 0x06) continue;
      return (long)i;
    }
  }
  return -1;
}

// Gives the header byte of the next unit and stores where its start code begins in sc. When there
// is none it returns -1 and leaves sc as it was.
int next_unit(const Bytes &b, size_t from, bool skip_sei, size_t *sc) {
  const long at = next_sc(b, from, skip_sei);
  if (at < 0) return -1;
  *sc = (size_t)at;
  return b[b[at + 2] == 1 ? at + 3 : at + 4];
}

// Takes the first unit to start at byte 0 and tells the start-code form from b[2] alone. Example:
// 00 00 00 01 67 42, 00 00 01 68 07, 00 00 01 65 88 has type 7 first, the PPS at 6 with 10 of the
// 16 bytes left, and the IDR at 11, so it is a key frame.
bool h264_key(const Bytes &b) {
  const size_t n = b.size();
  int first = -1;
  if (n >= 4 && b[2] != 0)
    first = b[3] & 0x1f;
  else if (n >= 5)
    first = b[4] & 0x1f;
  if (first != 7 || n < 7) return false;
  size_t sc = 0;
  int h = next_unit(b, 3, true, &sc);
  if (h < 0 || (h & 0x1f) != 8 || n - sc < 4 || n - sc <= 6) return false;
  // Starting 3 bytes on gets past the current code in both forms: in the four-byte one that is its
  // 01, from which the same code cannot match again.
  h = next_unit(b, sc + 3, true, &sc);
  return h >= 0 && (h & 0x1f) == 5 && n - sc >= 4;
}

// Stricter than the H.264 rule: after the VPS the next three units must be the wanted ones in
// turn, so an SEI in between ends it with false.
bool h265_key(const Bytes &b) {
  const size_t n = b.size();
  int first = -1;
  if (n >= 4 && b[2] != 0)
    first = b[3];
  else if (n >= 5)
    first = b[4];
  if (first < 0 || ((first >> 1) & 0x3f) != 32 || n < 7) return false;
  const int want[3] = {0x42, 0x44, 0x26};
  size_t sc = 0;
  for (int u = 0; u < 3; u++) {
    if (n - sc <= 6) return false;
    const int h = next_unit(b, sc + 3, false, &sc);
    if (h < 0 || n - sc < 4) return false;
    // The mask 0x7e keeps the five low type bits and drops the lowest bit, which belongs to the
    // layer id. In the last place 0x28 is taken as well as 0x26.
    if ((h & 0x7e) != want[u] && !(u == 2 && (h & 0x7e) == 0x28)) return false;
  }
  return true;
}

}  // namespace before

// Frames strung from units, start-code forms and stray bytes, and every cut of the encoder
// fixtures: each that the old rule called a key frame is one still.
TEST(FrameType, EveryFormerKeyFrameStaysKey) {
  // The order of this pool matters: leads below refers to its entries by index, so new units
  // belong at the end.
  const std::vector<Bytes> h264 = {{0, 0, 0, 1, 0x67, 0x42},
                                   {0, 0, 1, 0x67, 0x42},
                                   {0, 0, 1, 0x06, 5},
                                   {0, 0, 0, 1, 0x06},
                                   {0, 0, 1, 0x68, 7},
                                   {0, 0, 0, 1, 0x68},
                                   {0, 0, 1, 0x65, 0x88},
                                   {0, 0, 1, 0x41, 9},
                                   {0, 0, 0, 1, 0x09, 0xF0},
                                   {0, 0, 1, 0x26, 1},
                                   {0},
                                   {0, 0},
                                   {1},
                                   {0x88}};
  const std::vector<Bytes> h265 = {{0, 0, 0, 1, 0x40, 0x01},
                                   {0, 0, 1, 0x40, 1},
                                   {0, 0, 0, 1, 0x42, 0x01},
                                   {0, 0, 1, 0x42, 1},
                                   {0, 0, 0, 1, 0x44, 0x01},
                                   {0, 0, 1, 0x44, 1},
                                   {0, 0, 1, 0x26, 1},
                                   {0, 0, 0, 1, 0x28, 1},
                                   {0, 0, 1, 0x4E, 1},
                                   {0, 0, 1, 0x46, 1},
                                   {0, 0, 1, 0x2A, 1},
                                   {0, 0, 1, 0x02, 1},
                                   {0},
                                   {0, 0},
                                   {1},
                                   {0xAF}};
  // The units a former key frame opens with, each in either start-code form.
  const std::vector<std::vector<size_t>> leads[2] = {{{0, 1}, {4, 5}, {6}},
                                                     {{0, 1}, {2, 3}, {4, 5}, {6, 7}}};
  uint32_t rng = 12345;
  auto next = [&rng](size_t k) {
    // A small generator with a fixed seed, so the frames are the same on each run. The low 8 bits
    // are dropped because in a generator modulo 2^32 they repeat after short periods.
    rng = rng * 1103515245u + 12345u;
    return (size_t)((rng >> 8) % k);
  };
  size_t former_keys[2] = {0, 0};
  for (int codec = 0; codec < 2; codec++) {
    const std::vector<Bytes> &pool = codec ? h265 : h264;
    const video_data_type_e type = codec ? VIDEO_DATA_TYPE_H265 : VIDEO_DATA_TYPE_H264;
    std::vector<Bytes> frames;
    for (int i = 0; i < 20000; i++) {
      // The leading units in order, now and then one taken by any other or any unit put in
      // front of one, and a few after.
      Bytes f;
      // A place stays undisturbed with a chance of at least 2/3 * 7/8 = 7/12. Over three H.264
      // places that is about one frame in five, over four H.265 places about one in nine, so some
      // 3900 and 2300 of the 20000 are key frames under the old rule.
      for (const std::vector<size_t> &choice : leads[codec]) {
        if (next(3) == 0) f = cat({f, pool[next(pool.size())]});
        f = cat({f, next(8) ? pool[choice[next(choice.size())]] : pool[next(pool.size())]});
      }
      for (size_t k = next(3); k > 0; k--) f = cat({f, pool[next(pool.size())]});
      frames.push_back(f);
    }
    for (const char *file :
         codec ? std::vector<const char *>{"h265_320x180_key.hevc", "h265_64x64_cra.hevc"}
               : std::vector<const char *>{"h264_320x180_key.264", "h264_aud_64x64_key.264"}) {
      const Bytes full = fixture(file);
      // Prefixes run from the empty frame to the whole file, so the cut also falls inside start
      // codes and headers.
      for (size_t n = 0; n <= full.size(); n++)
        frames.emplace_back(full.begin(), full.begin() + (long)n);
    }
    for (const Bytes &f : frames) {
      const bool was = codec ? before::h265_key(f) : before::h264_key(f);
      // The check goes one way only: a frame the old rule turned down may be a key frame now.
      if (!was) continue;
      former_keys[codec]++;
      EXPECT_EQ(frame_type(f, type), VIDEO_FRAME_KEY)
          << "codec " << codec << ", " << f.size() << " bytes";
    }
  }
  // Without a floor on these counts the loop could pass by skipping its frames, for example after
  // a change to the pools.
  EXPECT_GT(former_keys[0], 1000u);
  EXPECT_GT(former_keys[1], 1000u);
}

struct SizeCase {
  const char *file;
  video_data_type_e type;
  int width, height;  // -1: no size
};

TEST(Resolution, EncoderFixtures) {
  // Heights such as 180, 118 and 1080 are not multiples of 16, so for H.264 they come out right
  // only if cropping is applied: 1080 is 68 * 16 - 8. Rows with -1 expect the call to fail.
  const SizeCase cases[] = {
      {"h264_320x180_key.264", VIDEO_DATA_TYPE_H264, 320, 180},
      {"h264_444_200x118_key.264", VIDEO_DATA_TYPE_H264, 200, 118},
      {"h264_1920x1080_key.264", VIDEO_DATA_TYPE_H264, 1920, 1080},
      {"h264_interlaced_320x180_key.264", VIDEO_DATA_TYPE_H264, 320, 180},
      {"h265_320x180_key.hevc", VIDEO_DATA_TYPE_H265, 320, 180},
      {"h264_aud_64x64_key.264", VIDEO_DATA_TYPE_H264, 64, 64},  // the SPS after the delimiter
      {"h265_64x64_idr_n_lp.hevc", VIDEO_DATA_TYPE_H265, 64, 64},
      {"h265_64x64_cra.hevc", VIDEO_DATA_TYPE_H265, 64, 64},
      {"jpeg_100x75.jpg", VIDEO_DATA_TYPE_GENERIC_JPEG, 100, 75},
      {"jpeg_prog_100x75.jpg", VIDEO_DATA_TYPE_GENERIC_JPEG, -1, -1},
      {"h264_320x180_delta.264", VIDEO_DATA_TYPE_H264, -1, -1},
  };
  for (const SizeCase &c : cases) {
    Bytes b = fixture(c.file);
    int h = -1, w = -1;
    // The height pointer comes before the width pointer; swapping them compiles without complaint.
    int r = get_video_resolution((const char *)b.data(), (int)b.size(), &h, &w, c.type);
    if (c.width < 0) {
      EXPECT_EQ(r, -1) << c.file;
      continue;
    }
    ASSERT_EQ(r, 0) << c.file;
    EXPECT_EQ(w, c.width) << c.file;
    EXPECT_EQ(h, c.height) << c.file;
  }
}

// The results are ignored on purpose, since a cut header may or may not still give a size. What
// counts is that each copy is exactly n bytes long, so that a sanitizer build reports a read
// beyond it.
TEST(Resolution, EveryTruncationStaysInBounds) {
  const std::pair<const char *, video_data_type_e> files[] = {
      {"h264_320x180_key.264", VIDEO_DATA_TYPE_H264},
      {"h264_444_200x118_key.264", VIDEO_DATA_TYPE_H264},
      {"h265_320x180_key.hevc", VIDEO_DATA_TYPE_H265},
      {"h264_aud_64x64_key.264", VIDEO_DATA_TYPE_H264},
      {"h265_64x64_cra.hevc", VIDEO_DATA_TYPE_H265},
      {"jpeg_100x75.jpg", VIDEO_DATA_TYPE_GENERIC_JPEG},
  };
  for (const auto &[file, type] : files) {
    Bytes full = fixture(file);
    for (size_t n = 0; n <= 80 && n <= full.size(); n++) {
      std::vector<char> cut(full.begin(), full.begin() + (long)n);
      int h = 0, w = 0;
      get_video_resolution(cut.data(), (int)n, &h, &w, type);
      get_video_frame_type(cut.data(), (int)n, type);
    }
  }
  // Zeros alone look like the beginning of a start code at each offset but never complete one.
  const std::vector<char> zeros(64, 0);
  int h = 0, w = 0;
  EXPECT_EQ(get_video_resolution(zeros.data(), 64, &h, &w, VIDEO_DATA_TYPE_H264), -1);
  EXPECT_EQ(get_video_resolution(zeros.data(), 64, &h, &w, VIDEO_DATA_TYPE_H265), -1);
}

TEST(Resolution, HandBuiltSpsAndMarkers) {
  // 1920x1080 main profile: 120x68 macroblocks, bottom crop 4, 4:2:0 progressive.
  const uint8_t sps[] = {0x67, 0x4D, 0x40, 0x28, 0x95, 0xA0, 0x1E, 0x00, 0x89, 0xF9, 0x70};
  int h = 0, w = 0;
  // The decoder is handed the unit from its header byte on, without a start code. Width is 120 *
  // 16 = 1920; height is 68 * 16 = 1088 less the crop of 4 units of two rows each, which makes
  // 1080.
  ASSERT_EQ(h264_decode_seq_parameter_set(sps, sizeof(sps), &h, &w), 0);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // High 4:4:4 SPSs whose scaling-list deltas are huge (found by fuzzing): parsed without
  // integer overflow, whatever size they give.
  Bytes hostile = fixture("h264_hostile_scaling_lists.264");
  get_video_resolution((const char *)hostile.data(), (int)hostile.size(), &h, &w,
                       VIDEO_DATA_TYPE_H264);
  const uint8_t not_sps[] = {0x68, 0x4D, 0x40, 0x28};
  EXPECT_EQ(h264_decode_seq_parameter_set(not_sps, sizeof(not_sps), &h, &w), -1);

  // An H.265 SPS behind a three-byte start code is not looked for.
  Bytes hevc = fixture("h265_320x180_key.hevc");
  // The offset 28 fits this fixture only. If the file is regenerated it has to be worked out
  // again, because a cut in the wrong place could also give -1 and hide the mistake.
  Bytes three(hevc.begin() + 28, hevc.end());  // from the SPS's 4-byte start code
  three.erase(three.begin());                  // now 00 00 01 42 ...
  EXPECT_EQ(h265_decode_seq_parameter_set(three.data(), three.size(), &h, &w), -1);

  // An extra FF stands before D8 as a fill byte. The frame header claims 0x0011 = 17 bytes but the
  // data stops after the width, so the size must be readable without the rest of the segment.
  const uint8_t fill_soi[] = {0xFF, 0xFF, 0xD8, 0xFF, 0xC0, 0x00,
                              0x11, 0x08, 0x01, 0x02, 0x03, 0x04};
  ASSERT_EQ(get_jpeg_resolution(fill_soi, sizeof(fill_soi), &h, &w), 0);
  EXPECT_EQ(h, 0x0102);
  EXPECT_EQ(w, 0x0304);
  // The length counts its own two bytes, so 2 means an empty segment and the next marker would
  // have to begin at index 6, where there is a 0 instead of FF.
  const uint8_t bad_len[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0, 0, 0};
  EXPECT_EQ(get_jpeg_resolution(bad_len, sizeof(bad_len), &h, &w), -1);
  // A segment length running past the data ends the walk, not the process.
  const uint8_t long_seg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 0, 0};
  EXPECT_EQ(get_jpeg_resolution(long_seg, sizeof(long_seg), &h, &w), -1);
  const uint8_t not_jpeg[] = {0x00, 0xD8, 0xFF, 0xC0};
  EXPECT_EQ(get_jpeg_resolution(not_jpeg, sizeof(not_jpeg), &h, &w), -1);
}

TEST(CodecIds, Mappings) {
  const struct {
    // The payload type is looked up from the inner id, not the outer one: outer 0 and outer 5 both
    // become inner 254 and so share 107.
    int outer, inner, pt;
  } rows[] = {{0, 254, 107}, {2, 2, 107}, {3, 3, 109}, {6, 6, 126}, {20, 20, 110}, {5, 254, 107}};
  for (const auto &r : rows) {
    EXPECT_EQ(video_codec_to_inner((video_data_type_e)r.outer), r.inner) << r.outer;
    EXPECT_EQ(video_codec_to_payload_type((uint8_t)r.inner), r.pt) << r.outer;
  }
  // This constant is a different inner id from the 254 in the rows, which gives 107. Both relate
  // to the outer 254, so the mapping is not one to one.
  EXPECT_EQ(video_codec_to_payload_type(VIDEO_TYPE_GENERIC_H264), 127);
  EXPECT_EQ(video_codec_to_outer(VIDEO_TYPE_GENERIC_H264), 254);
  EXPECT_EQ(video_codec_to_outer(VIDEO_TYPE_H265), VIDEO_DATA_TYPE_H265);
}

TEST(CodecIds, VideoPacketHeader) {
  fec_info_t fec{3, 10, 13, kRsfec};
  rtc_video_snd_frm_info_t info{};
  info.n_pkts = 13;
  info.stream_id = 1;
  info.codec = VIDEO_TYPE_H265;
  info.fec_info = &fec;
  // The two rows differ only in the key flag: a frame that is not a key frame has 0x10 set in
  // video_type.
  const struct { uint8_t key, video_type; } rows[] = {{1, 0x01}, {0, 0x11}};
  for (const auto &r : rows) {
    info.is_key_frame = r.key;
    PVideoData4 p{};
    kosu_dynamic_bytes_t payload{};
    payload.values = kosu_malloc(5);
    payload.count = payload.allocated = 5;
    // The pointer is kept because the call moves the buffer into the packet and nulls
    // payload.values. Ownership goes with it, so the buffer is freed once, through p, and each row
    // allocates a new one.
    void *bytes = payload.values;
    video_get_pvideo4_packet(&p, 11, &payload, &info);
    EXPECT_EQ(p.header.n_pkts, 13);
    EXPECT_EQ(p.header.subseq, 11);
    EXPECT_EQ(p.header.video_type, r.video_type);
    EXPECT_EQ(p.header.codec, VIDEO_TYPE_H265);
    EXPECT_EQ(p.header.flags, 0x18);
    EXPECT_EQ(p.header.protocol_version, 10);
    EXPECT_EQ(p.header.reserved, 0x0310u);  // 3 FEC packets, method kRsfec
    EXPECT_EQ(p.payload.values, bytes);
    EXPECT_EQ(payload.values, nullptr);
    kosu_free(p.payload.values);
  }
}

}  // namespace
