// SM4: the block cipher's key schedule and block encryption and decryption.
#include "sm4.h"

#include <string.h>

#include <array>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Runs the SM4 block cipher in ECB mode over byte buffers, with optional PKCS #7 padding. A
// context starts zeroed and is refused by sm4_encrypt and sm4_decrypt until sm4_init_context has
// expanded its key into 32 round keys. Both then pass each block through crypt_block, which loads
// four little-endian words, runs the 32 rounds of crypt_words and stores the result. Decryption is
// the same path with the round keys taken in reverse.
constexpr std::array<uint8_t, 256> k_sbox = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// XORed into the four key words before the expansion starts.
constexpr std::array<uint32_t, 4> k_fk = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK[i] byte j = (4i + j) * 7 mod 256.
constexpr std::array<uint32_t, 32> make_ck() {
  std::array<uint32_t, 32> ck{};
  for (unsigned i = 0; i < 32; i++) {
    uint32_t w = 0;
    // For i = 0 the bytes are 0, 7, 14 and 21, giving 0x00070e15. For i = 31 they start at 124 * 7
    // = 868, which is 0x64 mod 256; the assert below checks both ends.
    for (unsigned j = 0; j < 4; j++) w = (w << 8) | (((4 * i + j) * 7) & 0xff);
    ck[i] = w;
  }
  return ck;
}
constexpr std::array<uint32_t, 32> k_ck = make_ck();
static_assert(k_ck[0] == 0x00070e15 && k_ck[31] == 0x646b7279);

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Substitutes the four bytes through the S-box, each staying in its own position.
inline uint32_t tau(uint32_t a) {
  return (uint32_t)k_sbox[a >> 24] << 24 | (uint32_t)k_sbox[(a >> 16) & 0xff] << 16 |
         (uint32_t)k_sbox[(a >> 8) & 0xff] << 8 | k_sbox[a & 0xff];
}

// The round function's mixing; the key schedule uses t_key, whose rotations differ, so the two are
// not interchangeable.
inline uint32_t t_round(uint32_t x) {
  uint32_t b = tau(x);
  return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}

inline uint32_t t_key(uint32_t x) {
  uint32_t b = tau(x);
  return b ^ rotl(b, 13) ^ rotl(b, 23);
}

inline uint32_t load_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void store_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Each round replaces the oldest of four words and shifts the rest down. The result is written in
// reverse word order, which is what lets the same loop undo itself when the round keys run from 31
// to 0. Input is read into locals first, so in and out may be the same array.
void crypt_words(const uint32_t rk[32], bool decrypt, const uint32_t in[4], uint32_t out[4]) {
  uint32_t x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3];
  for (int i = 0; i < 32; i++) {
    uint32_t k = rk[decrypt ? 31 - i : i];
    uint32_t x4 = x0 ^ t_round(x1 ^ x2 ^ x3 ^ k);
    x0 = x1;
    x1 = x2;
    x2 = x3;
    x3 = x4;
  }
  out[0] = x3;
  out[1] = x2;
  out[2] = x1;
  out[3] = x0;
}

void crypt_block(const uint32_t rk[32], bool decrypt, const uint8_t *in, uint8_t *out) {
  uint32_t w[4], o[4];
  for (int i = 0; i < 4; i++) w[i] = load_le32(in + 4 * i);
  crypt_words(rk, decrypt, w, o);
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, o[i]);
}

// A context initialised for CBC is keyed but still fails here, so encrypt and decrypt return -1
// for it.
bool usable(const sm4_context_t *c) { return c && c->inited && c->mode == SM4_CIPHER_MODE_ECB; }

}  // namespace

// With 256 entries, no repeat means each byte value occurs exactly once. A mistyped entry that
// duplicates another breaks the build; two swapped entries would still pass.
constexpr bool sbox_is_permutation(const std::array<uint8_t, 256> &s) {
  bool seen[256] = {};
  for (uint8_t v : s) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}
static_assert(sbox_is_permutation(k_sbox));

sm4_context_t *sm4_context_create(void) {
  auto *c = (sm4_context_t *)kosu_calloc(1, sizeof(sm4_context_t));
  if (!c) return nullptr;
  c->type = CRYPTO_TYPE_SM4;
  return c;
}

void sm4_context_destroy(sm4_context_t *self) {
  if (!self) return;
  // The round keys are the key in another form.
  volatile uint8_t *p = (volatile uint8_t *)self;
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead just
  // before the free.
  for (size_t i = 0; i < sizeof(*self); i++) p[i] = 0;
  kosu_free(self);
}

int sm4_init_context(sm4_context_t *context, const uint8_t *key, int key_length,
                     SM4_CIPHER_MODE mode, bool padding) {
  if (!context || !key) return -1;
  // Cleared first so that a short key is zero-filled and keying again leaves no bytes of an
  // earlier, longer key: 10 key bytes are followed by 6 zeros.
  memset(context->key, 0, sizeof(context->key));
  if (key_length > 0)
    memcpy(context->key, key, key_length < SM4_KEY_SIZE ? key_length : SM4_KEY_SIZE);
  uint32_t k[36];
  for (int i = 0; i < 4; i++) k[i] = load_le32(context->key + 4 * i) ^ k_fk[i];
  for (int i = 0; i < 32; i++) {
    // Each new word depends on the four before it, so the expansion must run in order; k[4] to
    // k[35] become RK[0] to RK[31].
    k[i + 4] = k[i] ^ t_key(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ k_ck[i]);
    context->RK[i] = k[i + 4];
  }
  context->mode = mode;
  context->padding = padding;
  context->inited = true;
  return 0;
}

