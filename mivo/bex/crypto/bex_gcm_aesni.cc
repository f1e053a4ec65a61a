// AES-128-GCM with AES-NI and PCLMULQDQ: four counter blocks and four GHASH products in flight.
#include "bex_gcm_aesni.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Computes AES-128-GCM with processor instructions. Setting a key stores the round keys and the
// first four powers of the hash key; sealing and opening load them, derive the starting counter
// block from the nonce, hash the additional data, then the ciphertext, then the lengths. Counter
// value 1 masks the tag and data starts at 2. The target attribute lets the compiler emit these
// instructions in marked functions alone, so callers must see bex_gcm_aesni_available return true
// before using the others.
#define BEX_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

namespace {

// GHASH treats the first byte in memory as the most significant, while an x86 register holds it
// lowest. Applying the swap twice restores the input, so finish_tag uses it to get back to memory
// order.
BEX_GCM_TARGET inline __m128i bswap128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Packet data can start at any address, hence the unaligned form.
BEX_GCM_TARGET inline __m128i load(const uint8_t *p) {
  return _mm_loadu_si128((const __m128i *)(const void *)p);
}
BEX_GCM_TARGET inline void store(uint8_t *p, __m128i v) {
  _mm_storeu_si128((__m128i *)(void *)p, v);
}

// Carry-less product of two byte-reversed field elements, reduced modulo the GCM polynomial
// (the bit-reflected form needs the 256-bit product shifted left by one before reducing).
BEX_GCM_TARGET inline __m128i gfmul(__m128i a, __m128i b) {
  // Schoolbook multiplication on 64-bit halves: the two cross products are added, then split
  // across the low and high 128 bits.
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // SSE has no one-bit shift across a whole register, so the top bit of each 32-bit lane is saved
  // and moved up one lane; the top bit of lo becomes the lowest bit of hi.
  __m128i c_lo = _mm_srli_epi32(lo, 31), c_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  hi = _mm_or_si128(hi, _mm_srli_si128(c_lo, 12));
  hi = _mm_or_si128(hi, _mm_slli_si128(c_hi, 4));
  lo = _mm_or_si128(lo, _mm_slli_si128(c_lo, 4));
  // Reduction for x^128 + x^7 + x^2 + x + 1. The right shifts by 1, 2 and 7 below work within
  // 32-bit lanes; these left shifts by 32 - 1 = 31, 32 - 2 = 30 and 32 - 7 = 25 recover the bits
  // that cross lanes.
  __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)),
                            _mm_slli_epi32(lo, 25));
  __m128i carry = _mm_srli_si128(t, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(t, 12));
  __m128i r = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)),
                            _mm_srli_epi32(lo, 7));
  r = _mm_xor_si128(_mm_xor_si128(r, carry), lo);
  return _mm_xor_si128(hi, r);
}

BEX_GCM_TARGET inline __m128i expand_step(__m128i k, __m128i assist) {
  // The top word of the assist result carries the rotated, substituted word with the round
  // constant, and is copied to all four lanes.
  assist = _mm_shuffle_epi32(assist, 0xff);
  // Three rounds of shift and XOR leave each word XORed with all words below it: w0, w0^w1,
  // w0^w1^w2, w0^w1^w2^w3.
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, assist);
}

// Register-typed working copy; the caller's record keeps the same values as plain bytes.
struct Keys {
  __m128i rk[11];
  __m128i h[4];  // h[i] = H^(i+1)
};

BEX_GCM_TARGET inline void load_keys(const bex_gcm_aesni_key_t *k, Keys *s) {
  for (int i = 0; i < 11; i++) s->rk[i] = load(k->rk[i]);
  for (int i = 0; i < 4; i++) s->h[i] = load(k->h[i]);
}

BEX_GCM_TARGET inline __m128i encrypt1(const Keys &s, __m128i b) {
  b = _mm_xor_si128(b, s.rk[0]);
  for (int r = 1; r < 10; r++) b = _mm_aesenc_si128(b, s.rk[r]);
  return _mm_aesenclast_si128(b, s.rk[10]);
}

// The four blocks do not depend on each other, so interleaving their rounds lets the processor
// overlap the AES instructions.
BEX_GCM_TARGET inline void encrypt4(const Keys &s, __m128i b[4]) {
  for (int i = 0; i < 4; i++) b[i] = _mm_xor_si128(b[i], s.rk[0]);
  for (int r = 1; r < 10; r++)
    for (int i = 0; i < 4; i++) b[i] = _mm_aesenc_si128(b[i], s.rk[r]);
  for (int i = 0; i < 4; i++) b[i] = _mm_aesenclast_si128(b[i], s.rk[10]);
}

// The counter block for 32-bit counter value n (big-endian in the last word).
BEX_GCM_TARGET inline __m128i counter(__m128i j0, uint32_t n) {
  // The lane is stored little-endian, so the swap makes n = 2 appear in memory as 00 00 00 02.
  return _mm_insert_epi32(j0, (int)__builtin_bswap32(n), 3);
}

