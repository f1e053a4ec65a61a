// Handshake crypto against vectors computed apart (Python hmac/hashlib and the cryptography
// package) and against mbedtls GCM and HMAC called directly, so a shared mistake cannot
// cancel out.
#include <gtest/gtest.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include <string.h>

#include "bex_crypto_client_config.h"
#include "bex_crypto_handshake_utils.h"
#include "bex_crypto_utils.h"
#include "bex_hkdf.h"
#include "bex_openssl_base_decrypter.h"
#include "bex_openssl_base_encrypter.h"
#include "bex_p256_ecdh_key_exchange.h"
#include "bex_data_packet.h"
#include "tests/bex/bex_test_util.h"

namespace {

// Half-open range: from is included, to is not, so range(0x20, 0x40) gives 32 bytes, 0x20 to 0x3f.
// The counter is wider than a byte, so it can't wrap, and from >= to gives an empty result.
Bytes range(uint8_t from, uint8_t to) {
  Bytes b;
  for (unsigned i = from; i < to; i++) b.push_back((uint8_t)i);
  return b;
}

// ECDH secret 0x20..0x3f, client nonce 0x40..0x5f, server nonce 0x60..0x7f.
const Bytes kSecret = range(0x20, 0x40), kClientNonce = range(0x40, 0x60),
            kServerNonce = range(0x60, 0x80);
// The tests cut these 80 bytes at fixed offsets: client key at 0, server key at 16, client nonce
// prefix at 32, server nonce prefix at 40, client hp key at 48, server hp key at 64. The keys are
// 16 bytes long and the prefixes 8.
const Bytes kMaterial = {
    0xe2, 0x3c, 0x25, 0xfd, 0xdb, 0x3e, 0x8f, 0xb8, 0xdd, 0x0d, 0x1d, 0x2a, 0x64, 0xdd, 0x5a, 0xd7,
    0x56, 0xb4, 0x23, 0x7e, 0x71, 0x5d, 0xa3, 0x1f, 0xdc, 0x7b, 0xb0, 0x74, 0x7d, 0xe7, 0xaf, 0x0a,
    0xc9, 0x2d, 0x22, 0xa4, 0xc5, 0x9e, 0x38, 0xac, 0xca, 0xbb, 0xe8, 0xa9, 0xaf, 0xa1, 0xbc, 0x5f,
    0x81, 0xa5, 0xf8, 0x87, 0x65, 0xc3, 0xdd, 0x0e, 0x6d, 0xe2, 0x35, 0x5c, 0x6b, 0x88, 0xdf, 0x35,
    0x3b, 0x91, 0x90, 0x29, 0xd0, 0x01, 0x6f, 0x86, 0xad, 0x80, 0x6a, 0x09, 0x34, 0x6d, 0xff, 0xfc};
// Client packet 7 (ping, largest acked 5) sealed with the client key and prefix.
const Bytes kClientPacket = {0x01, 0x07, 0x00, 0x00, 0x6e, 0xe2, 0x0f, 0xd8, 0xab, 0x80, 0x19,
                             0x4e, 0x77, 0x1b, 0xed, 0x9c, 0x99, 0xfd, 0xa7, 0x6f, 0x6c, 0xc8};
// Server packet 9 (ping) sealed with the server key and prefix.
const Bytes kServerPacket = {0x01, 0x09, 0x00, 0x00, 0x74, 0xb5, 0xc3, 0x7d, 0x0b, 0xee, 0xb9,
                             0x92, 0xac, 0x2f, 0x89, 0x33, 0xf8, 0x03, 0x99, 0x48, 0xdd, 0x07};

// The view is built on b's own pointer, so b must stay alive and unchanged in size while the view
// is in use. The count is narrowed to 16 bits, which limits b to 65535 bytes. The tests don't pass
// a view to bex_bytes_free.
wev_bytes_t view(const Bytes &b) {
  wev_bytes_t v;
  kosu_dynamic_array_init_with(&v, (void *)b.data(), (uint16_t)b.size());
  v.allocated = 0;
  return v;
}

// The client nonce comes first and the server nonce second, 64 bytes in all. The order is part of
// the derivation: swapped nonces would give different keys.
Bytes ikm() {
  Bytes b = kClientNonce;
  b.insert(b.end(), kServerNonce.begin(), kServerNonce.end());
  return b;
}

// RFC 5869 written out over mbedtls HMAC, apart from mbedtls_hkdf.
Bytes oracle_hkdf(const Bytes &salt, const Bytes &key_material, size_t len) {
  // Extract step. The salt is the HMAC key, and callers pass the ECDH secret as the salt and the
  // joined nonces as the key material. SHA-224 yields 28 bytes, which sets the size of prk and
  // block.
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
  uint8_t prk[28];
  mbedtls_md_hmac(md, salt.data(), salt.size(), key_material.data(), key_material.size(), prk);
  Bytes out, t;
  // Expand step with an empty info, so each block hashes just the previous block and the counter,
  // and the first one only the byte 1. For len 80, three rounds give 84 bytes and the resize drops
  // the last four. The one-byte counter limits the output to 255 blocks.
  for (uint8_t i = 1; out.size() < len; i++) {
    Bytes in = t;
    in.push_back(i);
    uint8_t block[28];
    mbedtls_md_hmac(md, prk, sizeof(prk), in.data(), in.size(), block);
    t.assign(block, block + 28);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

TEST(BexHkdf, KnownAnswerAndSlices) {
  // Ties the oracle to the stored vector first, since ClientAndServerAgree relies on it for a
  // secret that has no stored answer.
  EXPECT_EQ(oracle_hkdf(kSecret, ikm(), 80), kMaterial);
  hkdf_t *h = hkdf_create();
  wev_bytes_t secret = view(kSecret), nonces = {}, info = {};
  // Needs a named variable: a view of the temporary returned by ikm() would dangle after the
  // statement.
  Bytes k = ikm();
  nonces = view(k);
  // With 16-byte keys, 8-byte prefixes and no subkey secret, the output is 2 * (2 * 16) + 2 * 8 +
  // 0 = 80 bytes.
  ASSERT_EQ(h->do_hkdf(h, &secret, &nonces, &info, 16, 8, 0), 0);
  EXPECT_EQ(bytes_of(h->output_), kMaterial);
  EXPECT_EQ(bytes_of(h->client_write_key_), Bytes(kMaterial.begin(), kMaterial.begin() + 16));
  EXPECT_EQ(bytes_of(h->server_write_key_), Bytes(kMaterial.begin() + 16, kMaterial.begin() + 32));
  EXPECT_EQ(bytes_of(h->client_write_iv_), Bytes(kMaterial.begin() + 32, kMaterial.begin() + 40));
  EXPECT_EQ(bytes_of(h->server_write_iv_), Bytes(kMaterial.begin() + 40, kMaterial.begin() + 48));
  EXPECT_EQ(bytes_of(h->client_hp_key_), Bytes(kMaterial.begin() + 48, kMaterial.begin() + 64));
  EXPECT_EQ(bytes_of(h->server_hp_key_), Bytes(kMaterial.begin() + 64, kMaterial.end()));
  EXPECT_EQ(h->subkey_secret_.count, 0u);
  // 2 * (2 * 2048) + 2 * 0 + 1 = 8193 bytes is refused; nothing is left behind.
  EXPECT_EQ(h->do_hkdf(h, &secret, &nonces, &info, 2048, 0, 1), -1);
  // Still the count from the first call, so the refusal comes before output_ changes size.
  EXPECT_EQ(h->output_.count, 80u);
  hkdf_destroy(h);
}

TEST(BexAead, NonceAndSizes) {
  uint8_t iv[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0, 0, 0, 0}, nonce[12];
  // Only the first four prefix bytes enter the nonce. The packet number fills the other eight, low
  // byte first, so 0xA4 to 0xA7 don't appear in the result.
  bex_aead_make_nonce(iv, 1, nonce);
  EXPECT_EQ(Bytes(nonce, nonce + 12), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 1, 0, 0, 0, 0, 0, 0, 0}));
  EncrypterInterface *e = create_encrypter_interface(BEX_TAG_AESG);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(create_encrypter_interface(BEX_TAG_P256), nullptr);
  EXPECT_EQ(e->get_nonce_prefix_size(e), 8u);
  EXPECT_EQ(e->base.get_key_size(&e->base), 16u);
  // The tag is cut to 12 bytes, so sealing adds 12 to any length checked here.
  EXPECT_EQ(e->get_ciphertext_size(e, 100), 112u);
  // Lengths must match exactly: 4 is refused where the prefix takes 8, and below 12 is refused
  // where the key takes 16. Both refusals also leave the encrypter without a key for the sealing
  // attempt that follows.
  EXPECT_FALSE(e->base.set_nonce_prefix(&e->base, iv, 4));
  EXPECT_FALSE(e->base.set_key(&e->base, iv, 12));
  // Unkeyed: sealing fails rather than sending clear text.
  uint8_t out[64];
  size_t n = 0;
  EXPECT_FALSE(e->encrypt_packet(e, 1, iv, 4, iv, 4, out, &n, sizeof(out)));
  encrypter_interface_destroy(e);
}

// Builds the client's half from the fixed inputs: its encrypter uses the client key and prefix,
// its decrypter the server's. The caller owns the pair and must destroy it. A failed derivation is
// only recorded here, and the pair is returned all the same.
crypter_pair_t *pair_from_vector() {
  crypter_pair_t *pair = crypter_pair_create();
  wev_bytes_t s = view(kSecret), c = view(kClientNonce), sv = view(kServerNonce), psk = {},
              info = {};
  diversification_t div = {DIVERSIFICATION_NEVER};
  EXPECT_TRUE(
      crypto_utils_derive_keys(&s, BEX_TAG_AESG, &c, &sv, &psk, &info, &div, pair, nullptr));
  return pair;
}

TEST(BexAead, SealsAndOpensTheKnownPackets) {
  crypter_pair_t *pair = pair_from_vector();
  ASSERT_NE(pair->encrypter, nullptr);
  data_pkt_t *p = data_pkt_create(7, 1400, pair, DIRECTION_SEND);
  p->largest_acked_ = 5;
  data_pkt_add_ping_frame(p);
  wev_bytes_t out = {};
  ASSERT_TRUE(data_pkt_serialize_to(p, &out));
  EXPECT_EQ(bytes_of(out), kClientPacket) << hex(bytes_of(out));
  bex_bytes_free(&out);
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
  Bytes in = kServerPacket;
  // The number 0 is only a starting value. The real one, 9, is read from the packet's header, and
  // opening depends on it because it is part of the nonce.
  data_pkt_t *r = data_pkt_create(0, DATA_PKT_RECV_MAX, pair, DIRECTION_RECV);
  ASSERT_EQ(data_pkt_serialize_from(r, in.data(), in.size()), 0);
  EXPECT_EQ(r->has_ping_, 1);
  data_pkt_destroy(r, DATA_PKT_ALL_FRAMES);
  // Any altered byte, header included, fails to open; so does a packet shorter than a tag.
  for (size_t i = 0; i < kServerPacket.size(); i++) {
    in = kServerPacket;
    // Since the packet is copied afresh each round, exactly one bit differs from the valid one.
    // The rounds cover the flags, the packet number, the sealed payload and the tag in turn.
    in[i] ^= 0x01;
    r = data_pkt_create(0, DATA_PKT_RECV_MAX, pair, DIRECTION_RECV);
    EXPECT_EQ(data_pkt_serialize_from(r, in.data(), in.size()), -1) << i;
    // No frame may be taken from a payload that failed authentication.
    EXPECT_EQ(r->has_ping_, 0);
    data_pkt_destroy(r, DATA_PKT_ALL_FRAMES);
  }
  in = Bytes(kServerPacket.begin(), kServerPacket.begin() + 15);
  r = data_pkt_create(0, DATA_PKT_RECV_MAX, pair, DIRECTION_RECV);
  // Fifteen bytes are a 4-byte header and 11 more, one short of the 12-byte tag.
  EXPECT_EQ(data_pkt_serialize_from(r, in.data(), in.size()), -1);
  data_pkt_destroy(r, DATA_PKT_ALL_FRAMES);
  crypter_pair_destroy(pair);
}

TEST(BexAead, MatchesGcmCalledDirectly) {
  crypter_pair_t *pair = pair_from_vector();
  EncrypterInterface *e = pair->encrypter;
  // Covers an empty payload, both sides of the 16-byte AES block boundary, and a large packet.
  for (size_t len : {0, 1, 15, 16, 17, 1400}) {
    Bytes pt(len);
    for (size_t i = 0; i < len; i++) pt[i] = (uint8_t)(i * 7);
    const uint8_t ad[4] = {1, 2, 3, 4};
    Bytes out(len + 12);
    size_t n = 0;
    // 0xFFFFFF is the largest number that fits the header's three packet number bytes. In the
    // nonce it becomes FF FF FF followed by five zeros.
    ASSERT_TRUE(e->encrypt_packet(e, 0xFFFFFF, ad, 4, pt.data(), len, out.data(), &n, out.size()));
    ASSERT_EQ(n, len + 12);
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, kMaterial.data(), 128);
    uint8_t nonce[12];
    // The client prefix starts at offset 32 of the material, and just four of its eight bytes are
    // used.
    memcpy(nonce, kMaterial.data() + 32, 4);
    const uint8_t pn[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    memcpy(nonce + 4, pn, 8);
    Bytes want(len + 12);
    // The tag goes directly behind the ciphertext, the same layout encrypt_packet produces, so the
    // two buffers can be compared whole.
    mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, len, nonce, 12, ad, 4, pt.data(),
                              want.data(), 12, want.data() + len);
    mbedtls_gcm_free(&g);
    EXPECT_EQ(out, want) << len;
  }
  // Opening what we sealed needs the other side's keys: a client cannot open its own packets.
  DecrypterInterface *d = pair->decrypter;
  Bytes sealed(12), plain(1);
  size_t n = 0;
  // An empty payload seals to the tag alone, so a capacity of 12 is just enough. The buffers are
  // non-empty only to supply valid pointers for the zero-length arguments.
  ASSERT_TRUE(e->encrypt_packet(e, 3, sealed.data(), 0, plain.data(), 0, sealed.data(), &n, 12));
  EXPECT_FALSE(d->decrypt_packet(d, 3, sealed.data(), 0, sealed.data(), 12, plain.data(), &n, 1));
  // Eleven bytes can't hold a tag, so this fails on length, whatever the key.
  EXPECT_FALSE(d->decrypt_packet(d, 3, sealed.data(), 0, sealed.data(), 11, plain.data(), &n, 1));
  crypter_pair_destroy(pair);
}

