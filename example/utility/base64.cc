// Base64 encoding and decoding for the demo toolbox.
#include "base64.h"

#include <stdlib.h>

namespace {

// A character's position is its 6-bit value, so value_of must stay the exact inverse: 'a' sits at
// 26 and '0' at 52.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of c, or -1 outside the alphabet.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" char *util_base64_encode(const uint8_t *data, uint32_t len, uint32_t *out_len) {
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Widening first keeps the sum and product from wrapping.
  uint64_t n = (static_cast<uint64_t>(len) + 2) / 3 * 4;
  // The limit leaves room for the NUL. It also bounds len to about three quarters of the 32-bit
  // range, so i + 3 in the loop below cannot wrap.
  if (n > UINT32_MAX - 1 || (len > 0 && !data)) return nullptr;
  char *out = static_cast<char *>(malloc(n + 1));
  if (!out) return nullptr;
  uint32_t o = 0;
  uint32_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // "Man" (77, 97, 110) splits into the values 19, 22, 5 and 46, giving "TWFu".
    uint32_t w = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
    out[o++] = kAlphabet[(w >> 18) & 63];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = kAlphabet[(w >> 6) & 63];
    out[o++] = kAlphabet[w & 63];
  }
  // One byte left over fills two characters, with four zero bits at the end: "M" becomes "TQ==".
  if (len - i == 1) {
    uint32_t w = (uint32_t)data[i] << 16;
    out[o++] = kAlphabet[(w >> 18) & 63];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (len - i == 2) {
    uint32_t w = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8;
    out[o++] = kAlphabet[(w >> 18) & 63];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = kAlphabet[(w >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  if (out_len) *out_len = o;
  return out;
}

extern "C" uint8_t *util_base64_decode(const char *text, uint32_t len, int32_t *out_len) {
  if (len % 4 != 0 || (len > 0 && !text)) {
    if (out_len) *out_len = 0;
    return nullptr;
  }
  uint64_t cap = static_cast<uint64_t>(len) / 4 * 3;
  // Asking for at least one byte lets empty text return a real pointer, which callers can tell
  // from failure.
  uint8_t *out = static_cast<uint8_t *>(malloc(cap > 0 ? cap : 1));
  if (!out) return nullptr;
  uint32_t o = 0;
  uint32_t acc = 0;
  int have = 0;  // characters in acc
  for (uint32_t i = 0; i < len && text[i] != '='; i++) {
    int v = value_of(text[i]);
    if (v < 0) {
      free(out);
      return nullptr;
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out[o++] = static_cast<uint8_t>(acc >> 16);
      out[o++] = static_cast<uint8_t>(acc >> 8);
      out[o++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // A group cut short by "=": two characters give one byte, three give two.
  if (have == 2) {
    // Two characters carry 12 bits, the low four being filler: "TQ" gives 19 * 64 + 16 = 1232, and
    // 1232 >> 4 is 77, "M".
    out[o++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3) {
    out[o++] = static_cast<uint8_t>(acc >> 10);
    out[o++] = static_cast<uint8_t>(acc >> 2);
  }
  if (out_len) *out_len = static_cast<int32_t>(o);
  return out;
}