// x = (x ^ c0) H^4 ^ c1 H^3 ^ c2 H^2 ^ c3 H, for four ciphertext blocks as they stand in memory.
BEX_GCM_TARGET inline __m128i ghash4(const Keys &s, __m128i x, const __m128i c[4]) {
  // Gives the same result as four single steps of XOR and multiply by H, because the earliest
  // block would be multiplied four times. The running value x therefore joins the first block
  // only.
  __m128i a = gfmul(_mm_xor_si128(x, bswap128(c[0])), s.h[3]);
  __m128i b = gfmul(bswap128(c[1]), s.h[2]);
  __m128i d = gfmul(bswap128(c[2]), s.h[1]);
  __m128i e = gfmul(bswap128(c[3]), s.h[0]);
  return _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(d, e));
}

// GHASH of a byte string padded with zeros to whole blocks.
BEX_GCM_TARGET __m128i ghash_bytes(const Keys &s, __m128i x, const uint8_t *p, size_t n) {
  size_t i = 0;
  // For 100 bytes this takes one group of 64, two single blocks, and a last block of 4 bytes plus
  // 12 zeros. Because of that padding, data may be split over several calls only at multiples of
  // 16.
  for (; i + 64 <= n; i += 64) {
    __m128i c[4] = {load(p + i), load(p + i + 16), load(p + i + 32), load(p + i + 48)};
    x = ghash4(s, x, c);
  }
  for (; i + 16 <= n; i += 16) x = gfmul(_mm_xor_si128(x, bswap128(load(p + i))), s.h[0]);
  if (i < n) {
    uint8_t last[16] = {0};
    memcpy(last, p + i, n - i);
    x = gfmul(_mm_xor_si128(x, bswap128(load(last))), s.h[0]);
  }
  return x;
}

BEX_GCM_TARGET __m128i finish_tag(const Keys &s, __m128i x, __m128i j0, size_t ad_len, size_t len) {
  // The closing block holds both lengths in bits, additional data in the high half: 14 and 100
  // bytes give 112 and 800. It is built in swapped order already, so it needs no bswap128.
  __m128i lengths =
      _mm_set_epi64x((long long)((uint64_t)ad_len * 8), (long long)((uint64_t)len * 8));
  x = gfmul(_mm_xor_si128(x, lengths), s.h[0]);
  return _mm_xor_si128(bswap128(x), encrypt1(s, counter(j0, 1)));
}

BEX_GCM_TARGET __m128i make_j0(const uint8_t nonce[12]) {
  uint8_t b[16] = {0};
  memcpy(b, nonce, 12);
  return load(b);
}

// Counter mode from counter value n; never reads a block it has already written.
BEX_GCM_TARGET void ctr(const Keys &s, __m128i j0, uint32_t n, const uint8_t *in, size_t len,
                        uint8_t *out) {
  size_t i = 0;
  for (; i + 64 <= len; i += 64, n += 4) {
    __m128i b[4] = {counter(j0, n), counter(j0, n + 1), counter(j0, n + 2), counter(j0, n + 3)};
    encrypt4(s, b);
    // All four input blocks are read before one is written, which allows out to equal in.
    for (int j = 0; j < 4; j++) b[j] = _mm_xor_si128(b[j], load(in + i + 16 * j));
    for (int j = 0; j < 4; j++) store(out + i + 16 * j, b[j]);
  }
  for (; i + 16 <= len; i += 16, n++)
    store(out + i, _mm_xor_si128(encrypt1(s, counter(j0, n)), load(in + i)));
  // The tail goes byte by byte, so nothing past len is read or written.
  if (i < len) {
    uint8_t ks[16];
    store(ks, encrypt1(s, counter(j0, n)));
    for (size_t j = 0; i + j < len; j++) out[i + j] = (uint8_t)(in[i + j] ^ ks[j]);
  }
}

// Counter mode and GHASH of the output in one pass, for sealing.
BEX_GCM_TARGET __m128i ctr_ghash(const Keys &s, __m128i j0, __m128i x, const uint8_t *in,
                                 size_t len, uint8_t *out) {
  uint32_t n = 2;
  size_t i = 0;
  for (; i + 64 <= len; i += 64, n += 4) {
    __m128i b[4] = {counter(j0, n), counter(j0, n + 1), counter(j0, n + 2), counter(j0, n + 3)};
    encrypt4(s, b);
    for (int j = 0; j < 4; j++) b[j] = _mm_xor_si128(b[j], load(in + i + 16 * j));
    for (int j = 0; j < 4; j++) store(out + i + 16 * j, b[j]);
    // b now holds ciphertext, which is what GHASH covers, so it is hashed without reading the
    // output back.
    x = ghash4(s, x, b);
  }
  // At most 63 bytes remain, and i is a multiple of 64, so zero padding can occur only at the end
  // of the message.
  size_t rest = len - i;
  if (rest) {
    ctr(s, j0, n, in + i, rest, out + i);
    x = ghash_bytes(s, x, out + i, rest);
  }
  return x;
}

}  // namespace

