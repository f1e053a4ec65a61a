// Known-answer and contract tests of the cipher contexts and the digests behind them.
#include <gtest/gtest.h>
#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "mbedtls_context.h"
#include "rtc_crypt_aes.h"
#include "sm4.h"

namespace {

using bytes = std::vector<uint8_t>;

// Works on a copy, swapping byte 0 with 3 and 1 with 2 in each group of four, so 01 23 45 67
// becomes 67 45 23 01. A tail shorter than four bytes stays as it is, and a second pass restores
// the input.
bytes reverse_words(const bytes &in) {
  bytes out(in);
  // The bound adds to i instead of subtracting from size(), which is unsigned and would wrap for
  // an input under four bytes.
  for (size_t i = 0; i + 4 <= out.size(); i += 4)
    std::swap(out[i], out[i + 3]), std::swap(out[i + 1], out[i + 2]);
  return out;
}

// ---- SM4 ----

// The standard's example: key = plaintext = 0123456789abcdeffedcba9876543210.
const char *k_sm4_std = "0123456789abcdeffedcba9876543210";
// Expected results in the standard's byte order: this one after a single encryption, the next
// after a million chained ones. Both go through reverse_words before they are compared.
const char *k_sm4_ct = "681edf34d206965e86b3e94f536e4246";
const char *k_sm4_ct_1m = "595298c7c6fd271f0402f804c33d3f66";

TEST(Sm4, StandardExampleWithLittleEndianWords) {
  // The channel's SM4 reads words little-endian, so the standard's bytes are reversed per word.
  bytes key = reverse_words(hex(k_sm4_std)), pt = reverse_words(hex(k_sm4_std));
  sm4_context_t *c = sm4_context_create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, CRYPTO_TYPE_SM4);
  // Padding is off, so 16 bytes in give exactly 16 out. With it on, a full block of padding would
  // be added and a 16-byte output would be too small.
  ASSERT_EQ(sm4_init_context(c, key.data(), 16, SM4_CIPHER_MODE_ECB, false), 0);
  uint8_t out[16];
  ASSERT_EQ(sm4_encrypt(c, pt.data(), 16, out, 16), 16);
  EXPECT_EQ(bytes(out, out + 16), reverse_words(hex(k_sm4_ct)));

  // The single-block call takes 32-bit words. Filling them with memcpy keeps the bytes in memory
  // order, so the result can be compared byte for byte with what sm4_encrypt gave under the same
  // context.
  uint32_t in_w[4], out_w[4];
  memcpy(in_w, pt.data(), 16);
  sm4_one_enc(c, in_w, out_w);
  EXPECT_EQ(0, memcmp(out_w, out, 16));

  uint8_t back[16];
  // One init serves both directions: the context that encrypted also decrypts, with no second key
  // setup.
  ASSERT_EQ(sm4_decrypt(c, out, 16, back, 16), 16);
  EXPECT_EQ(bytes(back, back + 16), pt);
  sm4_context_destroy(c);
}

TEST(Sm4, StandardMillionIterations) {
  bytes key = reverse_words(hex(k_sm4_std));
  sm4_context_t *c = sm4_context_create();
  ASSERT_EQ(sm4_init_context(c, key.data(), 16, SM4_CIPHER_MODE_ECB, false), 0);
  uint32_t w[4];
  // In the standard's example the plaintext equals the key, so the key bytes, already reversed per
  // word, also seed the block.
  memcpy(w, key.data(), 16);
  // Input and output are the same array, so each ciphertext becomes the next plaintext. This also
  // requires sm4_one_enc to give the right result when it works in place.
  for (int i = 0; i < 1000000; i++) sm4_one_enc(c, w, w);
  bytes got((uint8_t *)w, (uint8_t *)w + 16);
  EXPECT_EQ(got, reverse_words(hex(k_sm4_ct_1m)));
  sm4_context_destroy(c);
}

