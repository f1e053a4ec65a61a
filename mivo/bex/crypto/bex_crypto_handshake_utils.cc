// Crypto steps of the client handshake.
#include "bex_crypto_handshake_utils.h"

#include <mbedtls/platform_util.h>
#include <string.h>

#include "bex_crypto_utils.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Carries the client handshake from advertised tags to working keys. The configuration is
// serialized into the CPTO tag of the outgoing packet; the CPTO tag of the server's hello is
// parsed back, checked against the client's choices and combined with the key exchange into a
// crypter pair. That pair then seals or opens early data, with a fixed label as additional data,
// so both ends must agree on the label's bytes and length.
static_assert(sizeof(BEX_EARLY_DATA_LABEL) - 1 == BEX_EARLY_DATA_LABEL_LEN, "label is 14 bytes");

bool crypto_handshake_utils_fill_crypto_info(bex_tag_map_t *cipher_config,
                                             initial_packet_t *packet) {
  if (!cipher_config || !packet) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  wev_bytes_t block = {};
  if (bex_tag_map_serialize_to(cipher_config, &block) != 0) {
    RTC_LOGE(LM_BEX, "bex_tag_map_serialize_to failed\n");
    return false;
  }
  // The serialized block is a temporary, released whether or not the packet accepts the tag.
  int r = init_pkt_set_tag(packet, BEX_TAG_CPTO, block.values, block.count);
  bex_bytes_free(&block);
  return r == 0;
}

static bool tag_u32(const bex_tag_map_t *m, bex_tag_t tag, uint32_t *v) {
  const wev_string_t *s = bex_tag_map_find(m, tag);
  // The load reads four bytes, so a value of another length counts as missing.
  if (!s || s->count != 4) return false;
  *v = bex_load_u32((const uint8_t *)s->values);
  return true;
}

crypter_pair_t *crypto_handshake_utils_derive_crypto_pair_for_client(key_exchange_t *key_exchange,
                                                                     bex_tag_map_t *client_config,
                                                                     initial_packet_t *server_hello,
                                                                     perspective_e perspective) {
  if (!key_exchange || !client_config || !server_hello) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return nullptr;
  }
  crypter_pair_t *pair = nullptr;
  bex_tag_map_t server;
  bex_tag_map_init(&server);
  // Declared ahead of the first goto, since C++ rejects a jump past an initialized variable, and
  // left empty so that the cleanup at out works whichever step failed.
  wev_bytes_t cpto = {}, secret = {}, empty_psk = {}, empty_info = {};
  const wev_string_t *pubs, *snonce, *cnonce;
  uint32_t kexs = 0, saead = 0, caead = 0;
  diversification_t div = {DIVERSIFICATION_NEVER};
  if (init_pkt_get_tag(server_hello, BEX_TAG_CPTO, &cpto) != 0) {
    RTC_LOGE(LM_BEX, "hello from server has not kCPTO tag\n");
    goto out;
  }
  if (bex_tag_map_serialize_from(&server, &cpto) != 0) {
    RTC_LOGE(LM_BEX, "bex_tag_map_serialize_from failed\n");
    goto out;
  }
  if (!(pubs = bex_tag_map_find(&server, BEX_TAG_PUBS))) {
    RTC_LOGE(LM_BEX, "kPUBS not exist in server\n");
    goto out;
  }
  if (!(snonce = bex_tag_map_find(&server, BEX_TAG_NONC))) {
    RTC_LOGE(LM_BEX, "kNONC not exist in server\n");
    goto out;
  }
  if (!tag_u32(&server, BEX_TAG_KEXS, &kexs)) {
    RTC_LOGE(LM_BEX, "kKEXS not exist in server\n");
    goto out;
  }
  if (!tag_u32(&server, BEX_TAG_AEAD, &saead)) {
    RTC_LOGE(LM_BEX, "kAEAD not exist in server\n");
    goto out;
  }
  if (!tag_u32(client_config, BEX_TAG_AEAD, &caead)) {
    RTC_LOGE(LM_BEX, "kAEAD not exist in client\n");
    goto out;
  }
  if (!(cnonce = bex_tag_map_find(client_config, BEX_TAG_NONC))) {
    RTC_LOGE(LM_BEX, "kNONC not exist in client\n");
    goto out;
  }
  // There is no fallback to another algorithm: the server must echo both the key exchange type and
  // the AEAD that the client holds.
  if (kexs != key_exchange->obj_type || saead != caead) {
    char a[5], b[5], c[5], d[5];
    memcpy(a, bex_tag_to_string(saead), 5);
    memcpy(b, bex_tag_to_string(caead), 5);
    memcpy(c, bex_tag_to_string(kexs), 5);
    memcpy(d, bex_tag_to_string(key_exchange->obj_type), 5);
    RTC_LOGE(LM_BEX, "crypto params negotiation fail, aead: %s:%s, key_exchange: %s:%s\n", a, b, c,
             d);
    goto out;
  }
  if (!key_exchange->calculate_shared_key(key_exchange, pubs, &secret)) {
    RTC_LOGE(LM_BEX, "crypto key exchange failed\n");
    goto out;
  }
  // Created only once the shared secret exists, so each earlier exit returns null.
  pair = crypter_pair_create();
  // cnonce comes from the local configuration and snonce from the received hello. For kServer the
  // two are swapped, which puts the client's nonce first, the order crypto_utils_derive_keys joins
  // them in.
  if (perspective == kServer) {
    const wev_string_t *t = cnonce;
    cnonce = snonce;
    snonce = t;
  }
  if (!crypto_utils_derive_keys(&secret, saead, cnonce, snonce, &empty_psk, &empty_info, &div, pair,
                                nullptr)) {
    RTC_LOGE(LM_BEX, "crypto_utils_derive_keys failed\n");
    // The failed derivation has already destroyed and cleared both members, so this frees just the
    // pair itself.
    crypter_pair_destroy(pair);
    pair = nullptr;
  }