TEST(BexAead, DerivationRefusesAndLeavesNoPair) {
  crypter_pair_t *pair = crypter_pair_create();
  wev_bytes_t s = view(kSecret), c = view(kClientNonce), sv = view(kServerNonce), psk = {},
              info = {};
  diversification_t now = {DIVERSIFICATION_NOW};
  EXPECT_FALSE(
      crypto_utils_derive_keys(&s, BEX_TAG_AESG, &c, &sv, &psk, &info, &now, pair, nullptr));
  // Both members must stay null after a refusal, so that no half-keyed pair can be used. The same
  // pair is then passed to the next attempt.
  EXPECT_EQ(pair->encrypter, nullptr);
  EXPECT_EQ(pair->decrypter, nullptr);
  diversification_t never = {DIVERSIFICATION_NEVER};
  EXPECT_FALSE(
      crypto_utils_derive_keys(&s, BEX_TAG_P256, &c, &sv, &psk, &info, &never, pair, nullptr));
  EXPECT_EQ(pair->encrypter, nullptr);
  crypter_pair_destroy(pair);
  crypter_pair_destroy(crypter_pair_create());  // both members none
}

// The peer's half of the exchange, written from its own perspective.
struct FakeServer {
  key_exchange_t *kx = p256_ecdh_ike_create();
  Bytes nonce = range(0x10, 0x30);
  // Builds the server's answer, with SYN and ACK both set. The two tags are parameters so that a
  // test can name algorithms the client didn't offer. The caller destroys the packet.
  initial_packet_t *hello(bex_tag_t aead, bex_tag_t kexs) {
    bex_tag_map_t m;
    bex_tag_map_init(&m);
    bex_tag_map_set_tag_string(&m, BEX_TAG_PUBS, kx->public_value(kx));
    bex_tag_map_set_tag(&m, BEX_TAG_NONC, nonce.data(), nonce.size());
    bex_tag_map_set_tag_uint32(&m, BEX_TAG_KEXS, kexs);
    bex_tag_map_set_tag_uint32(&m, BEX_TAG_AEAD, aead);
    initial_packet_t *p = init_pkt_create(1, 0, 1);
    init_pkt_set_syn(p);
    init_pkt_set_ack(p);
    crypto_handshake_utils_fill_crypto_info(&m, p);
    // The map ends here while the packet lives on, so the packet must not depend on the map's
    // storage.
    bex_tag_map_fini(&m);
    return p;
  }
  ~FakeServer() { kx->destroy(kx); }
};