// With padding on, the result is 16 - len % 16, so 17 gives 15 and a full block of 16 gives
// another 16. The flag matters: the same 17 gives 16 when it is false. Zero and negative lengths
// give -1.
TEST(Sm4, PaddingLengths) {
  EXPECT_EQ(sm4_padding_len(0, true), -1);
  EXPECT_EQ(sm4_padding_len(-3, false), -1);
  EXPECT_EQ(sm4_padding_len(1, true), 15);
  EXPECT_EQ(sm4_padding_len(16, true), 16);
  EXPECT_EQ(sm4_padding_len(17, true), 15);
  EXPECT_EQ(sm4_padding_len(17, false), 16);
}

// One row holds the plaintext length, the padded ciphertext length and the value expected in each
// padding byte. The rows keep out = len + pad, as in 17 + 15 = 32.
struct sm4_pad_case {
  int len, out;
  uint8_t pad;
};

// Two contexts share a key and differ in the padding flag. The first adds and strips the padding,
// while the second leaves it in the output, where its bytes can be inspected.
TEST(Sm4, PkcsPaddingRoundTrip) {
  const sm4_pad_case cases[] = {
      {1, 16, 15}, {15, 16, 1}, {16, 32, 16}, {17, 32, 15}, {1200, 1216, 16}};
  sm4_context_t *c = sm4_context_create();
  uint8_t key[16] = {1, 2, 3};
  ASSERT_EQ(sm4_init_context(c, key, 16, SM4_CIPHER_MODE_ECB, true), 0);
  sm4_context_t *raw = sm4_context_create();
  ASSERT_EQ(sm4_init_context(raw, key, 16, SM4_CIPHER_MODE_ECB, false), 0);
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.len);
    bytes pt = pattern(tc.len);
    bytes ct(tc.out + 16);
    ASSERT_EQ(sm4_encrypt(c, pt.data(), tc.len, ct.data(), tc.out), tc.out);
    // The padding bytes are PKCS #7.
    bytes plain_pad(tc.out);
    // Decrypting without padding returns the whole padded text. For a length of 17, bytes 17 to 31
    // must then each hold 15.
    ASSERT_EQ(sm4_decrypt(raw, ct.data(), tc.out, plain_pad.data(), tc.out), tc.out);
    for (int i = tc.len; i < tc.out; i++) EXPECT_EQ(plain_pad[i], tc.pad);
    bytes back(tc.out);
    // The padding context reports the length after stripping, so a 32-byte ciphertext made from 17
    // bytes returns 17, although the buffer offered was 32.
    ASSERT_EQ(sm4_decrypt(c, ct.data(), tc.out, back.data(), tc.out), tc.len);
    EXPECT_EQ(bytes(back.begin(), back.begin() + tc.len), pt);
    // Too small an output for the padded ciphertext.
    EXPECT_EQ(sm4_encrypt(c, pt.data(), tc.len, ct.data(), tc.out - 1), -1);
  }
  sm4_context_destroy(c);
  sm4_context_destroy(raw);
}

// Bad padding cannot come out of the padding context itself, so a second context with the same key
// and no padding encrypts hand-made last blocks, which the first must then refuse.
TEST(Sm4, DecryptRefusesBadLengthsAndPadding) {
  uint8_t key[16] = {9};
  sm4_context_t *c = sm4_context_create();
  ASSERT_EQ(sm4_init_context(c, key, 16, SM4_CIPHER_MODE_ECB, true), 0);
  sm4_context_t *raw = sm4_context_create();
  ASSERT_EQ(sm4_init_context(raw, key, 16, SM4_CIPHER_MODE_ECB, false), 0);
  uint8_t out[64];
  bytes blk(32, 0);
  // A padded ciphertext is a positive multiple of 16, so zero, one byte short of a block and one
  // byte over are refused whatever the contents.
  EXPECT_EQ(sm4_decrypt(c, blk.data(), 0, out, 64), -1);
  EXPECT_EQ(sm4_decrypt(c, blk.data(), 15, out, 64), -1);
  EXPECT_EQ(sm4_decrypt(c, blk.data(), 17, out, 64), -1);
  // Last bytes 0, 17, and 3 3 4 are all bad PKCS #7.
  const uint8_t tails[][4] = {{0, 0, 0, 0}, {17, 17, 17, 17}, {9, 3, 4, 3}};
  for (const auto &t : tails) {
    // The tail replaces the last four of sixteen 0xaa bytes. A final 3 claims three padding bytes,
    // but they read 3, 4, 3, so looking at the last byte alone would wrongly accept the block. The
    // values 0 and 17 fall outside 1 to 16.
    bytes plain(16, 0xaa);
    memcpy(plain.data() + 12, t, 4);
    uint8_t ct[16];
    ASSERT_EQ(sm4_encrypt(raw, plain.data(), 16, ct, 16), 16);
    EXPECT_EQ(sm4_decrypt(c, ct, 16, out, 64), -1);
  }
  // The output must hold the plaintext: no write past plain_length.
  bytes pt = pattern(20);
  uint8_t ct[32];
  ASSERT_EQ(sm4_encrypt(c, pt.data(), 20, ct, 32), 32);
  // One byte more than the plaintext needs, filled with a marker, so that a write beyond the 20
  // bytes shows up.
  uint8_t small[21];
  memset(small, 0x5c, sizeof(small));
  EXPECT_EQ(sm4_decrypt(c, ct, 32, small, 19), -1);
  // Capacity is measured against the 20 bytes of plaintext and not the 32 of ciphertext: 20 is
  // enough and 19 is not. The marker after them must survive, so the padding is not copied out
  // either.
  EXPECT_EQ(sm4_decrypt(c, ct, 32, small, 20), 20);
  EXPECT_EQ(small[20], 0x5c);
  sm4_context_destroy(c);
  sm4_context_destroy(raw);
}