int sm4_padding_len(int length, bool isEncryption) {
  if (length <= 0) return -1;
  // Encrypting 20 bytes adds 16 - 4 = 12, and 32 bytes adds a full 16. Before decryption the real
  // padding is unknown, so the upper bound is returned.
  return isEncryption ? SM4_BLOCK_SIZE - length % SM4_BLOCK_SIZE : SM4_BLOCK_SIZE;
}

// Checks nothing: the context must already be keyed, and both arrays must hold four words.
void sm4_one_enc(const sm4_context_t *contxt, uint32_t *input, uint32_t *output) {
  crypt_words(contxt->RK, false, input, output);
}

int sm4_encrypt(const sm4_context_t *context, const uint8_t *plain_text, int plain_length,
                uint8_t *cipher_text, int cipher_length) {
  if (!usable(context) || !plain_text || !cipher_text || plain_length <= 0 || cipher_length <= 0 ||
      cipher_length < plain_length)
    return -1;
  int full = plain_length / SM4_BLOCK_SIZE;
  int rest = plain_length % SM4_BLOCK_SIZE;
  int out_len;
  if (context->padding) {
    // 20 bytes become 32, and 32 become 48. The size check below runs before the first block is
    // written, so a short buffer is left untouched.
    out_len = plain_length + (SM4_BLOCK_SIZE - rest);
  } else {
    if (rest != 0) return -1;  // no partial block without padding
    out_len = plain_length;
  }
  if (cipher_length < out_len) return -1;
  for (int i = 0; i < full; i++)
    crypt_block(context->RK, false, plain_text + i * SM4_BLOCK_SIZE,
                cipher_text + i * SM4_BLOCK_SIZE);
  if (context->padding) {
    uint8_t last[SM4_BLOCK_SIZE];
    uint8_t pad = (uint8_t)(SM4_BLOCK_SIZE - rest);
    memcpy(last, plain_text + full * SM4_BLOCK_SIZE, rest);
    // Value and count are the same number: with rest 4, twelve bytes of 12 follow the data; with
    // rest 0 the block is sixteen bytes of 16.
    memset(last + rest, pad, pad);
    crypt_block(context->RK, false, last, cipher_text + full * SM4_BLOCK_SIZE);
  }
  return out_len;
}

int sm4_decrypt(const sm4_context_t *context, const uint8_t *cipher_text, int cipher_length,
                uint8_t *plain_text, int plain_length) {
  if (!usable(context) || !cipher_text || !plain_text || cipher_length < SM4_BLOCK_SIZE ||
      cipher_length % SM4_BLOCK_SIZE != 0 || plain_length < 0)
    return -1;
  int blocks = cipher_length / SM4_BLOCK_SIZE;
  if (!context->padding) {
    if (plain_length < cipher_length) return -1;
    for (int i = 0; i < blocks; i++)
      crypt_block(context->RK, true, cipher_text + i * SM4_BLOCK_SIZE,
                  plain_text + i * SM4_BLOCK_SIZE);
    return cipher_length;
  }
  // A first bound, since padding removes at most one block; the exact length is checked once the
  // padding is known.
  if (plain_length < cipher_length - SM4_BLOCK_SIZE) return -1;
  // The last block goes through a local copy, so only real plaintext reaches the caller.
  uint8_t last[SM4_BLOCK_SIZE];
  crypt_block(context->RK, true, cipher_text + (blocks - 1) * SM4_BLOCK_SIZE, last);
  uint8_t pad = last[SM4_BLOCK_SIZE - 1];
  bool bad = pad == 0 || pad > SM4_BLOCK_SIZE;
  // A pad outside 1 to 16 would give a wrong start index, so the loop then looks at the last byte
  // alone and bad stays set. A pad of 12 checks bytes 4 to 15.
  for (int i = SM4_BLOCK_SIZE - (bad ? 1 : pad); i < SM4_BLOCK_SIZE; i++) bad |= last[i] != pad;
  if (bad) return -1;
  int out_len = cipher_length - pad;
  if (plain_length < out_len) return -1;
  // The earlier blocks are written after the padding has passed, so a failed call leaves
  // plain_text unchanged. With 32 input bytes and a pad of 12, one block is written here and 4
  // bytes by the copy below.
  for (int i = 0; i < blocks - 1; i++)
    crypt_block(context->RK, true, cipher_text + i * SM4_BLOCK_SIZE,
                plain_text + i * SM4_BLOCK_SIZE);
  memcpy(plain_text + (blocks - 1) * SM4_BLOCK_SIZE, last, SM4_BLOCK_SIZE - pad);
  return out_len;
}

void sm4_key_from_password(const uint8_t *password, size_t length, uint8_t key[SM4_KEY_SIZE]) {
  uint64_t h = 0;
  // Bytes count as signed, so 0xe9 adds -23, and the sum wraps modulo 2^64. "AB" gives 65 * 31 +
  // 66 = 2081 = 0x0821, and the key starts 2, 1, 0, 8. Changing the signedness would change the
  // key for passwords with bytes above 0x7f.
  for (size_t i = 0; i < length; i++) h = h * 31 + (uint64_t)(int64_t)(int8_t)password[i];
  for (int i = 0; i < 8; i++) {
    uint8_t b = (uint8_t)(h >> (8 * i));
    key[2 * i] = b >> 4;
    key[2 * i + 1] = b & 0x0f;
  }
}