// The nonce and key pairs are made at run time, so no stored vector fits. The server's side is
// instead recomputed with the oracle and mbedtls, and early data is checked in both directions
// against it.
TEST(BexHandshakeCrypto, ClientAndServerAgree) {
  crypto_client_config_t *cfg = crypto_client_config_create(BEX_TAG_P256, BEX_TAG_AESG);
  ASSERT_NE(cfg, nullptr);
  wev_bytes_t nonce = {};
  ASSERT_TRUE(crypto_utils_generate_nonce(0, nullptr, &nonce));
  ASSERT_EQ(nonce.count, 32u);
  ASSERT_TRUE(crypto_client_config_set_nonce(cfg, &nonce));
  FakeServer server;
  initial_packet_t *hello = server.hello(BEX_TAG_AESG, BEX_TAG_P256);
  crypter_pair_t *client = crypto_handshake_utils_derive_crypto_pair_for_client(
      cfg->key_exchange_, &cfg->cipher_config_, hello, kClient);
  ASSERT_NE(client, nullptr);
  // The server's side: its secret with the client's public value, the same nonces, and its
  // own perspective (its encrypter uses the server keys).
  wev_bytes_t secret = {};
  ASSERT_TRUE(server.kx->calculate_shared_key(
      server.kx, cfg->key_exchange_->public_value(cfg->key_exchange_), &secret));
  // Client nonce first, as in ikm(), or the two sides would derive different keys.
  Bytes salt_ikm = bytes_of(nonce);
  salt_ikm.insert(salt_ikm.end(), server.nonce.begin(), server.nonce.end());
  Bytes material = oracle_hkdf(bytes_of(secret), salt_ikm, 80);
  // Early data sealed by the client opens with the client key and prefix, computed apart.
  wev_bytes_t early = {}, sealed = {};
  bex_bytes_assign(&early, "hello early", 11);
  ASSERT_TRUE(crypto_handshake_utils_encrypt_early_data(client, 77, &early, &sealed));
  // 11 bytes of text and a 12-byte tag.
  ASSERT_EQ(sealed.count, 23u);
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, material.data(), 128);
  uint8_t n[12] = {0};
  memcpy(n, material.data() + 32, 4);
  // The packet number again, low byte first: 77 fits in one byte and the rest of the array is
  // already zero.
  n[4] = 77;
  uint8_t plain[11];
  ASSERT_EQ(mbedtls_gcm_auth_decrypt(&g, 11, n, 12, (const uint8_t *)BEX_EARLY_DATA_LABEL, 14,
                                     (const uint8_t *)sealed.values + 11, 12,
                                     (const uint8_t *)sealed.values, plain),
            0);
  EXPECT_EQ(memcmp(plain, "hello early", 11), 0);
  // Early data from the server (server key and prefix) opens on the client.
  mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, material.data() + 16, 128);
  // Only the prefix is replaced. The number 77 stays in place, matching the one passed to the
  // decrypt call below.
  memcpy(n, material.data() + 40, 4);
  uint8_t from_server[5 + 12];
  mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, 5, n, 12,
                            (const uint8_t *)BEX_EARLY_DATA_LABEL, 14, (const uint8_t *)"reply",
                            from_server, 12, from_server + 5);
  mbedtls_gcm_free(&g);
  wev_bytes_t in = {}, opened = {};
  bex_bytes_assign(&in, from_server, sizeof(from_server));
  ASSERT_TRUE(crypto_handshake_utils_decrypt_early_data(client, 77, &in, &opened));
  EXPECT_EQ(bytes_of(opened), (Bytes{'r', 'e', 'p', 'l', 'y'}));
  ((uint8_t *)in.values)[16] ^= 1;
  // Index 16 is the last of the 17 bytes, so even the final byte of the tag is compared.
  EXPECT_FALSE(crypto_handshake_utils_decrypt_early_data(client, 77, &in, &opened));
  for (wev_bytes_t *b : {&nonce, &secret, &early, &sealed, &in, &opened}) bex_bytes_free(b);
  crypter_pair_destroy(client);
  init_pkt_destroy(hello);
  crypto_client_config_destroy(cfg);
}