TEST(Sm4, RefusesUnusableContexts) {
  uint8_t buf[32] = {0}, out[32];
  sm4_context_t *c = sm4_context_create();
  EXPECT_EQ(sm4_encrypt(c, buf, 16, out, 32), -1);  // not inited
  EXPECT_EQ(sm4_init_context(c, nullptr, 16, SM4_CIPHER_MODE_ECB, true), -1);
  EXPECT_EQ(sm4_init_context(nullptr, buf, 16, SM4_CIPHER_MODE_ECB, true), -1);
  // Init accepts CBC, yet both calls below refuse to work, so a successful init alone does not
  // mean that the context can encrypt.
  ASSERT_EQ(sm4_init_context(c, buf, 16, SM4_CIPHER_MODE_CBC, true), 0);
  EXPECT_EQ(sm4_encrypt(c, buf, 16, out, 32), -1);
  EXPECT_EQ(sm4_decrypt(c, buf, 32, out, 32), -1);
  // A second init on the same context replaces the mode and the padding flag, which makes it
  // usable again without a new allocation.
  ASSERT_EQ(sm4_init_context(c, buf, 16, SM4_CIPHER_MODE_ECB, false), 0);
  EXPECT_EQ(sm4_encrypt(c, buf, 17, out, 32), -1);  // partial block without padding
  EXPECT_EQ(sm4_encrypt(c, buf, 0, out, 32), -1);
  sm4_context_destroy(c);
  // Destroying a null context has to be harmless, so that cleanup code needs no check of its own.
  sm4_context_destroy(nullptr);
}

TEST(Sm4, ShortKeyIsZeroExtended) {
  // The array initialiser fills the rest of k16 with zeros, so it is k5 extended to 16 bytes.
  uint8_t k5[5] = {1, 2, 3, 4, 5}, k16[16] = {1, 2, 3, 4, 5};
  sm4_context_t *a = sm4_context_create(), *b = sm4_context_create();
  ASSERT_EQ(sm4_init_context(a, k5, 5, SM4_CIPHER_MODE_ECB, true), 0);
  // The length of 40 is larger than the array, so init must stop at 16 key bytes. Using the stated
  // length would read past the end of k16.
  ASSERT_EQ(sm4_init_context(b, k16, 40, SM4_CIPHER_MODE_ECB, true), 0);
  // Comparing the expanded round keys shows that the two contexts are the same cipher, without
  // encrypting anything.
  EXPECT_EQ(0, memcmp(a->RK, b->RK, sizeof(a->RK)));
  sm4_context_destroy(a);
  sm4_context_destroy(b);
}

