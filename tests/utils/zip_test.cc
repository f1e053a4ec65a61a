// Tests of the buffer compression and decompression.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "minizip/zip.h"

namespace {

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
    in.push_back(0);  // a valid pointer even when empty
    std::vector<unsigned char> z(32768), out(c.len + 1);
    int32_t zl = compress_to_buffer(in.data(), (int32_t)c.len, z.data(), (int32_t)z.size());
    ASSERT_GT(zl, 0);
    EXPECT_EQ(0x78, z[0]);  // zlib header
    if (!c.random && c.len > 100) {
      EXPECT_LT((size_t)zl, c.len);
    }
    ASSERT_EQ((int32_t)c.len, uncompress_to_buffer(z.data(), zl, out.data(), (int32_t)c.len));
    EXPECT_EQ(0, memcmp(in.data(), out.data(), c.len));
  }
}

TEST(Zip, TooSmallOutputFailsWithinItsCapacity) {
  std::vector<unsigned char> in = pattern(4096, true);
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
  ASSERT_GT(zl, 10);
  std::vector<unsigned char> out(4000, 0xEE);

  std::vector<unsigned char> corrupt(z.begin(), z.begin() + zl);
  corrupt[zl / 2] ^= 0x55;
  corrupt[zl - 1] ^= 0x01;  // adler32 trailer
  EXPECT_EQ(-1, uncompress_to_buffer(corrupt.data(), zl, out.data(), (int32_t)out.size()));
  EXPECT_EQ(-1,
            uncompress_to_buffer(z.data(), zl - 5, out.data(), (int32_t)out.size()));  // truncated
  EXPECT_EQ(-1, uncompress_to_buffer(z.data(), 0, out.data(), (int32_t)out.size()));
  EXPECT_EQ(-1, uncompress_to_buffer(z.data(), zl, out.data(), -1));
  EXPECT_EQ(-1, uncompress_to_buffer(nullptr, zl, out.data(), 10));
  EXPECT_EQ(-1, compress_to_buffer(nullptr, 1, z.data(), 10));
  const unsigned char garbage[] = "not a zlib stream at all";
  EXPECT_EQ(-1, uncompress_to_buffer(garbage, sizeof(garbage), out.data(), (int32_t)out.size()));

  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(-1, uncompress_to_buffer(z.data(), zl, out.data(), 2999));  // no room
  for (size_t i = 2999; i < out.size(); i++) ASSERT_EQ(0xEE, out[i]) << i;
}

}  // namespace
