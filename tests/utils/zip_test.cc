// Tests of the buffer compression and decompression.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <zlib.h>

#include "minizip/zip.h"

namespace {

// The generator starts from the same constant on each call, so results are repeatable and a
// shorter noise buffer is a prefix of a longer one. The text variant repeats every 15 bytes and
// compresses well.
std::vector<unsigned char> pattern(size_t n, bool random) {
  std::vector<unsigned char> v(n);
  uint32_t s = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    v[i] = random ? (unsigned char)s : (unsigned char)("stream message "[i % 15]);
  }
  return v;
}

TEST(Zip, RoundTrips) {
  struct Case {
    const char *what;
    size_t len;
    bool random;
  } cases[] = {{"empty", 0, false},
               {"one byte", 1, false},
               {"text", 5000, false},
               {"incompressible", 4096, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> in = pattern(c.len, c.random);
    // The extra byte is never counted in the lengths passed on. It exists because data() of an
    // empty vector may be null, and null input is a failure of its own.
    in.push_back(0);  // a valid pointer even when empty
    std::vector<unsigned char> z(32768), out(c.len + 1);
    int32_t zl = compress_to_buffer(in.data(), (int32_t)c.len, z.data(), (int32_t)z.size());
    ASSERT_GT(zl, 0);
    EXPECT_EQ(0x78, z[0]);  // zlib header
    if (!c.random && c.len > 100) {
      EXPECT_LT((size_t)zl, c.len);
    }
    // The output capacity is exactly the original length, so a result that just fits must be
    // accepted, including 0 bytes into a capacity of 0.
    ASSERT_EQ((int32_t)c.len, uncompress_to_buffer(z.data(), zl, out.data(), (int32_t)c.len));
    EXPECT_EQ(0, memcmp(in.data(), out.data(), c.len));
  }
}

TEST(Zip, TooSmallOutputFailsWithinItsCapacity) {
  std::vector<unsigned char> in = pattern(4096, true);
  // The fill value marks untouched memory: after the failed call with a capacity of 100, every
  // byte from index 100 on must still hold it.
  std::vector<unsigned char> z(5000, 0xEE);
  EXPECT_EQ(-1, compress_to_buffer(in.data(), (int32_t)in.size(), z.data(), 100));
  for (size_t i = 100; i < z.size(); i++) ASSERT_EQ(0xEE, z[i]) << i;
  EXPECT_EQ(-1, compress_to_buffer(in.data(), (int32_t)in.size(), z.data(), 0));
  EXPECT_EQ(-1, compress_to_buffer(in.data(), -1, z.data(), 5000));
}

TEST(Zip, DecompressionFailuresAreClean) {
  std::vector<unsigned char> in = pattern(3000, false);
  std::vector<unsigned char> z(4096);
  int32_t zl = compress_to_buffer(in.data(), (int32_t)in.size(), z.data(), (int32_t)z.size());
  // Guarantees that the positions below, zl / 2, zl - 1 and zl - 5, lie inside the compressed
  // data.
  ASSERT_GT(zl, 10);
  std::vector<unsigned char> out(4000, 0xEE);

  std::vector<unsigned char> corrupt(z.begin(), z.begin() + zl);
  corrupt[zl / 2] ^= 0x55;
  corrupt[zl - 1] ^= 0x01;  // adler32 trailer
  EXPECT_EQ(-1, uncompress_to_buffer(corrupt.data(), zl, out.data(), (int32_t)out.size()));
  // Cutting 5 bytes removes the 4-byte checksum and the last byte of the deflate data before it.
  EXPECT_EQ(-1,
            uncompress_to_buffer(z.data(), zl - 5, out.data(), (int32_t)out.size()));  // truncated
  EXPECT_EQ(-1, uncompress_to_buffer(z.data(), 0, out.data(), (int32_t)out.size()));
  EXPECT_EQ(-1, uncompress_to_buffer(z.data(), zl, out.data(), -1));
  EXPECT_EQ(-1, uncompress_to_buffer(nullptr, zl, out.data(), 10));
  EXPECT_EQ(-1, compress_to_buffer(nullptr, 1, z.data(), 10));
  const unsigned char garbage[] = "not a zlib stream at all";
  EXPECT_EQ(-1, uncompress_to_buffer(garbage, sizeof(garbage), out.data(), (int32_t)out.size()));

  // The failed calls above may have written partial output, so the marker is restored before the
  // bounds check. The capacity of 2999 is one byte short of the original 3000.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(-1, uncompress_to_buffer(z.data(), zl, out.data(), 2999));  // no room
  for (size_t i = 2999; i < out.size(); i++) ASSERT_EQ(0xEE, out[i]) << i;
}

// The reused streams give zlib's own one-shot bytes (the oracle) for every buffer in a sequence,
// so no state leaks from one message to the next, and they stop allocating after first use.
TEST(ZipStreams, SameBytesAsOneShotAndNoAllocationAfterFirstUse) {
  struct Case {
    const char *what;
    size_t len;
    bool random;
  } cases[] = {{"text 8 KB", 8192, false}, {"empty", 0, false},          {"one byte", 1, false},
               {"noise 4 KB", 4096, true}, {"text 31 KB", 31744, false}, {"text 129", 129, false}};
  // One object serves all the cases in both rounds. Long, empty and one-byte inputs follow each
  // other, so a leftover window or length from one would show up in the bytes of the next.
  zip_streams_t *z = zip_streams_create();
  ASSERT_NE(nullptr, z);
  uint32_t after_first_round = 0;
  for (int round = 0; round < 2; round++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<unsigned char> in = pattern(c.len, c.random);
      in.push_back(0);
      // compressBound gives the worst-case size, so the reference compression cannot fail for lack
      // of room.
      std::vector<unsigned char> want(compressBound((uLong)c.len));
      uLongf wl = want.size();
      // The comparison is byte for byte, so it holds only while the streams compress with the same
      // settings as this call, the level included. Changing the level there means changing it
      // here.
      ASSERT_EQ(Z_OK, compress2(want.data(), &wl, in.data(), (uLong)c.len, Z_BEST_SPEED));
      std::vector<unsigned char> got(32768), back(c.len + 1);
      const int32_t gl = zip_streams_compress(z, in.data(), (int32_t)c.len, got.data(), 32768);
      ASSERT_EQ((int32_t)wl, gl);
      EXPECT_EQ(0, memcmp(want.data(), got.data(), wl));
      ASSERT_EQ((int32_t)c.len,
                zip_streams_uncompress(z, got.data(), gl, back.data(), (int32_t)c.len));
      EXPECT_EQ(0, memcmp(in.data(), back.data(), c.len));
    }
    // By now each length has been seen once. The second round repeats them, and the counter must
    // not move.
    if (round == 0) after_first_round = zip_streams_allocations(z);
  }
  // Without this check, a counter that never counted would also satisfy the equality below.
  EXPECT_GT(after_first_round, 0u);
  EXPECT_EQ(after_first_round, zip_streams_allocations(z));
  zip_streams_destroy(z);
}