TEST(Sm4, ChannelKeyFromPassword) {
  uint8_t key[16];
  // With no password h stays 0, so the key is sixteen zero bytes and the null pointer must not be
  // read.
  sm4_key_from_password(nullptr, 0, key);
  EXPECT_EQ(bytes(key, key + 16), bytes(16, 0));
  // "a": h = 0x61.
  sm4_key_from_password((const uint8_t *)"a", 1, key);
  // h is written low byte first, and each of its eight bytes is split into a high and a low half,
  // one per key byte. So 0x61 becomes 06 01 and then zeros, and 0x0c21 below becomes 02 01 00 0c.
  EXPECT_EQ(bytes(key, key + 16), hex("06010000000000000000000000000000"));
  // "ab": h = 97 * 31 + 98 = 3105 = 0x0c21.
  sm4_key_from_password((const uint8_t *)"ab", 2, key);
  EXPECT_EQ(bytes(key, key + 16), hex("0201000c000000000000000000000000"));
  // A byte above 0x7f counts as negative: 0xff is -1, h = 2^64 - 1.
  const uint8_t ff = 0xff;
  sm4_key_from_password(&ff, 1, key);
  // h has all 64 bits set here, so its sixteen halves are each 0x0f. Reading the byte as unsigned
  // would give h = 255 and a mostly zero key.
  EXPECT_EQ(bytes(key, key + 16), bytes(16, 0x0f));
}

// ---- digests and PBKDF2 (the primitives under the key derivations) ----

bytes md(mbedtls_md_type_t t, const bytes &in) {
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(t);
  // The buffer takes its size from the digest type: 16 bytes for MD5, 20 for SHA-1 and 32 for
  // SHA-256.
  bytes out(mbedtls_md_get_size(info));
  EXPECT_EQ(mbedtls_md(info, in.data(), in.size(), out.data()), 0);
  return out;
}