bool bex_gcm_aesni_available(void) {
  __builtin_cpu_init();  // may run before the constructors that would do it
  // These names mirror the list in BEX_GCM_TARGET. A feature added there has to be tested here
  // too, or a processor without it would hit an illegal instruction.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

// A macro and not a loop, because the instruction takes its round constant as a compile-time
// immediate.
#define BEX_GCM_EXPAND(i, rcon) \
  rk[i] = expand_step(rk[(i)-1], _mm_aeskeygenassist_si128(rk[(i)-1], rcon))

BEX_GCM_TARGET void bex_gcm_aesni_set_key(bex_gcm_aesni_key_t *k, const uint8_t key[16]) {
  __m128i rk[11];
  rk[0] = load(key);
  BEX_GCM_EXPAND(1, 0x01);
  BEX_GCM_EXPAND(2, 0x02);
  BEX_GCM_EXPAND(3, 0x04);
  BEX_GCM_EXPAND(4, 0x08);
  BEX_GCM_EXPAND(5, 0x10);
  BEX_GCM_EXPAND(6, 0x20);
  BEX_GCM_EXPAND(7, 0x40);
  BEX_GCM_EXPAND(8, 0x80);
  // The constants double in the AES field: 0x80 doubled is 0x100, which reduces by 0x11b to 0x1b,
  // and the next is 0x36.
  BEX_GCM_EXPAND(9, 0x1b);
  BEX_GCM_EXPAND(10, 0x36);
  Keys s;
  for (int i = 0; i < 11; i++) s.rk[i] = rk[i];
  // The hash key H is the encryption of an all-zero block. Only the round keys in s are filled at
  // this point, and encrypt1 needs no more.
  __m128i h = bswap128(encrypt1(s, _mm_setzero_si128()));
  __m128i p = h;
  // Stores H, H^2, H^3 and H^4 in h[0] to h[3], the order ghash4 indexes them in.
  for (int i = 0; i < 4; i++) {
    store(k->h[i], p);
    p = gfmul(p, h);
  }
  for (int i = 0; i < 11; i++) store(k->rk[i], rk[i]);
}

BEX_GCM_TARGET void bex_gcm_aesni_seal(const bex_gcm_aesni_key_t *k, const uint8_t nonce[12],
                                       const uint8_t *ad, size_t ad_len, const uint8_t *in,
                                       size_t len, uint8_t *out, uint8_t *tag, size_t tag_len) {
  Keys s;
  load_keys(k, &s);
  __m128i j0 = make_j0(nonce);
  __m128i x = ghash_bytes(s, _mm_setzero_si128(), ad, ad_len);
  x = ctr_ghash(s, j0, x, in, len, out);
  uint8_t full[16];
  store(full, finish_tag(s, x, j0, ad_len, len));
  // A shorter tag is the leading part of the full 16 bytes, so tag_len must not exceed 16.
  memcpy(tag, full, tag_len);
}

BEX_GCM_TARGET bool bex_gcm_aesni_open(const bex_gcm_aesni_key_t *k, const uint8_t nonce[12],
                                       const uint8_t *ad, size_t ad_len, const uint8_t *in,
                                       size_t len, uint8_t *out, const uint8_t *tag,
                                       size_t tag_len) {
  Keys s;
  load_keys(k, &s);
  __m128i j0 = make_j0(nonce);
  __m128i x = ghash_bytes(s, _mm_setzero_si128(), ad, ad_len);
  // The ciphertext is hashed before anything is decrypted: in place, ctr would overwrite it, and
  // on a bad tag out stays untouched.
  x = ghash_bytes(s, x, in, len);
  uint8_t full[16];
  store(full, finish_tag(s, x, j0, ad_len, len));
  uint8_t diff = 0;
  // Differences are collected over the whole tag without an early exit, so the loop's length does
  // not reveal where the first mismatch lies.
  for (size_t i = 0; i < tag_len; i++) diff |= (uint8_t)(full[i] ^ tag[i]);
  if (diff) return false;
  ctr(s, j0, 2, in, len, out);
  return true;
}

#else  // no x86: the mbedtls path serves

// Returning false keeps use_fast_ off, so bex_aead_gcm.cc does not call the empty versions below.
bool bex_gcm_aesni_available(void) { return false; }
void bex_gcm_aesni_set_key(bex_gcm_aesni_key_t *, const uint8_t *) {}
void bex_gcm_aesni_seal(const bex_gcm_aesni_key_t *, const uint8_t *, const uint8_t *, size_t,
                        const uint8_t *, size_t, uint8_t *, uint8_t *, size_t) {}
bool bex_gcm_aesni_open(const bex_gcm_aesni_key_t *, const uint8_t *, const uint8_t *, size_t,
                        const uint8_t *, size_t, uint8_t *, const uint8_t *, size_t) {
  return false;
}

#endif
