// AES contexts: key derivation, and encryption and decryption in the configured mode.
#include "rtc_crypt_aes.h"

#include <string.h>

#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Room for the key and the IV together: aes_context_init compares their sum with this before
// deriving, so its buffer of this size cannot overflow. AES-256-GCM takes 32 + 12 = 44 bytes of
// it.
constexpr uint32_t k_derive_max = 128;
// PBKDF2 is given all 32 bytes however short the salt text is; the bytes the text does not fill
// stay zero.
constexpr uint32_t k_salt_len = 32;
// Part of the key agreement between peers: another count gives another key and IV from the same
// password and salt.
constexpr unsigned k_pbkdf2_iterations = 1000;

// ECB appends one block of sixteen 16s after the data.
constexpr uint8_t k_ecb_pad_block[AES_CONTEXT_BLOCK] = {16, 16, 16, 16, 16, 16, 16, 16,
                                                        16, 16, 16, 16, 16, 16, 16, 16};

// Returns buf so that the call can stand directly among a log line's arguments.
const char *err_text(int ret, char *buf, size_t len) {
  mbedtls_strerror(ret, buf, len);
  return buf;
}

// The writes go through a volatile pointer because a compiler may drop a plain memset on memory
// that is not read again, which is the case for key material about to leave scope or be freed.
void wipe(void *p, size_t n) {
  volatile uint8_t *v = (volatile uint8_t *)p;
  while (n--) *v++ = 0;
}

bool is_gcm(const aes_context_t *self) { return self->type == CRYPTO_TYPE_AES_GCM; }

// A context that was never configured has no cipher_info and so matches no mode, which lets
// aes_padding_len be asked before init.
bool is_mode(const aes_context_t *self, mbedtls_cipher_mode_t m) {
  return self->cipher_info && self->cipher_info->mode == m;
}

// One digest over prev followed by pw. prev and out may be the same buffer, as in bytes_to_key,
// since prev is fully absorbed before finish writes out. A prev_len of 0 leaves prev unread, which
// the first round needs because no digest exists yet.
int hash_md(const mbedtls_md_info_t *md, mbedtls_md_context_t *ctx, const uint8_t *prev,
            size_t prev_len, const uint8_t *pw, size_t pw_len, uint8_t *out) {
  int ret = mbedtls_md_starts(ctx);
  if (ret == 0 && prev_len) ret = mbedtls_md_update(ctx, prev, prev_len);
  if (ret == 0) ret = mbedtls_md_update(ctx, pw, pw_len);
  if (ret == 0) ret = mbedtls_md_finish(ctx, out);
  (void)md;
  return ret;
}

// D1 = H(P), Dn = H(Dn-1 || P): no salt, one hash per block.
int bytes_to_key(mbedtls_md_type_t type, const uint8_t *pw, size_t pw_len, uint8_t *out,
                 uint32_t out_len) {
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(type);
  if (!md) {
    RTC_LOGE(LM_CRYPT, "get md_info type failed, type=%d\n", (int)type);
    return -1;
  }
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  // The 0 asks for a plain hash without HMAC state. The init before it makes the later free valid
  // even when this set-up fails.
  int ret = mbedtls_md_setup(&ctx, md, 0);
  uint8_t d[MBEDTLS_MD_MAX_SIZE];
  size_t dlen = mbedtls_md_get_size(md);
  uint32_t have = 0;
  // Digests are laid end to end until out_len is reached and the last one is cut. With SHA-1 (20
  // bytes) and 32 bytes wanted, the first round gives 20 and the second 12; with MD5 and 16
  // wanted, one round is enough.
  while (ret == 0 && have < out_len) {
    ret = hash_md(md, &ctx, d, have ? dlen : 0, pw, pw_len, d);
    if (ret) break;
    uint32_t n = out_len - have < dlen ? out_len - have : (uint32_t)dlen;
    memcpy(out + have, d, n);
    have += n;
  }
  mbedtls_md_free(&ctx);
  // The last digest is itself key or IV material, so it must not stay on the stack.
  wipe(d, sizeof(d));
  return ret ? -1 : 0;
}