out:
  // The shared secret is wiped before its memory goes back to the allocator, on success as well as
  // on failure.
  if (secret.values && secret.count) mbedtls_platform_zeroize(secret.values, secret.count);
  bex_bytes_free(&secret);
  bex_bytes_free(&cpto);
  bex_tag_map_fini(&server);
  return pair;
}

// The array also holds the string's terminating zero, 15 bytes in all; passing the length 14 keeps
// that byte out of the additional data.
static const uint8_t kLabel[] = BEX_EARLY_DATA_LABEL;

bool crypto_handshake_utils_encrypt_early_data(crypter_pair_t *pair, uint32_t packet_number,
                                               const wev_bytes_t *early_data,
                                               wev_bytes_t *out_data) {
  if (!pair || !pair->encrypter || !early_data || !early_data->count || !out_data) {
    RTC_LOGE(LM_BEX, "Check param error\n");
    return false;
  }
  EncrypterInterface *e = pair->encrypter;
  size_t n = e->get_ciphertext_size(e, early_data->count);
  // The result's length is stored through a uint16_t cast, which would turn 65536 into 0.
  if (n > 0xFFFF) {
    RTC_LOGE(LM_BEX, "bytes alloc %zu failed\n", n);
    return false;
  }
  uint8_t *buf = (uint8_t *)kosu_malloc(n);
  size_t olen = 0;
  if (!e->encrypt_packet(e, packet_number, kLabel, BEX_EARLY_DATA_LABEL_LEN,
                         (const uint8_t *)early_data->values, early_data->count, buf, &olen, n)) {
    RTC_LOGE(LM_BEX, "encrypt early data failed\n");
    kosu_free(buf);
    return false;
  }
  // The old contents are dropped only after sealing succeeded, so a failure leaves out_data as it
  // was. From here out_data owns buf.
  bex_bytes_free(out_data);
  kosu_dynamic_array_init_with(out_data, buf, (uint16_t)olen);
  return true;
}

bool crypto_handshake_utils_decrypt_early_data(crypter_pair_t *pair, uint32_t packet_number,
                                               const wev_bytes_t *early_data,
                                               wev_bytes_t *out_data) {
  if (!pair || !pair->decrypter || !early_data || !early_data->count || !out_data) {
    RTC_LOGE(LM_BEX, "Check param error\n");
    return false;
  }
  DecrypterInterface *d = pair->decrypter;
  // Opened data is never longer than its sealed form, so the input length is enough room.
  uint8_t *buf = (uint8_t *)kosu_malloc(early_data->count);
  size_t olen = 0;
  if (!d->decrypt_packet(d, packet_number, kLabel, BEX_EARLY_DATA_LABEL_LEN,
                         (const uint8_t *)early_data->values, early_data->count, buf, &olen,
                         early_data->count)) {
    RTC_LOGE(LM_BEX, "decrypt early data failed\n");
    kosu_free(buf);
    return false;
  }
  bex_bytes_free(out_data);
  // An empty plaintext is still a success; there is nothing to hand over, so the buffer is freed
  // here.
  if (olen)
    kosu_dynamic_array_init_with(out_data, buf, (uint16_t)olen);
  else
    kosu_free(buf);
  return true;
}