// Every failure of the one-shot calls fails here too, bounded by the output buffer, and the
// next buffer still comes out right.
TEST(ZipStreams, FailuresAreCleanAndTheStreamsRecover) {
  zip_streams_t *z = zip_streams_create();
  ASSERT_NE(nullptr, z);
  std::vector<unsigned char> in = pattern(3000, false), noise = pattern(4096, true);
  std::vector<unsigned char> zb(4096);
  const int32_t zl = zip_streams_compress(z, in.data(), 3000, zb.data(), (int32_t)zb.size());
  ASSERT_GT(zl, 10);
  // The damage goes into a copy, because the intact zb is decompressed again after each failure.
  std::vector<unsigned char> corrupt(zb.begin(), zb.begin() + zl);
  corrupt[zl - 1] ^= 0x01;  // adler32 trailer
  const unsigned char garbage[] = "not a zlib stream at all";
  std::vector<unsigned char> out(4000, 0xEE);
  // Holds plain pointers into corrupt and zb, so neither vector may be resized or destroyed while
  // the table is in use.
  struct Fail {
    const char *what;
    const unsigned char *data;
    int32_t len, cap;
  } fails[] = {{"bad trailer", corrupt.data(), zl, 4000},
               {"truncated", zb.data(), zl - 5, 4000},
               {"empty", zb.data(), 0, 4000},
               {"garbage", garbage, (int32_t)sizeof(garbage), 4000},
               {"no room", zb.data(), zl, 2999},
               {"negative room", zb.data(), zl, -1},
               {"no input", nullptr, zl, 4000}};
  for (const Fail &f : fails) {
    SCOPED_TRACE(f.what);
    // The previous case ended by decompressing 3000 good bytes into this buffer, so the marker has
    // to be restored each time.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(-1, zip_streams_uncompress(z, f.data, f.len, out.data(), f.cap));
    // A negative capacity counts as 0, which makes the loop check the whole buffer. Cast directly
    // to size_t, -1 would become a huge start index and nothing would be checked.
    for (size_t i = f.cap > 0 ? (size_t)f.cap : 0; i < out.size(); i++) ASSERT_EQ(0xEE, out[i]);
    // The same streams must work immediately after the failure. The capacity is larger than
    // needed, and the result is the real length, 3000.
    ASSERT_EQ(3000, zip_streams_uncompress(z, zb.data(), zl, out.data(), 4000));
    EXPECT_EQ(0, memcmp(in.data(), out.data(), 3000));
  }
  std::vector<unsigned char> small(5000, 0xEE);
  EXPECT_EQ(-1, zip_streams_compress(z, noise.data(), 4096, small.data(), 100));
  for (size_t i = 100; i < small.size(); i++) ASSERT_EQ(0xEE, small[i]) << i;
  EXPECT_EQ(-1, zip_streams_compress(z, noise.data(), -1, small.data(), 5000));
  EXPECT_EQ(-1, zip_streams_compress(nullptr, noise.data(), 1, small.data(), 5000));
  // After the failed compressions, the input from the beginning must again give the same length
  // and bytes as the first time.
  EXPECT_EQ(zl, zip_streams_compress(z, in.data(), 3000, small.data(), 5000));
  EXPECT_EQ(0, memcmp(zb.data(), small.data(), (size_t)zl));
  zip_streams_destroy(z);
  zip_streams_destroy(nullptr);
}