TEST(BexHandshakeCrypto, NegotiationFailuresGiveNoPair) {
  crypto_client_config_t *cfg = crypto_client_config_create(BEX_TAG_P256, BEX_TAG_AESG);
  wev_bytes_t nonce = {};
  crypto_utils_generate_nonce(0, nullptr, &nonce);
  crypto_client_config_set_nonce(cfg, &nonce);
  FakeServer server;
  // Each round spoils one tag and keeps the other valid, so neither check can hide behind the
  // other.
  for (auto tags : {std::pair<bex_tag_t, bex_tag_t>{BEX_TAG('A', 'E', 'S', 'X'), BEX_TAG_P256},
                    std::pair<bex_tag_t, bex_tag_t>{BEX_TAG_AESG, BEX_TAG('X', '2', '5', '6')}}) {
    initial_packet_t *hello = server.hello(tags.first, tags.second);
    EXPECT_EQ(crypto_handshake_utils_derive_crypto_pair_for_client(
                  cfg->key_exchange_, &cfg->cipher_config_, hello, kClient),
              nullptr);
    init_pkt_destroy(hello);
  }
  // Carries no crypto tags at all, so there is nothing to negotiate with.
  initial_packet_t *bare = init_pkt_create(1, 0, 1);
  EXPECT_EQ(crypto_handshake_utils_derive_crypto_pair_for_client(
                cfg->key_exchange_, &cfg->cipher_config_, bare, kClient),
            nullptr);
  init_pkt_destroy(bare);
  // Peer values of the wrong size are refused before the ECDH context sees them.
  wev_bytes_t out = {};
  // One byte either side of the 65 that a P-256 public value takes.
  for (size_t len : {64, 66}) {
    Bytes v(len, 0x04);
    wev_bytes_t pv = view(v);
    EXPECT_FALSE(cfg->key_exchange_->calculate_shared_key(cfg->key_exchange_, &pv, &out));
  }
  // A 65-byte value that is not a curve point fails in mbedtls.
  Bytes off_curve(65, 0x01);
  // 0x04 is the lead byte of an uncompressed point, so the length and form are right and only the
  // coordinates are wrong.
  off_curve[0] = 0x04;
  wev_bytes_t pv = view(off_curve);
  EXPECT_FALSE(cfg->key_exchange_->calculate_shared_key(cfg->key_exchange_, &pv, &out));
  bex_bytes_free(&nonce);
  crypto_client_config_destroy(cfg);
  // An AEAD tag in the key exchange position gives no config, so there is nothing to destroy.
  EXPECT_EQ(crypto_client_config_create(BEX_TAG_AESG, BEX_TAG_AESG), nullptr);
}

}  // namespace