// Upper and lower case are both taken; -1 marks a character that is not a hex digit, so callers
// must test the sign before shifting.
int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits fill the zeroed salt; an odd last digit is a high nibble.
int decode_salt(const char *text, uint8_t salt[k_salt_len]) {
  // Short texts are padded with zeros on the right: "a1b" gives a1, b0 and then thirty zero bytes.
  // Digits past the 64th are ignored without being examined, while a bad character before that
  // fails the whole salt.
  memset(salt, 0, k_salt_len);
  size_t n = strlen(text);
  size_t filled = 0;
  size_t i = 0;
  for (; i + 1 < n && filled < k_salt_len; i += 2) {
    int hi = hex_nibble(text[i]), lo = hex_nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    salt[filled++] = (uint8_t)(hi << 4 | lo);
  }
  if (i < n && n % 2 == 1 && filled < k_salt_len) {
    int hi = hex_nibble(text[i]);
    if (hi < 0) return -1;
    salt[filled++] = (uint8_t)(hi << 4);
  }
  return 0;
}

// The derivation of the two GCM2 modes: PBKDF2 with HMAC-SHA256 over the password and the decoded
// salt. It needs a salt text and a salt_type of exactly "HEX", compared with case; anything else
// fails the configuration instead of falling back to the unsalted derivation.
int derive_v2(const crypt_obj_config_t *config, const uint8_t *pw, size_t pw_len, uint8_t *out,
              uint32_t out_len) {
  if (!config->salt) {
    RTC_LOGE(LM_CRYPT, "salt is null\n");
    return -1;
  }
  if (!config->salt_type || strcmp(config->salt_type, "HEX") != 0) {
    RTC_LOGE(LM_CRYPT, "invalid salt_type=%s\n", config->salt_type ? config->salt_type : "(null)");
    return -1;
  }
  uint8_t salt[k_salt_len];
  // The empty text needs its own test, because decode_salt accepts it and would return a salt of
  // zeros only.
  if (config->salt[0] == '\0' || decode_salt(config->salt, salt) != 0) {
    RTC_LOGE(LM_CRYPT, "Check param null\n");
    RTC_LOGE(LM_CRYPT, "get salt failed, ret=%d\n", -1);
    return -1;
  }
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (!md) {
    RTC_LOGE(LM_CRYPT, "get md_info type failed, type=%d\n", (int)MBEDTLS_MD_SHA256);
    return -1;
  }
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  // The 1 allocates the HMAC state that PBKDF2 works with; the plain hash in bytes_to_key does
  // without it.
  int ret = mbedtls_md_setup(&ctx, md, 1);
  if (ret == 0)
    ret = mbedtls_pkcs5_pbkdf2_hmac(&ctx, pw, pw_len, salt, k_salt_len, k_pbkdf2_iterations,
                                    out_len, out);
  mbedtls_md_free(&ctx);
  wipe(salt, sizeof(salt));
  if (ret) {
    RTC_LOGE(LM_CRYPT, "kdf failed, ret=%d\n", ret);
    return -1;
  }
  return 0;
}

// Binds one context to the cipher, key and IV already stored in self. The cipher must be set up
// first, since the key and IV calls depend on it. A failure can leave the context half prepared;
// the init functions then leave ready at 0, so it is not used.
int key_cipher(mbedtls_cipher_context_t *c, const aes_context_t *self, mbedtls_operation_t op) {
  char eb[128];
  mbedtls_cipher_free(c);  // a second init must not leak the first set-up
  mbedtls_cipher_init(c);
  int ret = mbedtls_cipher_setup(c, self->cipher_info);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher setup failed, ret=%d\n", ret);
    RTC_LOGE(LM_CRYPT, "cipher process failed, ret=%s\n", err_text(ret, eb, sizeof(eb)));
    return -1;
  }
  // mbedtls counts key lengths in bits, so 32 bytes are passed as 256. The operation is fixed
  // along with the key, which is why encryption and decryption have a context each.
  ret = mbedtls_cipher_setkey(c, self->key, (int)(self->keyl * 8), op);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher setkey failed, ret=%d\n", ret);
    RTC_LOGE(LM_CRYPT, "cipher process failed, ret=%s\n", err_text(ret, eb, sizeof(eb)));
    return -1;
  }
  ret = mbedtls_cipher_set_iv(c, self->iv, self->ivl);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher set iv failed, ret=%d\n", ret);
    RTC_LOGE(LM_CRYPT, "cipher process failed, ret=%s\n", err_text(ret, eb, sizeof(eb)));
    return -1;
  }
  return 0;
}

