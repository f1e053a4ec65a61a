// MD5 (RFC 1321) for the demo toolbox.
#include "md5.h"

#include <string.h>

namespace {

// n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; kShift holds 4 to
// 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's. G does the same with z
// as the selector.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Shift amounts per round, and the sine table T[i] = floor(2^32 * |sin(i + 1)|).
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
// Indexed by the step number itself, while the message word used in a step follows a different
// order in each round.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One set bit followed by zeros. 64 bytes are enough because MD5Final never asks for more padding
// than that.
constexpr uint8_t kPadding[64] = {0x80};

}  // namespace

extern "C" {

// Writes the low byte first on any host: 0x67452301 becomes 01 23 45 67.
void MD5Encode(uint8_t *out, const uint32_t *in, uint32_t len) {
  for (uint32_t i = 0, j = 0; j + 4 <= len; i++, j += 4) {
    out[j] = static_cast<uint8_t>(in[i]);
    out[j + 1] = static_cast<uint8_t>(in[i] >> 8);
    out[j + 2] = static_cast<uint8_t>(in[i] >> 16);
    out[j + 3] = static_cast<uint8_t>(in[i] >> 24);
  }
}

// Building words from single bytes makes the result independent of host byte order and lets in
// have any alignment, which MD5Update relies on when it passes blocks straight from the caller's
// input.
void MD5Decode(uint32_t *out, const uint8_t *in, uint32_t len) {
  for (uint32_t i = 0, j = 0; j + 4 <= len; i++, j += 4)
    out[i] = (uint32_t)in[j] | (uint32_t)in[j + 1] << 8 | (uint32_t)in[j + 2] << 16 |
             (uint32_t)in[j + 3] << 24;
}

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  MD5Decode(x, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = F(b, c, d);
        k = i;
        break;
      case 1:
        f = G(b, c, d);
        // Step 16 reads word 81 % 16 = 1 and step 17 word 86 % 16 = 6, so each round still visits
        // all 16 words once.
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = H(b, c, d);
        k = (3 * i + 5) % 16;
        break;
      default:
        f = I(b, c, d);
        k = (7 * i) % 16;
        break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    // Needs the old a and b: b is overwritten only here, and a only afterwards, from the d saved
    // in t.
    b = b + rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
    a = t;
  }
  // The block's result is added to the previous state, modulo 2^32, which chains the blocks
  // together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Init(MD5_CTX *ctx) {
  // A zero count marks the buffer as empty, so its bytes need no clearing.
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX *ctx, const uint8_t *input, uint32_t len) {
  // The count is in bits; divided by 8 and taken modulo 64 it tells how many bytes are waiting in
  // the buffer.
  uint32_t index = (ctx->count[0] >> 3) & 0x3F;
  // The shift drops the top three bits of len, which are added to the high word below as len >>
  // 29. A sum smaller than the old count means a carry.
  uint32_t lo = ctx->count[0] + (len << 3);
  if (lo < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = lo;
  ctx->count[1] += len >> 29;
  uint32_t part = 64 - index;
  uint32_t i = 0;
  // With 60 bytes waiting and len 100, 4 bytes complete the buffer, one block is hashed directly
  // from input, and the last 32 are stored for later.
  if (len >= part) {
    memcpy(&ctx->buffer[index], input, part);
    MD5Transform(ctx->state, ctx->buffer);
    for (i = part; i + 63 < len; i += 64) MD5Transform(ctx->state, &input[i]);
    index = 0;
  }
  if (len > i) memcpy(&ctx->buffer[index], &input[i], len - i);
}

void MD5Final(MD5_CTX *ctx, uint8_t digest[16]) {
  uint8_t bits[8];
  // The length must be saved before padding, because MD5Update counts the padding too.
  MD5Encode(bits, ctx->count, 8);
  uint32_t index = (ctx->count[0] >> 3) & 0x3f;
  // Padding ends at byte 56 of a block, leaving 8 for the length. At least one byte is always
  // added: index 55 gets 1, index 56 gets 64.
  uint32_t pad_len = index < 56 ? 56 - index : 120 - index;
  MD5Update(ctx, kPadding, pad_len);
  MD5Update(ctx, bits, 8);
  MD5Encode(digest, ctx->state, 16);
  // The context is wiped, so it needs MD5Init before it can hash again.
  memset(ctx, 0, sizeof(*ctx));
}

}  // extern "C"
