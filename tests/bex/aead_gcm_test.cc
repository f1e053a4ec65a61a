// The keyed-GCM helper on both paths (AES-NI and mbedtls) against the published GCM test
// cases, then the two paths against each other over many lengths, in place and tampered.
#include <gtest/gtest.h>

#include <random>

#include "bex_aead_gcm.h"
#include "tests/bex/bex_test_util.h"

namespace {

// Takes two hex digits per byte, so "cafe" gives CA FE and "" gives an empty vector. An odd last
// digit is dropped, and std::stoi throws where a pair does not begin with a hex digit.
Bytes unhex(const char *s) {
  Bytes b;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2)
    b.push_back((uint8_t)std::stoi(std::string(s + i, 2), nullptr, 16));
  return b;
}

// Published AES-128 GCM test cases 2-4; the tag is cut to the 12 bytes the transport sends.
struct Vector {
  const char *name, *key, *iv, *ad, *pt, *ct, *tag;
};
// Each iv must be 12 bytes, because Keyed splits it into 4 prefix bytes and 8 packet number bytes.
const Vector kVectors[] = {
    {"case2", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84"
     "aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84"
     "aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

// A helper keyed with key and the first 4 IV bytes; the other 8 are the packet number.
struct Keyed {
  bex_gcm_t g;
  uint64_t pn = 0;
  Keyed(const Bytes &key, const Bytes &iv, bool fast) {
    EXPECT_TRUE(bex_gcm_init(&g, "AES-128-GCM"));
    EXPECT_TRUE(bex_gcm_set_key(&g, key.data(), key.size()));
    uint8_t prefix[8] = {iv[0], iv[1], iv[2], iv[3]};
    EXPECT_TRUE(bex_gcm_set_nonce_prefix(&g, prefix, 8));
    // The first of the eight bytes becomes the lowest: fa ce db ad de ca f8 88 gives pn
    // 0x88f8cadeaddbcefa. The nonce matches the published IV only if the helper writes the number
    // low byte first.
    for (int i = 0; i < 8; i++) pn |= (uint64_t)iv[4 + i] << (8 * i);
    // The fast path is only ever switched off here, after keying. When fast is asked for,
    // use_fast_ stays as the helper set it, which lets the vector test check that choice.
    if (!fast) g.use_fast_ = false;
  }
  ~Keyed() { bex_gcm_free(&g); }
};

// The mbedtls path is tested everywhere, the AES-NI one only where the processor has it.
std::vector<bool> paths() {
  std::vector<bool> p = {false};
  if (bex_gcm_aesni_available()) p.push_back(true);
  return p;
}

TEST(BexAeadGcm, PublishedVectorsOnEveryPath) {
  for (bool fast : paths()) {
    for (const Vector &v : kVectors) {
      SCOPED_TRACE(std::string(v.name) + (fast ? " aesni" : " mbedtls"));
      Keyed k(unhex(v.key), unhex(v.iv), fast);
      EXPECT_EQ(k.g.use_fast_, fast);
      Bytes ad = unhex(v.ad), pt = unhex(v.pt), want = unhex(v.ct), tag = unhex(v.tag);
      ad.reserve(1);  // an empty header still has an address
      // A sealed packet is the ciphertext followed by the cut tag, so case2 expects 16 + 12 = 28
      // bytes.
      want.insert(want.end(), tag.begin(), tag.begin() + 12);
      Bytes out(pt.size() + 12);
      size_t n = 0;
      ASSERT_TRUE(bex_gcm_seal(&k.g, k.pn, ad.data(), ad.size(), pt.data(), pt.size(), out.data(),
                               &n, out.size()));
      EXPECT_EQ(n, want.size());
      EXPECT_EQ(hex(out), hex(want));
      Bytes back(pt.size());
      // Opens the published bytes rather than the sealed output, so a mistake shared by seal and
      // open cannot cancel itself out.
      ASSERT_TRUE(bex_gcm_open(&k.g, k.pn, ad.data(), ad.size(), want.data(), want.size(),
                               back.data(), &n, back.size()));
      EXPECT_EQ(back, pt);
    }
  }
}

// Both paths seal alike, open each other's packets in place, and refuse any altered byte
// without writing the body.
TEST(BexAeadGcm, AesniMatchesMbedtlsInPlaceAndTampered) {
  if (!bex_gcm_aesni_available()) GTEST_SKIP() << "no AES-NI on this processor";
  std::mt19937 rng(46);
  for (int round = 0; round < 400; round++) {
    Bytes key(16), iv(12);
    for (auto &b : key) b = (uint8_t)rng();
    for (auto &b : iv) b = (uint8_t)rng();
    Keyed fast(key, iv, true), slow(key, iv, false);
    // The first 300 rounds take every body length from 0 to 299, so each partial final block
    // occurs; the rest take 1300 to 1499. The header is 0 to 39 bytes.
    size_t len = round < 300 ? (size_t)round : 1300 + rng() % 200, ad_len = rng() % 40;
    Bytes msg(ad_len + len + 12);
    for (auto &b : msg) b = (uint8_t)rng();
    // Sealing overwrites the body in place, so each path gets its own copy and msg keeps the
    // plaintext for the comparison after opening.
    Bytes a = msg, b = msg;
    size_t na = 0, nb = 0;
    ASSERT_TRUE(bex_gcm_seal(&fast.g, fast.pn, a.data(), ad_len, a.data() + ad_len, len,
                             a.data() + ad_len, &na, len + 12));
    ASSERT_TRUE(bex_gcm_seal(&slow.g, slow.pn, b.data(), ad_len, b.data() + ad_len, len,
                             b.data() + ad_len, &nb, len + 12));
    ASSERT_EQ(a, b) << len << " " << ad_len;
    ASSERT_EQ(na, len + 12);
    Bytes open = a;
    ASSERT_TRUE(bex_gcm_open(&fast.g, fast.pn, open.data(), ad_len, open.data() + ad_len, na,
                             open.data() + ad_len, &na, len));
    // The last 12 bytes are left out, since they held the tag and are no part of the plaintext.
    ASSERT_EQ(Bytes(open.begin(), open.begin() + ad_len + len),
              Bytes(msg.begin(), msg.begin() + ad_len + len));
    // The altered byte may fall in the header, the ciphertext or the tag.
    size_t at = rng() % (ad_len + len + 12);
    for (bool f : {true, false}) {
      Keyed &k = f ? fast : slow;
      // The extra byte gives out an address even when len is 0, and shows a write one past the
      // body.
      Bytes bad = a, out(len + 1, 0xEE);
      // The mask is 1 to 255, never 0, so the byte really changes.
      bad[at] ^= (uint8_t)(1 + rng() % 255);
      EXPECT_FALSE(bex_gcm_open(&k.g, k.pn, bad.data(), ad_len, bad.data() + ad_len, len + 12,
                                out.data(), &nb, len))
          << at;
      if (f) {
        EXPECT_EQ(out, Bytes(len + 1, 0xEE));
      }
      // An intact packet under the next packet number has another nonce, so its tag must not
      // verify.
      EXPECT_FALSE(bex_gcm_open(&k.g, k.pn + 1, a.data(), ad_len, a.data() + ad_len, len + 12,
                                out.data(), &nb, len));
    }
  }
}

TEST(BexAeadGcm, RefusesWhatItCannotDo) {
  bex_gcm_t g;
  EXPECT_FALSE(bex_gcm_init(&g, "AES-128-CBC"));
  EXPECT_FALSE(bex_gcm_init(&g, "no such cipher"));
  EXPECT_FALSE(bex_gcm_init(&g, nullptr));
  ASSERT_TRUE(bex_gcm_init(&g, "AES-256-GCM"));
  EXPECT_FALSE(g.use_fast_);
  uint8_t key[32] = {1}, buf[64] = {0};
  size_t n = 0;
  EXPECT_FALSE(bex_gcm_seal(&g, 1, buf, 0, buf, 8, buf, &n, sizeof buf));  // not keyed
  EXPECT_FALSE(bex_gcm_set_key(&g, key, 16));
  ASSERT_TRUE(bex_gcm_set_key(&g, key, 32));
  EXPECT_FALSE(g.use_fast_);  // AES-256 goes through mbedtls
  // 8 bytes of body and 12 of tag need 20, so 19 is one too few.
  EXPECT_FALSE(bex_gcm_seal(&g, 1, buf, 0, buf, 8, buf, &n, 19));
  ASSERT_TRUE(bex_gcm_seal(&g, 1, buf, 0, buf, 8, buf, &n, 20));
  // 11 bytes cannot even hold the tag; in the next call the 8-byte body does not fit in 7.
  EXPECT_FALSE(bex_gcm_open(&g, 1, buf, 0, buf, 11, buf, &n, 64));
  EXPECT_FALSE(bex_gcm_open(&g, 1, buf, 0, buf, 20, buf, &n, 7));
  // This opens the packet sealed above in the same buffer, so the two refusals before it must have
  // left buf unchanged.
  EXPECT_TRUE(bex_gcm_open(&g, 1, buf, 0, buf, 20, buf, &n, 8));
  EXPECT_EQ(n, 8u);
  bex_gcm_free(&g);
}

}  // namespace