// The sample gives up only on what a whole deflate would have thrown away, and compressing
// after it gives the one-shot bytes.
TEST(Zip, SampleGivesUpOnlyOnWhatDoesNotShrink) {
  // The expected flag is the sample's answer. True means that compression is worth trying, not
  // that the data is known to shrink.
  struct Case {
    const char *what;
    std::vector<unsigned char> data;
    bool shrinks;
  };
  std::vector<unsigned char> ramp(31744), zeros_then_noise = pattern(31744, true),
                                          noise_then_text = pattern(31744, true);
  // Each value lasts two or three bytes: indexes 0 to 2 give 0, 3 and 4 give 1, and 5 starts 2.
  // The values wrap at 256.
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = (unsigned char)(i * 7 / 16);
  std::fill(zeros_then_noise.begin(), zeros_then_noise.begin() + 300, 0);
  const std::vector<unsigned char> text = pattern(31744, false);
  // 23808 is three quarters of 31744, so only the last 7936 bytes are text. A sample taken from
  // the start alone would see nothing but noise.
  std::copy(text.begin() + 23808, text.end(), noise_then_text.begin() + 23808);
  std::vector<unsigned char> letters = pattern(8192, true), noise_then_tail = pattern(4200, true);
  // With 26 possible values a byte carries less than 5 bits of information, so the gain comes from
  // shorter codes and not from matches.
  for (unsigned char &c : letters) c = (unsigned char)('a' + c % 26);  // no repeats to speak of
  std::copy(text.begin(), text.begin() + 200, noise_then_tail.begin() + 4000);
  const Case cases[] = {{"noise 31744", pattern(31744, true), false},
                        {"noise 4096", pattern(4096, true), false},
                        {"noise under the minimum", pattern(ZIP_SAMPLE_MIN - 1, true), true},
                        {"text", text, true},
                        {"ramp", ramp, true},
                        {"zeros, then noise", zeros_then_noise, true},
                        {"noise, then a text quarter", noise_then_text, true},
                        {"noise, then a text tail", noise_then_tail, true},
                        {"random letters", letters, true}};
  zip_streams_t *z = zip_streams_create();
  ASSERT_NE(z, nullptr);
  std::vector<unsigned char> one(32768), mine(32768);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t n = (int32_t)c.data.size();
    EXPECT_EQ(c.shrinks, zip_sample_shrinks(c.data.data(), n));
    const int32_t ol = compress_to_buffer(c.data.data(), n, one.data(), (int32_t)one.size());
    ASSERT_GT(ol, 0);
    if (!c.shrinks && n >= ZIP_SAMPLE_MIN) {
      // Incompressible data grows, because the zlib header, the block overhead and the checksum
      // are added to it. This confirms that giving up loses nothing.
      EXPECT_GT(ol, n);  // thrown away all the same
    }
    // The streams are reused for all rows, so this also shows that sampling before a compression
    // leaves its output unchanged.
    ASSERT_EQ(ol, zip_streams_compress(z, c.data.data(), n, mine.data(), (int32_t)mine.size()));
    EXPECT_EQ(0, memcmp(one.data(), mine.data(), (size_t)ol));
  }
  // Null input is not given up on either, which leaves the refusal to the compression call.
  EXPECT_TRUE(zip_sample_shrinks(nullptr, 31744));
  zip_streams_destroy(z);
}

}  // namespace