// Restart with the fixed IV; GCM always goes through its additional-data step, which is
// what starts a GCM operation in this mbedtls.
int restart(aes_context_t *self, mbedtls_cipher_context_t *c, const uint8_t *aad,
            uint32_t aad_len) {
  // Failures here return the mbedtls code, not -1, so that the callers can turn it into text in
  // their own log line.
  int ret = mbedtls_cipher_set_iv(c, self->iv, self->ivl);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher set iv failed, ret=%d\n", ret);
    return ret;
  }
  // Drops input still buffered from an earlier packet, for instance one that failed midway, so
  // that it cannot run into this one.
  ret = mbedtls_cipher_reset(c);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher reset failed, ret=%d\n", ret);
    return ret;
  }
  if (is_gcm(self)) {
    // A null pointer or a zero length both become "no additional data"; the call is made all the
    // same.
    ret = mbedtls_cipher_update_ad(c, aad_len ? aad : nullptr, aad ? aad_len : 0);
    if (ret) {
      RTC_LOGE(LM_CRYPT, "cipher_update_ad failed, ret=%d\n", ret);
      return ret;
    }
  }
  return 0;
}

// Keys the direct block contexts of ECB and XTS; other modes keep the generic layer only.
int key_blocks(aes_context_t *self) {
  int ret = 0;
  unsigned bits = self->keyl * 8;
  if (is_mode(self, MBEDTLS_MODE_ECB)) {
    // ECB blocks do not depend on each other, so the padding block has one ciphertext per key. It
    // is computed once here, then appended by encryption and compared by decryption, which saves a
    // block operation per packet.
    ret = mbedtls_aes_setkey_enc(&self->ecb_enc, self->key, bits);
    if (ret == 0) ret = mbedtls_aes_setkey_dec(&self->ecb_dec, self->key, bits);
    if (ret == 0)
      ret = mbedtls_aes_crypt_ecb(&self->ecb_enc, MBEDTLS_AES_ENCRYPT, k_ecb_pad_block,
                                  self->ecb_pad_cipher);
  } else if (is_mode(self, MBEDTLS_MODE_XTS)) {
    // The XTS key is two AES keys in a row, and bits covers both: AES-128-XTS has 32 key bytes,
    // passed as 256.
    ret = mbedtls_aes_xts_setkey_enc(&self->xts_enc, self->key, bits);
    if (ret == 0) ret = mbedtls_aes_xts_setkey_dec(&self->xts_dec, self->key, bits);
  }
  if (ret) RTC_LOGE(LM_CRYPT, "cipher setkey failed, ret=%d\n", ret);
  return ret ? -1 : 0;
}

// len must be a multiple of 16, which both callers have checked; otherwise the last step would
// read and write past it. A len of 0 does nothing and succeeds.
int ecb_blocks(mbedtls_aes_context *c, int mode, const uint8_t *in, uint32_t len, uint8_t *out) {
  for (uint32_t off = 0; off < len; off += AES_CONTEXT_BLOCK) {
    int ret = mbedtls_aes_crypt_ecb(c, mode, in + off, out + off);
    if (ret) return ret;
  }
  return 0;
}

// True for the modes that bypass the generic cipher layer and use the contexts keyed by
// key_blocks.
bool direct(const aes_context_t *self) {
  return is_mode(self, MBEDTLS_MODE_ECB) || is_mode(self, MBEDTLS_MODE_XTS);
}

// The XTS data unit is the fixed IV, as the generic layer's set_iv made it.
int direct_encrypt(aes_context_t *self, const uint8_t *in, uint32_t len, uint8_t *out) {
  if (is_mode(self, MBEDTLS_MODE_XTS))
    return mbedtls_aes_crypt_xts(&self->xts_enc, MBEDTLS_AES_ENCRYPT, len, self->iv, in, out);
  // The padding goes after the data, so out needs len + 16 bytes; an empty input gives the padding
  // block alone. The XTS branch above writes exactly len bytes.
  int ret = ecb_blocks(&self->ecb_enc, MBEDTLS_AES_ENCRYPT, in, len, out);
  if (ret == 0) memcpy(out + len, self->ecb_pad_cipher, AES_CONTEXT_BLOCK);
  return ret;
}

}  // namespace