// These answers also anchor the derivation tests further down, which use md to compute the keys
// they expect.
TEST(Digest, KnownAnswers) {
  bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(md(MBEDTLS_MD_MD5, abc), hex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(md(MBEDTLS_MD_SHA1, abc), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(md(MBEDTLS_MD_SHA256, abc),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

bytes pbkdf2(mbedtls_md_type_t t, const char *pw, const bytes &salt, unsigned it, uint32_t n) {
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  // The final 1 asks for the HMAC buffers. PBKDF2 runs HMAC on this context and would fail without
  // them.
  EXPECT_EQ(mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(t), 1), 0);
  bytes out(n);
  EXPECT_EQ(mbedtls_pkcs5_pbkdf2_hmac(&ctx, (const uint8_t *)pw, strlen(pw), salt.data(),
                                      salt.size(), it, n, out.data()),
            0);
  mbedtls_md_free(&ctx);
  return out;
}

// The SHA-1 cases take 20 bytes, a single output block, and vary the iteration count. The SHA-256
// case takes 64 bytes, two blocks of 32, so it also checks that the block counter advances.
TEST(Pbkdf2, Rfc6070AndRfc7914) {
  bytes salt = {'s', 'a', 'l', 't'};
  EXPECT_EQ(pbkdf2(MBEDTLS_MD_SHA1, "password", salt, 1, 20),
            hex("0c60c80f961f0e71f3a9b524af6012062fe037a6"));
  EXPECT_EQ(pbkdf2(MBEDTLS_MD_SHA1, "password", salt, 2, 20),
            hex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"));
  EXPECT_EQ(pbkdf2(MBEDTLS_MD_SHA1, "password", salt, 4096, 20),
            hex("4b007901b765489abead49d926f721d065a429c1"));
  EXPECT_EQ(pbkdf2(MBEDTLS_MD_SHA256, "passwd", salt, 1, 64),
            hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
}

// ---- AES context ----

struct raw_aes_case {
  // Apart from the name, which selects the cipher, the fields are hex text. An empty iv means that
  // the mode takes none, and an empty tag that it does not authenticate.
  const char *name, *key, *iv, *pt, *ct, *tag;
};

// FIPS-197 C.1/C.3, IEEE 1619 XTS-AES-128 vectors 1 and 2, GCM test cases 2, 3 and 14.
const raw_aes_case k_raw_cases[] = {
    {"AES-128-ECB", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a", ""},
    {"AES-256-ECB", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089", ""},
    {"AES-128-XTS", "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e", ""},
    {"AES-128-XTS", "1111111111111111111111111111111122222222222222222222222222222222",
     "33333333330000000000000000000000",
     "4444444444444444444444444444444444444444444444444444444444444444",
     "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0", ""},
    {"AES-128-GCM", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"AES-128-GCM", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"AES-256-GCM", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
};

TEST(AesContext, KnownAnswerVectors) {
  for (const auto &tc : k_raw_cases) {
    SCOPED_TRACE(tc.name);
    bytes key = hex(tc.key), iv = hex(tc.iv), pt = hex(tc.pt), ct = hex(tc.ct), tag = hex(tc.tag);
    aes_context_t *a = aes_context_create();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(aes_context_init_raw(a, tc.name, key.data(), key.size(), iv.data(), iv.size()), 0);
    bool ecb = strstr(tc.name, "ECB") != nullptr;
    bytes out(pt.size() + 16);
    int n = aes_context_encrypt(a, pt.data(), pt.size(), out.data(), out.size(), nullptr, 0);
    // ECB appends a padding block and GCM a 16-byte tag, while XTS keeps the length. A 16-byte ECB
    // input thus gives 32, and a 32-byte XTS input gives 32.
    ASSERT_EQ(n, (int)pt.size() + (ecb || !tag.empty() ? 16 : 0));
    // The comparison stops at the vector's length, since the published ECB answers do not include
    // the padding block that follows.
    EXPECT_EQ(bytes(out.begin(), out.begin() + ct.size()), ct);
    if (!tag.empty()) {
      EXPECT_EQ(bytes(out.begin() + ct.size(), out.begin() + n), tag);
    }
    bytes back(n);
    int m = aes_context_decrypt(a, out.data(), n, back.data(), back.size(), nullptr, 0);
    // Decryption checks the ECB padding block but still counts it, so the caller has to cut it
    // off. The GCM tag is consumed and not counted.
    ASSERT_EQ(m, (int)pt.size() + (ecb ? 16 : 0));
    EXPECT_EQ(bytes(back.begin(), back.begin() + pt.size()), pt);
    aes_context_destroy(a);
  }
}

// Builds a context from the password "app" + "chan" + key and returns null if init refuses. The
// configuration borrows the bytes of a local string, so the context must not need them after
// return. The caller destroys the result.
aes_context_t *make_ctx(crypto_mode_e mode, const char *key = "k", const char *salt = "") {
  test_config t(mode, key, "app", "chan", salt);
  std::string pw = std::string("app") + "chan" + key;
  t.cfg.regen_master_key.values = (void *)pw.data();
  t.cfg.regen_master_key.count = (uint16_t)pw.size();
  aes_context_t *a = aes_context_create();
  if (aes_context_init(a, &t.cfg) != 0) {
    aes_context_destroy(a);
    return nullptr;
  }
  return a;
}

TEST(AesContext, BytesToKeyDerivation) {
  // ECB: one MD5 block is the whole 16-byte key.
  aes_context_t *ecb = make_ctx(AES_128_ECB, "c");  // password "appchanc"
  ASSERT_NE(ecb, nullptr);
  bytes pw = {'a', 'p', 'p', 'c', 'h', 'a', 'n', 'c'};
  EXPECT_EQ(bytes(ecb->key, ecb->key + 16), md(MBEDTLS_MD_MD5, pw));
  EXPECT_EQ(ecb->keyl, 16u);
  // ECB takes no IV, so the derivation stops after the key and the IV length is zero.
  EXPECT_EQ(ecb->ivl, 0u);
  EXPECT_EQ(ecb->type, CRYPTO_TYPE_AES);
  EXPECT_EQ(aes_padding_len(ecb), 16);
  aes_context_destroy(ecb);

  // AES-256-XTS needs 80 bytes: D1 = SHA1(P), Dn = SHA1(Dn-1 || P).
  aes_context_t *xts = make_ctx(AES_256_XTS, "c");
  ASSERT_NE(xts, nullptr);
  bytes d = md(MBEDTLS_MD_SHA1, pw), all = d;
  // Four SHA-1 digests of 20 bytes fill the 80 exactly: 64 for the two XTS keys and 16 for the IV.
  // Each round hashes the previous digest followed by the password.
  while (all.size() < 80) {
    bytes in = d;
    in.insert(in.end(), pw.begin(), pw.end());
    d = md(MBEDTLS_MD_SHA1, in);
    all.insert(all.end(), d.begin(), d.end());
  }
  EXPECT_EQ(xts->keyl, 64u);
  EXPECT_EQ(xts->ivl, 16u);
  EXPECT_EQ(bytes(xts->key, xts->key + 64), bytes(all.begin(), all.begin() + 64));
  // The IV comes from the same stream, straight after the key, so a change of key length would
  // move it too.
  EXPECT_EQ(bytes(xts->iv, xts->iv + 16), bytes(all.begin() + 64, all.begin() + 80));
  EXPECT_EQ(aes_padding_len(xts), 0);
  aes_context_destroy(xts);

  aes_context_t *gcm = make_ctx(AES_128_GCM, "c");
  ASSERT_NE(gcm, nullptr);
  EXPECT_EQ(gcm->type, CRYPTO_TYPE_AES_GCM);
  // Plain GCM stays on this digest chain. The GCM2 modes report CRYPTO_KDF_V2 and use PBKDF2, as
  // the salt test below shows.
  EXPECT_EQ(gcm->kdf, CRYPTO_KDF_V1);
  EXPECT_EQ(gcm->ivl, 12u);
  aes_context_destroy(gcm);
  EXPECT_EQ(aes_padding_len(nullptr), 0);
}

// Short text is filled with zero digits on the right, so the odd digit in "abc" ends up as the
// high half of its byte: ab c0.
struct salt_case {
  const char *text;
  const char *salt;  // the 32-byte salt it must give
};

TEST(AesContext, Pbkdf2SaltDecoding) {
  const salt_case cases[] = {
      {k_test_salt_hex, k_test_salt_hex},
      {"0102030405", "0102030405000000000000000000000000000000000000000000000000000000"},
      {"abc", "abc0000000000000000000000000000000000000000000000000000000000000"},
      // More than 64 digits: the first 32 pairs only.
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff11",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.text);
    aes_context_t *a = make_ctx(AES_256_GCM2, "c", tc.text);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kdf, CRYPTO_KDF_V2);
    EXPECT_EQ(a->type, CRYPTO_TYPE_AES_GCM);
    // The 44 bytes are a 32-byte key followed by a 12-byte IV, from one PBKDF2 run of 1000 rounds
    // over app, channel and key joined together.
    bytes want = pbkdf2(MBEDTLS_MD_SHA256, "appchanc", hex(tc.salt), 1000, 44);
    EXPECT_EQ(bytes(a->key, a->key + 32), bytes(want.begin(), want.begin() + 32));
    EXPECT_EQ(bytes(a->iv, a->iv + 12), bytes(want.begin() + 32, want.end()));
    aes_context_destroy(a);
  }
}

TEST(AesContext, InitFailures) {
  EXPECT_EQ(make_ctx(AES_128_GCM2, "c", ""), nullptr);  // empty salt text
  EXPECT_EQ(make_ctx(AES_128_GCM2, "c", "zz"), nullptr);
  {
    // A complete configuration is spoilt one field at a time, and the field is restored before the
    // next is tried, so each refusal has a single cause.
    test_config t(AES_128_GCM2, "c", "app", "chan", k_test_salt_hex);
    std::string pw = "appchanc";
    t.cfg.regen_master_key.values = (void *)pw.data();
    t.cfg.regen_master_key.count = (uint16_t)pw.size();
    aes_context_t *a = aes_context_create();
    t.cfg.salt_type = "BASE64";
    EXPECT_EQ(aes_context_init(a, &t.cfg), -1);
    t.cfg.salt_type = "HEX";
    t.cfg.salt = nullptr;
    EXPECT_EQ(aes_context_init(a, &t.cfg), -1);
    t.cfg.salt = k_test_salt_hex;
    t.cfg.regen_master_key.count = 0;  // no password
    EXPECT_EQ(aes_context_init(a, &t.cfg), -1);
    t.cfg.regen_master_key.count = (uint16_t)pw.size();
    t.cfg.mode_e = AES_128_GCM;
    // The enum value is valid and the name is not, so init must refuse on the name. The mode is
    // plain GCM here, which rules out the salt as the cause.
    t.cfg.mode_s = "AES-128-NOPE";
    EXPECT_EQ(aes_context_init(a, &t.cfg), -1);
    // A failed init leaves the context unusable.
    uint8_t in[16] = {0}, out[32];
    EXPECT_EQ(aes_context_encrypt(a, in, 16, out, 32, nullptr, 0), -1);
    EXPECT_EQ(aes_context_init(a, nullptr), -1);
    aes_context_destroy(a);
  }
  aes_context_destroy(nullptr);
}

TEST(AesContext, EncryptContract) {
  aes_context_t *ecb = make_ctx(AES_128_ECB);
  bytes pt = pattern(32), out(64), back(64);
  // The context does not pad data to whole blocks. 20 bytes are refused, while 32 give 48 because
  // of the added padding block.
  EXPECT_EQ(aes_context_encrypt(ecb, pt.data(), 20, out.data(), 64, nullptr, 0), -1);
  ASSERT_EQ(aes_context_encrypt(ecb, pt.data(), 32, out.data(), 64, nullptr, 0), 48);
  EXPECT_EQ(aes_context_encrypt(ecb, pt.data(), 32, out.data(), 47, nullptr, 0), -1);  // no room
  ASSERT_EQ(aes_context_decrypt(ecb, out.data(), 48, back.data(), 64, nullptr, 0), 48);
  EXPECT_EQ(bytes(back.begin(), back.begin() + 32), pt);
  // The padding block comes back as sixteen bytes of 16 after the 32 of data, and the return value
  // of 48 includes it.
  EXPECT_EQ(bytes(back.begin() + 32, back.begin() + 48), bytes(16, 16));
  // A bad padding block, a partial block or a short output is refused.
  out[47] ^= 1;
  EXPECT_EQ(aes_context_decrypt(ecb, out.data(), 48, back.data(), 64, nullptr, 0), -1);
  EXPECT_EQ(aes_context_decrypt(ecb, out.data(), 40, back.data(), 64, nullptr, 0), -1);
  EXPECT_EQ(aes_context_decrypt(ecb, out.data(), 0, back.data(), 64, nullptr, 0), -1);
  EXPECT_EQ(aes_context_decrypt(ecb, out.data(), 48, back.data(), 47, nullptr, 0), -1);
  aes_context_destroy(ecb);

  aes_context_t *xts = make_ctx(AES_128_XTS);
  // XTS refuses anything under one block; the packet layer pads short payloads to 16.
  EXPECT_EQ(aes_context_encrypt(xts, pt.data(), 0, out.data(), 64, nullptr, 0), -1);
  ASSERT_EQ(aes_context_encrypt(xts, pt.data(), 16, out.data(), 64, nullptr, 0), 16);
  EXPECT_EQ(aes_context_decrypt(xts, out.data(), 8, back.data(), 64, nullptr, 0), -1);
  aes_context_destroy(xts);
}

// "[level][module][function:line] Invalid original data len 20" at the end of the log.
static bool refusal_line(const std::string &log) {
  const std::string tail = "] Invalid original data len 20\n";
  const std::string head = "[err][crypt][aes_context_encrypt:";
  // The size test must come first: for a log shorter than the tail, the subtraction would wrap and
  // compare would throw.
  if (log.size() < tail.size() || log.compare(log.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const size_t h = log.rfind(head);
  if (h == std::string::npos) return false;
  const size_t from = h + head.size(), to = log.size() - tail.size();
  // An empty gap means that no line number was printed. It also covers a head that overlaps the
  // tail, where the loop below would have nothing to check.
  if (from >= to) return false;
  for (size_t i = from; i < to; i++)
    if (log[i] < '0' || log[i] > '9') return false;
  return true;
}

// Every AES mode refuses a length that is not whole blocks, and says so with the length.
TEST(AesContext, PartialBlockIsRefusedAndLoggedInEveryMode) {
  const crypto_mode_e modes[] = {AES_128_XTS, AES_128_ECB,  AES_256_XTS, AES_128_GCM,
                                 AES_256_GCM, AES_128_GCM2, AES_256_GCM2};
  for (crypto_mode_e m : modes) {
    SCOPED_TRACE(crypto_mode_enum_to_string(m));
    // The GCM2 modes fail to initialise without a salt, so one is passed for the whole list.
    aes_context_t *a = make_ctx(m, "k", k_test_salt_hex);
    ASSERT_NE(a, nullptr);
    bytes pt = pattern(32), out(64);
    // Drops whatever creating the context logged, so that the count of one line covers the encrypt
    // call alone.
    take_log();
    EXPECT_EQ(aes_context_encrypt(a, pt.data(), 20, out.data(), 64, nullptr, 0), -1);
    const std::string log = take_log();
    EXPECT_TRUE(refusal_line(log)) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line";
    aes_context_destroy(a);
  }
}

TEST(AesContext, GcmTagCoversDataAndAad) {
  aes_context_t *a = make_ctx(AES_128_GCM);
  bytes pt = pattern(32), out(48), back(48);
  uint8_t aad[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(aes_context_encrypt(a, pt.data(), 32, out.data(), 48, aad, 6), 48);
  ASSERT_EQ(aes_context_decrypt(a, out.data(), 48, back.data(), 48, aad, 6), 32);
  EXPECT_EQ(bytes(back.begin(), back.begin() + 32), pt);
  // Indexes 0 and 31 are the ends of the ciphertext, 32 and 47 the ends of the tag. 100 lies
  // outside the packet and selects a change in the additional data instead.
  for (size_t i : {size_t(0), size_t(31), size_t(32), size_t(47), size_t(100)}) {
    bytes c = out;
    uint8_t ad[6];
    memcpy(ad, aad, 6);
    if (i < 48)
      c[i] ^= 0x80;
    else
      ad[3] ^= 1;
    EXPECT_EQ(aes_context_decrypt(a, c.data(), 48, back.data(), 48, ad, 6), -1) << i;
  }
  // Without additional data the tag is still written and checked.
  ASSERT_EQ(aes_context_encrypt(a, pt.data(), 32, out.data(), 48, nullptr, 0), 48);
  out[5] ^= 1;
  EXPECT_EQ(aes_context_decrypt(a, out.data(), 48, back.data(), 48, nullptr, 0), -1);
  EXPECT_EQ(aes_context_decrypt(a, out.data(), 15, back.data(), 48, nullptr, 0),
            -1);  // shorter than a tag
  aes_context_destroy(a);
}

TEST(AesContext, SamePasswordSameCiphertext) {
  for (crypto_mode_e m : {AES_128_XTS, AES_128_ECB, AES_256_XTS, AES_128_GCM, AES_256_GCM}) {
    // The first two contexts share a password and the third has another key, so equal output shows
    // a repeatable derivation and different output shows that the key matters.
    aes_context_t *a = make_ctx(m), *b = make_ctx(m), *c = make_ctx(m, "other");
    // 80 bytes hold the longest result, 64 plus a padding block or tag. XTS writes 64, and the
    // untouched zeros behind them compare equal in all three buffers.
    bytes pt = pattern(64), x(80), y(80), z(80);
    int n = aes_context_encrypt(a, pt.data(), 64, x.data(), 80, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(aes_context_encrypt(b, pt.data(), 64, y.data(), 80, nullptr, 0), n);
    EXPECT_EQ(aes_context_encrypt(c, pt.data(), 64, z.data(), 80, nullptr, 0), n);
    EXPECT_EQ(x, y) << m;  // the fixed per-configuration IV makes it deterministic
    EXPECT_NE(x, z) << m;
    aes_context_destroy(a);
    aes_context_destroy(b);
    aes_context_destroy(c);
  }
}

TEST(Entropy, FillsOutput) {
  uint8_t a[64] = {0}, b[64] = {0};
  EXPECT_EQ(mbedtls_entropy_func_mivo(nullptr, a, sizeof(a)), 0);
  EXPECT_EQ(mbedtls_entropy_func_mivo(nullptr, b, sizeof(b)), 0);
  // Two random 64-byte draws coincide with a chance of 1 in 2^512, so equal buffers mean that the
  // source is not random.
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  EXPECT_EQ(mbedtls_entropy_func_mivo(nullptr, a, 0), 0);
}

}  // namespace
