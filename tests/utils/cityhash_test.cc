// Known answers from the published CityHash 1.1 test table: input i is
// data[i*i .. i*i+i) of the table's pseudo-random buffer, the last row the whole buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "CityHash/CityHash.h"

namespace {

// It multiplies both halves of the generator state in table_data and is also the second seed, so
// another value would change the input bytes as well as the seeded hashes.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t kSeed0 = 1234567;
constexpr uint64_t kSeed1 = k0;
constexpr size_t kDataSize = 1 << 20;

// The lambda runs once, on the first call; later calls return a reference to the same vector, so
// every test hashes identical bytes without filling the megabyte again.
const std::vector<char> &table_data() {
  static const std::vector<char> data = [] {
    std::vector<char> d(kDataSize);
    uint64_t a = 9, b = 777;
    for (size_t i = 0; i < kDataSize; i++) {
      // The order matters: b adds the a that was just updated. In the first pass a becomes 9 + 777
      // = 786 and b becomes 777 + 786 = 1563 before the mixing, which wraps modulo 2^64.
      a += b;
      b += a;
      a = (a ^ (a >> 41)) * k0;
      b = (b ^ (b >> 41)) * k0 + i;
      uint8_t u = (uint8_t)(b >> 37);
      // Copying the byte keeps its bit pattern whether or not char is signed.
      memcpy(&d[i], &u, 1);
    }
    return d;
  }();
  return data;
}

// The row number gives both the offset and the length of the input. The three 64-bit values are
// for no seed, kSeed0 alone, and kSeed0 with kSeed1.
struct Row64 {
  int row;  // -1: the whole buffer
  uint64_t h64, h64_seed, h64_seeds;
  uint32_t h32;
};

constexpr Row64 kRows64[] = {
    {0, 0x9ae16a3b2f90404fULL, 0x75106db890237a4aULL, 0x3feac5f636039766ULL, 0xdc56d17a},
    {1, 0x541150e87f415e96ULL, 0x1aef0d24b3148a1aULL, 0xbacc300e1e82345aULL, 0x99929334},
    {2, 0x0f3786a4b25827c1ULL, 0x34ee1a2bf767bd1cULL, 0x2f15ca2ebfb631f2ULL, 0x4252edb7},
    {3, 0xef923a7a1af78eabULL, 0x79163b1e1e9a9b18ULL, 0xdf3b2aca6e1e4a30ULL, 0xebc34f3c},
    {4, 0x11df592596f41d88ULL, 0x843ec0bce9042f9cULL, 0xcce2ea1e08b1eb30ULL, 0x26f2b463},
    {5, 0x831f448bdc5600b3ULL, 0x62a24be3120a6919ULL, 0x1b44098a41e010daULL, 0xb042c047},
    {10, 0x236827beae282a46ULL, 0xe43970221139c946ULL, 0x4f3ac6faa837a3aaULL, 0x70eb1a1f},
    {20, 0x4182832b52d63735ULL, 0x337097e123eea414ULL, 0xb5a72ca0456df910ULL, 0x7a48b105},
    {40, 0x4ec0b54cf1566affULL, 0x30d2c7269b206bf4ULL, 0x77c22e82295e1061ULL, 0x72c39bea},
    {64, 0xe88419922b87176fULL, 0xbcf32f41a7ddbf6fULL, 0xd6ebefd8085c1a0fULL, 0x9c9cfe88},
    {100, 0x6369163565814de6ULL, 0x8feb86fb38d08c2fULL, 0x4976933485cc9a20ULL, 0x9d90eaf5},
    {128, 0xb2e23e8116c2ba9fULL, 0x7e4d9c0060101151ULL, 0x3310da5e5028f367ULL, 0x878e55b9},
    {200, 0x07fc98006e25cac9ULL, 0x77fee0484cda86a7ULL, 0x376ec3d447060456ULL, 0xa8bb6d80},
    {298, 0x74c0b8a6821faafeULL, 0xabac39d7491370e7ULL, 0xfaf0b2a48a4e6aedULL, 0xf6a9fbf8},
    {-1, 0x5fb5e48ac7b7fa4fULL, 0x0, 0x0, 0x5398210c},
};

// Rows here must not be negative, because the 128-bit test squares them without a whole-buffer
// case.
struct Row128 {
  int row;
  uint128_s plain, seeded;
};

constexpr Row128 kRows128[] = {
    {0,
     {0x3df09dfc64c09a2bULL, 0x3cb540c392e51e29ULL},
     {0x06b56343feac0663ULL, 0x5b7bc50fd8e8ad92ULL}},
    {1,
     {0xc3cdc41e1df33513ULL, 0x2c138ff2596d42f6ULL},
     {0xf58e9082aed3055fULL, 0x162e192b2957163dULL}},
    {2,
     {0x3149ba1dac77270dULL, 0x070e2e076e30703cULL},
     {0x059bcc9659bc5296ULL, 0x9ecbc8132ae2f1d7ULL}},
    {3,
     {0x2193fb7620cbf23bULL, 0x8b6a8ff06cda8302ULL},
     {0x1a44469afd3e091fULL, 0x08b0449376612506ULL}},
};

TEST(CityHash, TableRows64And32) {
  const std::vector<char> &d = table_data();
  for (const Row64 &r : kRows64) {
    // The cast comes first so that the product is computed in size_t. Row 20 reads 20 bytes from
    // offset 400; row 298 ends at 88804 + 298 = 89102, well inside the buffer.
    size_t off = r.row < 0 ? 0 : (size_t)r.row * r.row;
    size_t len = r.row < 0 ? kDataSize : (size_t)r.row;
    SCOPED_TRACE(r.row);
    EXPECT_EQ(r.h64, CityHash64(&d[off], len));
    EXPECT_EQ(r.h32, CityHash32(&d[off], len));
    // The whole-buffer row has only unseeded answers, so its two seeded fields are zero and must
    // not be compared.
    if (r.row >= 0) {
      EXPECT_EQ(r.h64_seed, CityHash64WithSeed(&d[off], len, kSeed0));
      EXPECT_EQ(r.h64_seeds, CityHash64WithSeeds(&d[off], len, kSeed0, kSeed1));
    }
  }
}

TEST(CityHash, TableRows128) {
  const std::vector<char> &d = table_data();
  const uint128_s seed = {kSeed0, kSeed1};
  for (const Row128 &r : kRows128) {
    size_t off = (size_t)r.row * r.row, len = (size_t)r.row;
    SCOPED_TRACE(r.row);
    uint128_s u = CityHash128(&d[off], len);
    uint128_s v = CityHash128WithSeed(&d[off], len, &seed);
    // Comparing the halves one by one shows which of them differs.
    EXPECT_EQ(r.plain.l, u.l);
    EXPECT_EQ(r.plain.h, u.h);
    EXPECT_EQ(r.seeded.l, v.l);
    EXPECT_EQ(r.seeded.h, v.h);
  }
}

// Words are read byte-wise, so an unaligned start hashes the same bytes the same way.
TEST(CityHash, AlignmentDoesNotMatter) {
  const std::vector<char> &d = table_data();
  std::vector<char> shifted(300);
  for (size_t len : {7u, 16u, 33u, 65u, 129u, 200u}) {
    // Starting at index 1 puts the copy at an odd address. The longest case needs 1 + 200 bytes,
    // which the 300-byte vector holds.
    memcpy(&shifted[1], &d[len * len], len);
    EXPECT_EQ(CityHash64(&d[len * len], len), CityHash64(&shifted[1], len)) << len;
    EXPECT_EQ(CityHash32(&d[len * len], len), CityHash32(&shifted[1], len)) << len;
  }
}

}  // namespace