// The result is zeroed and not ready: encryption and decryption refuse it until one of the init
// functions succeeds.
aes_context_t *aes_context_create(void) {
  auto *self = (aes_context_t *)kosu_calloc(1, sizeof(aes_context_t));
  if (!self) {
    RTC_LOGE(LM_CRYPT, "Malloc for aes_context failed\n");
    return nullptr;
  }
  self->type = CRYPTO_TYPE_AES;
  self->kdf = CRYPTO_KDF_V1;
  self->enc_ctx = (mbedtls_cipher_context_t *)kosu_malloc(sizeof(mbedtls_cipher_context_t));
  self->dec_ctx = (mbedtls_cipher_context_t *)kosu_malloc(sizeof(mbedtls_cipher_context_t));
  if (!self->enc_ctx || !self->dec_ctx) {
    RTC_LOGE(LM_CRYPT, "Malloc mbedtls_cipher_context_t failed\n");
    kosu_free(self->enc_ctx);
    kosu_free(self->dec_ctx);
    kosu_free(self);
    return nullptr;
  }
  // All mbedtls contexts are initialised here, used or not, so that destroy and key_cipher can
  // free them whatever happened in between.
  mbedtls_cipher_init(self->enc_ctx);
  mbedtls_cipher_init(self->dec_ctx);
  mbedtls_aes_init(&self->ecb_enc);
  mbedtls_aes_init(&self->ecb_dec);
  mbedtls_aes_xts_init(&self->xts_enc);
  mbedtls_aes_xts_init(&self->xts_dec);
  return self;
}

// The library contexts are released before the memory that holds them, and the structure is wiped
// before it is freed because it contains the key and IV.
void aes_context_destroy(aes_context_t *self) {
  if (!self) return;
  mbedtls_cipher_free(self->enc_ctx);
  mbedtls_cipher_free(self->dec_ctx);
  mbedtls_aes_free(&self->ecb_enc);
  mbedtls_aes_free(&self->ecb_dec);
  mbedtls_aes_xts_free(&self->xts_enc);
  mbedtls_aes_xts_free(&self->xts_dec);
  kosu_free(self->enc_ctx);
  kosu_free(self->dec_ctx);
  wipe(self, sizeof(*self));
  kosu_free(self);
}

int aes_context_init(aes_context_t *self, crypt_obj_config_t *config) {
  if (!self || !config || !config->mode_s) {
    RTC_LOGE(LM_CRYPT, "Check param null\n");
    return -1;
  }
  // Cleared first, so that a failed reconfiguration leaves a context that refuses work rather than
  // one mixing old and new settings.
  self->ready = 0;
  // The tag and additional-data steps follow the text in mode_s, while the GCM2 cipher below
  // follows mode_e, so the two fields must describe the same mode.
  self->type = strstr(config->mode_s, "GCM") ? CRYPTO_TYPE_AES_GCM : CRYPTO_TYPE_AES;
  const char *name = config->mode_s;
  self->kdf = CRYPTO_KDF_V1;
  // mbedtls has no cipher under a GCM2 name: these modes are ordinary AES-GCM with the salted
  // derivation, so the library's own name is looked up.
  if (config->mode_e == AES_128_GCM2 || config->mode_e == AES_256_GCM2) {
    self->kdf = CRYPTO_KDF_V2;
    name = config->mode_e == AES_128_GCM2 ? "AES-128-GCM" : "AES-256-GCM";
  }
  const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_string(name);
  if (!info) {
    RTC_LOGE(LM_CRYPT, "Get cipher info from %s failed\n", name);
    return -1;
  }
  self->cipher_info = info;
  uint32_t keyl = info->key_bitlen / 8, ivl = info->iv_size;
  if (keyl + ivl > k_derive_max || keyl > AES_CONTEXT_KEY_MAX || ivl > AES_CONTEXT_IV_MAX) {
    RTC_LOGE(LM_CRYPT, "key+iv=%u len is too long\n", keyl + ivl);
    return -1;
  }
  self->keyl = keyl;
  self->ivl = ivl;
  // Clears what a longer earlier key or IV would leave behind the new one.
  memset(self->key, 0, sizeof(self->key));
  memset(self->iv, 0, sizeof(self->iv));

  // The password is a counted byte string, so its length comes from count and not from a
  // terminator.
  const wev_string_t *pw = &config->regen_master_key;
  if (!pw->values || pw->count == 0) {
    RTC_LOGE(LM_CRYPT, "Check param null\n");
    RTC_LOGE(LM_CRYPT, "kdf failed, ret=%d\n", -1);
    RTC_LOGE(LM_CRYPT, "bytes_to_key failed\n");
    return -1;
  }
  uint8_t derived[k_derive_max];
  int ret;
  // The mode decides the derivation: GCM2 uses PBKDF2, AES_128_ECB the MD5 chain and the remaining
  // modes the SHA-1 chain. Changing a choice changes the keys, and peers would no longer
  // understand each other.
  if (self->kdf == CRYPTO_KDF_V2)
    ret = derive_v2(config, (const uint8_t *)pw->values, pw->count, derived, keyl + ivl);
  else
    ret = bytes_to_key(config->mode_e == AES_128_ECB ? MBEDTLS_MD_MD5 : MBEDTLS_MD_SHA1,
                       (const uint8_t *)pw->values, pw->count, derived, keyl + ivl);
  if (ret) {
    wipe(derived, sizeof(derived));
    RTC_LOGE(LM_CRYPT, "bytes_to_key failed\n");
    return -1;
  }
  // The derived bytes are the key followed directly by the IV: for AES-256-GCM, bytes 0 to 31 and
  // 32 to 43. ECB has an IV length of 0 and copies none.
  memcpy(self->key, derived, keyl);
  memcpy(self->iv, derived + keyl, ivl);
  wipe(derived, sizeof(derived));

  if (key_cipher(self->enc_ctx, self, MBEDTLS_ENCRYPT) ||
      key_cipher(self->dec_ctx, self, MBEDTLS_DECRYPT) || key_blocks(self))
    return -1;
  // Set only once both generic contexts and the direct ones are keyed.
  self->ready = 1;
  return 0;
}

// Takes the key and IV as they are, with no derivation, and leaves the kdf field untouched. iv may
// be null only when ivl is 0, as for ECB.
int aes_context_init_raw(aes_context_t *self, const char *cipher_name, const uint8_t *key,
                         uint32_t keyl, const uint8_t *iv, uint32_t ivl) {
  if (!self || !cipher_name || !key || (ivl && !iv)) {
    RTC_LOGE(LM_CRYPT, "Check param null\n");
    return -1;
  }
  self->ready = 0;
  const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_string(cipher_name);
  if (!info) {
    RTC_LOGE(LM_CRYPT, "Get cipher info from %s failed\n", cipher_name);
    return -1;
  }
  // The lengths must equal the cipher's own, not merely fit: a 16-byte key for an AES-256 cipher
  // is refused.
  if (keyl != info->key_bitlen / 8 || ivl != info->iv_size || keyl > AES_CONTEXT_KEY_MAX ||
      ivl > AES_CONTEXT_IV_MAX) {
    RTC_LOGE(LM_CRYPT, "key+iv=%u len is too long\n", keyl + ivl);
    return -1;
  }
  self->cipher_info = info;
  self->type = info->mode == MBEDTLS_MODE_GCM ? CRYPTO_TYPE_AES_GCM : CRYPTO_TYPE_AES;
  self->keyl = keyl;
  self->ivl = ivl;
  memset(self->key, 0, sizeof(self->key));
  memset(self->iv, 0, sizeof(self->iv));
  memcpy(self->key, key, keyl);
  if (ivl) memcpy(self->iv, iv, ivl);
  if (key_cipher(self->enc_ctx, self, MBEDTLS_ENCRYPT) ||
      key_cipher(self->dec_ctx, self, MBEDTLS_DECRYPT) || key_blocks(self))
    return -1;
  self->ready = 1;
  return 0;
}

// Returns the number of bytes written, or -1. The caller supplies whole blocks; this function adds
// only the ECB padding block or the GCM tag. data_aad is used in GCM alone.
int aes_context_encrypt(aes_context_t *self, uint8_t *data_org, uint32_t len_org, uint8_t *data_cry,
                        uint32_t len_cry, uint8_t *data_aad, uint32_t len_aad) {
  if (!self || !self->ready || (!data_org && len_org) || !data_cry) {
    RTC_LOGE(LM_CRYPT, "Check param null\n");
    return -1;
  }
  // 20 bytes are refused in every mode, GCM included. An empty input passes except in XTS, which
  // needs at least one block.
  if (len_org % AES_CONTEXT_BLOCK != 0 ||
      (is_mode(self, MBEDTLS_MODE_XTS) && len_org < AES_CONTEXT_BLOCK)) {
    RTC_LOGE(LM_CRYPT, "Invalid original data len %u\n", len_org);
    return -1;
  }
  // The output must have room for what is added: 32 bytes of input need 48 in ECB (padding) and in
  // GCM (tag), but 32 in XTS.
  uint32_t extra = is_mode(self, MBEDTLS_MODE_ECB) || is_gcm(self) ? AES_CONTEXT_BLOCK : 0;
  if (len_cry < len_org + extra) {
    RTC_LOGE(LM_CRYPT, "Invalid original data len %u\n", len_org);
    return -1;
  }
  if (direct(self)) {
    int ret = direct_encrypt(self, data_org, len_org, data_cry);
    if (ret == 0) return (int)(len_org + extra);
    char eb[128];
    RTC_LOGE(LM_CRYPT, "cipher_update failed, ret=%d\n", ret);
    RTC_LOGE(LM_CRYPT, "cipher_encrypt failed, err=%s\n", err_text(ret, eb, sizeof(eb)));
    return -1;
  }
  mbedtls_cipher_context_t *c = self->enc_ctx;
  size_t olen = 0, n = 0;
  int ret = restart(self, c, data_aad, len_aad);
  if (ret) goto fail;
  ret = mbedtls_cipher_update(c, data_org, len_org, data_cry, &olen);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher_update failed, ret=%d\n", ret);
    goto fail;
  }
  // finish writes behind what update produced, hence the offset and the running total in olen.
  ret = mbedtls_cipher_finish(c, data_cry + olen, &n);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher_finish failed, ret=%d\n", ret);
    goto fail;
  }
  olen += n;
  // GCM is tagged even without additional data: untagged GCM would be malleable.
  if (is_gcm(self)) {
    ret = mbedtls_cipher_write_tag(c, data_cry + olen, AES_CONTEXT_TAG_LEN);
    if (ret) {
      RTC_LOGE(LM_CRYPT, "cipher_write_tag failed, ret=%d\n", ret);
      goto fail;
    }
    olen += AES_CONTEXT_TAG_LEN;
  }
  RTC_LOGD(LM_CRYPT, "len_org=%u olen_all=%zu\n", len_org, olen);
  return (int)olen;
fail : {
  char eb[128];
  RTC_LOGE(LM_CRYPT, "cipher_encrypt failed, err=%s\n", err_text(ret, eb, sizeof(eb)));
  return -1;
}
}

// Returns the number of bytes written, or -1. In ECB this count includes the padding block, so 48
// bytes of ciphertext return 48 although 32 are data; aes_padding_len tells how many to take off.
int aes_context_decrypt(aes_context_t *self, uint8_t *data_cry, uint32_t len_cry, uint8_t *data_org,
                        uint32_t len_org, uint8_t *data_aad, uint32_t len_aad) {
  if (!self || !self->ready || !data_cry || !data_org) {
    RTC_LOGE(LM_CRYPT, "Check param null\n");
    return -1;
  }
  uint32_t tag = is_gcm(self) ? AES_CONTEXT_TAG_LEN : 0;
  bool ecb = is_mode(self, MBEDTLS_MODE_ECB);
  // Every length is checked before a byte is read: the tag must be there, ECB needs its
  // padding block and whole blocks, XTS at least one block.
  bool bad = len_cry < tag;
  if (!bad && ecb) bad = len_cry < AES_CONTEXT_BLOCK || len_cry % AES_CONTEXT_BLOCK != 0;
  if (!bad && is_mode(self, MBEDTLS_MODE_XTS)) bad = len_cry < AES_CONTEXT_BLOCK;
  // The first test has already ruled out len_cry < tag, so this subtraction cannot wrap. data_org
  // must hold everything but the tag, which in ECB includes the padding block.
  if (!bad) bad = len_org < len_cry - tag;
  if (bad) {
    RTC_LOGE(LM_CRYPT, "Invalid crypted data len %u\n", len_cry);
    return -1;
  }
  uint32_t body = len_cry - tag;
  if (ecb) {
    // The padding block decrypts to sixteen 16s exactly when it is their fixed ciphertext.
    uint32_t data = body - AES_CONTEXT_BLOCK;
    // Comparing before decrypting means a packet under another key is normally turned away without
    // writing to data_org.
    if (memcmp(data_cry + data, self->ecb_pad_cipher, AES_CONTEXT_BLOCK) != 0) {
      RTC_LOGE(LM_CRYPT, "ecb padding block mismatch\n");
      return -1;
    }
    int ret = ecb_blocks(&self->ecb_dec, MBEDTLS_AES_DECRYPT, data_cry, data, data_org);
    if (ret) {
      char eb[128];
      RTC_LOGE(LM_CRYPT, "cipher_update failed, ret=%d\n", ret);
      RTC_LOGE(LM_CRYPT, "cipher_decrypt failed, err=%s\n", err_text(ret, eb, sizeof(eb)));
      return -1;
    }
    // Writes the known plaintext of the padding block, so the output is the same as if every block
    // had been decrypted.
    memcpy(data_org + data, k_ecb_pad_block, AES_CONTEXT_BLOCK);
    return (int)body;
  }
  if (is_mode(self, MBEDTLS_MODE_XTS)) {
    // No tag exists in this mode, so body is the full len_cry.
    int ret = mbedtls_aes_crypt_xts(&self->xts_dec, MBEDTLS_AES_DECRYPT, body, self->iv, data_cry,
                                    data_org);
    if (ret) {
      char eb[128];
      RTC_LOGE(LM_CRYPT, "cipher_update failed, ret=%d\n", ret);
      RTC_LOGE(LM_CRYPT, "cipher_decrypt failed, err=%s\n", err_text(ret, eb, sizeof(eb)));
      return -1;
    }
    return (int)body;
  }
  mbedtls_cipher_context_t *c = self->dec_ctx;
  size_t olen = 0, n = 0;
  int ret = restart(self, c, data_aad, len_aad);
  if (ret) goto fail;
  ret = mbedtls_cipher_update(c, data_cry, body, data_org, &olen);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher_update failed, ret=%d\n", ret);
    goto fail;
  }
  ret = mbedtls_cipher_finish(c, data_org + olen, &n);
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher_finish failed, ret=%d\n", ret);
    goto fail;
  }
  olen += n;
  if (tag) {
    // The check comes after finish, when the plaintext is already in data_org. After a -1 the
    // caller must discard that buffer: its contents were not authenticated. A different key,
    // changed ciphertext or different additional data all end here.
    ret = mbedtls_cipher_check_tag(c, data_cry + body, AES_CONTEXT_TAG_LEN);
    if (ret) {
      RTC_LOGE(LM_CRYPT, "cipher_check_tag failed, ret=%d\n", ret);
      goto fail;
    }
  }
  return (int)olen;
fail : {
  char eb[128];
  RTC_LOGE(LM_CRYPT, "cipher_decrypt failed, err=%s\n", err_text(ret, eb, sizeof(eb)));
  return -1;
}
}

// 16 for ECB, else 0, also for a null or unconfigured context. The GCM tag is not counted, since
// decryption leaves it out of its result.
int aes_padding_len(aes_context_t *self) {
  return self && is_mode(self, MBEDTLS_MODE_ECB) ? AES_CONTEXT_BLOCK : 0;
}
