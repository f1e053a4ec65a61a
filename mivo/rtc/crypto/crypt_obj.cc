// Crypt objects: packet encryption and decryption behind a time, seq, length and checksum header.
#include "crypt_obj.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rtc_crypt_aes.h"
#include "sm4.h"
#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

constexpr uint32_t k_hdr = CRYPT_OBJ_HEADER_LEN;
constexpr uint32_t k_tag = 16;
constexpr uint32_t k_block = 16;
constexpr uint32_t k_scratch_min = 2048;
// The header starts 6 bytes into the scratch area so the ciphertext after it is 16-byte
// aligned; unaligned cipher output costs several percent.
constexpr uint32_t k_align_skew = 16 - CRYPT_OBJ_HEADER_LEN;
constexpr uint32_t k_wire_max = CRYPT_OBJ_PAYLOAD_MAX + CRYPT_OBJ_OVERHEAD_MAX;
static_assert(k_hdr == 4 + 2 + 2 + 2, "header: time, seq, length, checksum");

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
void put_be32(uint8_t *p, uint32_t v) {
  put_be16(p, (uint16_t)(v >> 16));
  put_be16(p + 2, (uint16_t)v);
}
uint16_t get_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get_be32(const uint8_t *p) { return (uint32_t)get_be16(p) << 16 | get_be16(p + 2); }

uint32_t round16(uint32_t n) { return (n + k_block - 1) / k_block * k_block; }

// Byte sum of aligned 16-byte blocks, added one at a time as a cipher loop passes them.
struct block_sum {
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  void add(const uint8_t *b) {
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_load_si128((const __m128i *)b), _mm_setzero_si128()));
  }
  uint64_t total() const {
    return (uint64_t)_mm_cvtsi128_si64(acc) +
           (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
  }
#else
  uint64_t sum = 0;
  void add(const uint8_t *b) {
    for (uint32_t i = 0; i < k_block; i++) sum += b[i];
  }
  uint64_t total() const { return sum; }
#endif
};

// Sum of the bytes mod 65536. SSE2 sums 16 bytes per instruction; elsewhere the even and
// odd bytes add up in 16-bit lanes, folded before a lane can overflow (128 * 510).
uint16_t checksum(const uint8_t *p, uint32_t n) {
  uint64_t total = 0;
  uint32_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; n - i >= 16; i += 16)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128((const __m128i *)(p + i)), zero));
  total =
      (uint64_t)_mm_cvtsi128_si64(acc) + (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
#else
  constexpr uint64_t k_lo = 0x00ff00ff00ff00ffull;
  while (n - i >= 8) {
    uint64_t lanes = 0;
    for (uint32_t steps = 0; steps < 128 && n - i >= 8; steps++, i += 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      lanes += (w & k_lo) + ((w >> 8) & k_lo);
    }
    for (int l = 0; l < 4; l++) total += (lanes >> (16 * l)) & 0xffff;
  }
#endif
  for (; i < n; i++) total += p[i];
  return (uint16_t)total;
}

void wipe(void *p, size_t n) {
  volatile uint8_t *v = (volatile uint8_t *)p;
  while (n--) *v++ = 0;
}

bool is_sm4(const crypto_context_t *c) { return c->type == CRYPTO_TYPE_SM4; }
bool is_gcm(const crypto_context_t *c) { return c->type == CRYPTO_TYPE_AES_GCM; }

void crypt_obj_destroy_cipher_ctx(rtc_crypt_obj_t *obj) {
  crypto_context_t *c = obj->m_cipher_context;
  obj->m_cipher_context = nullptr;
  if (!c) return;
  if (is_sm4(c))
    sm4_context_destroy((sm4_context_t *)c);
  else
    aes_context_destroy((aes_context_t *)c);
}

// The working buffer: rtc_payload, or payload while rtc_payload is empty.
struct work_buf {
  bool from_payload;
  uint8_t *data;
  uint32_t len;
  uint32_t alloc;
};

work_buf take_work_buf(const rtc_packet_t *pkt) {
  if (pkt->rtc_payload.count != 0)
    return {false, pkt->rtc_payload.values, pkt->rtc_payload.count, pkt->rtc_payload.allocated};
  return {true, (uint8_t *)pkt->payload.values, pkt->payload.count, pkt->payload.allocated};
}

bool reserve(rtc_crypt_obj_t *obj, uint32_t need) {
  if (need <= obj->m_scratch_cap) return true;
  uint32_t cap = obj->m_scratch_cap ? obj->m_scratch_cap : k_scratch_min;
  while (cap < need) cap *= 2;
  auto *p = (uint8_t *)kosu_malloc(cap);
  if (!p) return false;
  if (obj->m_scratch) {
    wipe(obj->m_scratch, obj->m_scratch_cap);
    kosu_free(obj->m_scratch);
  }
  obj->m_scratch = p;
  obj->m_scratch_cap = cap;
  return true;
}

// The block holding the result replaces the working buffer (an owned one is freed unless it
// is that block).
void adopt(rtc_packet_t *pkt, const work_buf &w, uint8_t *block, uint32_t block_size,
           uint32_t len) {
  if (block != w.data && w.alloc && w.data) kosu_free(w.data);
  if (w.from_payload) {
    // An owned but empty rtc_payload block is replaced too.
    if (pkt->rtc_payload.allocated && pkt->rtc_payload.values &&
        pkt->rtc_payload.values != w.data && pkt->rtc_payload.values != block)
      kosu_free(pkt->rtc_payload.values);
    pkt->payload.values = block;
    pkt->payload.count = (uint16_t)len;
    pkt->payload.allocated = (uint16_t)block_size;
  }
  pkt->rtc_payload.values = block;
  pkt->rtc_payload.count = len;
  pkt->rtc_payload.allocated = block_size;
}

// The result stays in the packet's own block when that block is owned and large enough.
bool commit(rtc_packet_t *pkt, const work_buf &w, const uint8_t *bytes, uint32_t len) {
  uint8_t *block;
  uint32_t block_size;
  if (w.alloc >= len && w.data) {
    memmove(w.data, bytes, len);
    block = w.data;
    block_size = w.alloc;
  } else {
    block = (uint8_t *)kosu_malloc(len ? len : 1);
    if (!block) return false;
    memcpy(block, bytes, len);
    block_size = len ? len : 1;
  }
  adopt(pkt, w, block, block_size, len);
  return true;
}

bool is_ecb(const crypto_context_t *c) {
  const auto *a = (const aes_context_t *)c;
  return !is_sm4(c) && a->ready && a->cipher_info && a->cipher_info->mode == MBEDTLS_MODE_ECB;
}

// Sum mod 65536 of n bytes of whole blocks, four blocks a step.
uint16_t block_checksum(const uint8_t *p, uint32_t n) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  uint32_t i = 0;
  for (; n - i >= 4 * k_block; i += 4 * k_block) {
    const __m128i ab =
        _mm_add_epi64(_mm_sad_epu8(_mm_loadu_si128((const __m128i *)(p + i)), zero),
                      _mm_sad_epu8(_mm_loadu_si128((const __m128i *)(p + i + k_block)), zero));
    const __m128i cd =
        _mm_add_epi64(_mm_sad_epu8(_mm_loadu_si128((const __m128i *)(p + i + 2 * k_block)), zero),
                      _mm_sad_epu8(_mm_loadu_si128((const __m128i *)(p + i + 3 * k_block)), zero));
    acc = _mm_add_epi64(acc, _mm_add_epi64(ab, cd));
  }
  for (; i < n; i += k_block)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128((const __m128i *)(p + i)), zero));
  return (uint16_t)((uint64_t)_mm_cvtsi128_si64(acc) +
                    (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#else
  return checksum(p, n);
#endif
}

// AES-ECB decryption of a packet whose lengths are checked, straight into its result block,
// then one pass for the checksum: no temporary, no scratch copy, nothing but the block call in
// the cipher loop. In the packet's own block the plaintext lands 10 bytes below its
// ciphertext, so each block's result overlaps the first 6 bytes of its own ciphertext: every
// output byte of a block cipher depends on every input byte, so the whole block is read before
// any of it is written, and a store never reaches ciphertext of a later block. A refused
// packet's own block is put back by encrypting its blocks again (ECB has no chaining), last
// first. 0 or -1.
int ecb_decrypt_pkt(aes_context_t *a, rtc_packet_t *pkt, const work_buf &w, uint32_t hlen,
                    uint16_t hsum) {
  const uint8_t *cry = w.data + k_hdr;
  const uint32_t data = round16(hlen);
  // The padding block decrypts to sixteen 16s exactly when it is their fixed ciphertext.
  if (memcmp(cry + data, a->ecb_pad_cipher, k_block) != 0) {
    RTC_LOGE(LM_CRYPT, "ecb padding block mismatch\n");
    RTC_LOGE(LM_CRYPT, "[crypt_obj] decrypt failed, %d != %u\n", -1, hlen);
    return -1;
  }
  const bool own = w.data && w.alloc >= w.len;
  uint8_t *dst = own ? w.data : (uint8_t *)kosu_malloc(data ? data : 1);
  if (!dst) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] malloc for data_all_org failed\n");
    return -1;
  }
  uint8_t hdr[k_hdr];
  memcpy(hdr, w.data, k_hdr);
  int ret = 0;
  uint32_t done = 0;
  for (; done < data; done += k_block) {
    ret = mbedtls_aes_crypt_ecb(&a->ecb_dec, MBEDTLS_AES_DECRYPT, cry + done, dst + done);
    if (ret) break;
  }
  uint8_t nz = 0;
  uint16_t sum = 0;
  if (ret == 0) {
    for (uint32_t i = hlen; i < data; i++) nz |= dst[i];
    // The zero padding adds nothing, so the whole blocks' sum is the checksum's.
    sum = block_checksum(dst, data);
  }
  if (ret) {
    RTC_LOGE(LM_CRYPT, "cipher_update failed, ret=%d\n", ret);
    RTC_LOGE(LM_CRYPT, "[crypt_obj] decrypt failed, %d != %u\n", -1, hlen);
  } else if (nz) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] padding check failed\n");
  } else if (sum != hsum) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] checksum failed, %u:%u\n", (unsigned)sum, (unsigned)hsum);
  } else {
    adopt(pkt, w, dst, own ? w.alloc : (data ? data : 1), hlen);
    return 0;
  }
  if (!own) {
    wipe(dst, data);
    kosu_free(dst);
    return -1;
  }
  alignas(16) uint8_t tmp[k_block];
  for (uint32_t off = done; off > 0; off -= k_block) {
    mbedtls_aes_crypt_ecb(&a->ecb_enc, MBEDTLS_AES_ENCRYPT, dst + off - k_block, tmp);
    memcpy(w.data + k_hdr + off - k_block, tmp, k_block);
  }
  memcpy(w.data, hdr, k_hdr);
  wipe(tmp, sizeof(tmp));
  return -1;
}

uint32_t header_time(const rtc_crypt_obj_t *obj, const rtc_packet_t *pkt) {
  if (!obj->m_call_context) return 0;
  return (uint32_t)((pkt->sent_ts + obj->m_server_ts - obj->m_local_ts) / 1000);
}

// The header before a packet's ciphertext: time, seq (or for reliable data a 32-bit length),
// length, checksum.
void put_header(uint8_t *out, const rtc_crypt_obj_t *obj, const rtc_packet_t *pkt, uint32_t len,
                uint16_t sum) {
  put_be32(out, header_time(obj, pkt));
  if (pkt->type == RTC_PACKET_TYPE_RDT) {
    put_be32(out + 4, len);
  } else {
    put_be16(out + 4, pkt->seq);
    put_be16(out + 6, (uint16_t)len);
  }
  put_be16(out + 8, sum);
}

// AES-ECB encryption in the packet's own block when that block has room for the result: blocks
// last first, each read whole before its ciphertext is stored 10 bytes further on (so a store
// never reaches plaintext not yet read), the checksum summed on the way and the header written
// last; neither a scratch copy nor a copy back. The block calls of a keyed context do not fail.
// False when the block is too small (the scratch path runs).
bool ecb_encrypt_in_place(const rtc_crypt_obj_t *obj, aes_context_t *a, rtc_packet_t *pkt,
                          const work_buf &w, uint32_t out_len) {
  const uint32_t L = w.len, padded = round16(L);
  if (!w.data || w.alloc < out_len) return false;
  uint8_t *p = w.data;
  memcpy(p + k_hdr + padded, a->ecb_pad_cipher, k_block);
  alignas(16) uint8_t tmp[k_block];
  block_sum sum;
  for (uint32_t off = padded; off > 0;) {
    off -= k_block;
    const uint32_t n = L - off;
    if (n >= k_block) {
      memcpy(tmp, p + off, k_block);
    } else {
      memset(tmp, 0, k_block);
      memcpy(tmp, p + off, n);
    }
    sum.add(tmp);
    mbedtls_aes_crypt_ecb(&a->ecb_enc, MBEDTLS_AES_ENCRYPT, tmp, p + k_hdr + off);
  }
  const uint64_t total = sum.total();
  wipe(tmp, sizeof(tmp));
  pkt->checksum = (uint16_t)total;
  put_header(p, obj, pkt, L, (uint16_t)total);
  adopt(pkt, w, p, w.alloc, out_len);
  return true;
}

// Bytes the cipher adds after the (AES: zero-padded) plaintext, -1 when it cannot run.
int cipher_extra(const crypto_context_t *c, uint32_t plain_len) {
  if (is_sm4(c)) return sm4_padding_len((int)plain_len, true);
  return aes_padding_len((aes_context_t *)c) + (is_gcm(c) ? (int)k_tag : 0);
}

}  // namespace

int _get_aad_auth_data(rtc_packet_t *pkt, uint8_t *aadbuf, int *addlen) {
  if (!pkt || !aadbuf || !addlen) return -1;
  if (pkt->type == RTC_PACKET_TYPE_STREAM_MESSAGE) {
    aadbuf[0] = (uint8_t)pkt->checksum;
    aadbuf[1] = (uint8_t)(pkt->checksum >> 8);
    *addlen = 2;
    return 0;
  }
  uint16_t seq = pkt->type == RTC_PACKET_TYPE_RDT ? 0 : pkt->seq;
  for (int i = 0; i < 4; i++) aadbuf[i] = (uint8_t)(pkt->uid >> (8 * i));
  aadbuf[4] = (uint8_t)seq;
  aadbuf[5] = (uint8_t)(seq >> 8);
  *addlen = 6;
  return 0;
}

int crypt_obj_set_config(rtc_crypt_obj_t *obj, crypt_obj_config_t *config) {
  if (!obj || !config) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Invalid args\n");
    return -1;
  }
  if (obj->m_call_context && config->call_context != obj->m_call_context)
    RTC_LOGW(LM_CRYPT, "[crypt_obj] call_context is not equal\n");
  const char *mode_s = config->mode_s ? config->mode_s : "";
  obj->m_enable = config->enable;
  if (!config->enable) {
    crypt_obj_destroy_cipher_ctx(obj);
    obj->m_call_context = config->call_context;
    RTC_LOGN(LM_CRYPT, "[crypt_obj] set config enable(%d) mode=(%s) success\n", (int)obj->m_enable,
             mode_s);
    return 0;
  }
  // Whatever happens below, the old context no longer matches the configuration.
  crypt_obj_destroy_cipher_ctx(obj);

  crypto_mode_e mode = config->mode_e;
  const char *name =
      (mode >= AES_128_XTS && mode < CRYPTO_MODE_END) ? crypto_mode_enum_to_string(mode) : nullptr;
  uint8_t *pw = nullptr;
  size_t pw_len = 0;
  int ret = -1;
  // The name and the value must agree: the name picks the cipher, the value the derivation.
  if (!name || !config->mode_s || crypto_mode_string_to_enum(config->mode_s) != mode) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] unsupported mode %d\n", (int)mode);
    goto out;
  }
  if (!config->app_id || !config->channel_name || !config->master_keys) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] some keys is null, app_id=%d cname=%d mkeys=%d\n",
             !!config->app_id, !!config->channel_name, !!config->master_keys);
    RTC_LOGE(LM_CRYPT, "Get master key failed\n");
    goto out;
  }
  {
    size_t a = strlen(config->app_id), c = strlen(config->channel_name),
           k = strlen(config->master_keys);
    if (!a || !c || !k)
      RTC_LOGW(LM_CRYPT, "[crypt_obj] some keys is empty, appid=%d cname=%d mkeys=%d\n", (int)!!a,
               (int)!!c, (int)!!k);
    pw_len = a + c + k;
    if (pw_len > 0xFFFE) {
      RTC_LOGE(LM_CRYPT, "Get master key failed\n");
      goto out;
    }
    // application id || channel name || key, no separators, no terminator counted.
    pw = (uint8_t *)kosu_malloc(pw_len + 1);
    memcpy(pw, config->app_id, a);
    memcpy(pw + a, config->channel_name, c);
    memcpy(pw + a + c, config->master_keys, k);
    pw[pw_len] = 0;
    config->regen_master_key.values = pw;
    config->regen_master_key.count = (uint16_t)pw_len;
    config->regen_master_key.allocated = (uint16_t)(pw_len + 1);
  }
  if (mode == SM4_128_ECB) {
    sm4_context_t *sm4 = sm4_context_create();
    if (!sm4) {
      RTC_LOGE(LM_CRYPT, "[crypt_obj] malloc for sm4 context failed\n");
      goto out;
    }
    uint8_t key[SM4_KEY_SIZE];
    sm4_key_from_password(pw, pw_len, key);
    int r = sm4_init_context(sm4, key, SM4_KEY_SIZE, SM4_CIPHER_MODE_ECB, true);
    wipe(key, sizeof(key));
    if (r != 0) {
      RTC_LOGE(LM_CRYPT, "sm4_init_context failed\n");
      RTC_LOGE(LM_CRYPT, "[crypt_obj] set sm4_context failed\n");
      RTC_LOGE(LM_CRYPT, "[crypt_obj] set sm4 config failed\n");
      sm4_context_destroy(sm4);
      goto out;
    }
    obj->m_cipher_context = (crypto_context_t *)sm4;
  } else {
    aes_context_t *aes = aes_context_create();
    if (!aes) {
      RTC_LOGE(LM_CRYPT, "[crypt_obj] malloc for aes context failed\n");
      goto out;
    }
    if (aes_context_init(aes, config) != 0) {
      RTC_LOGE(LM_CRYPT, "aes_init_context failed\n");
      RTC_LOGE(LM_CRYPT, "[crypt_obj] set aes_context failed\n");
      RTC_LOGE(LM_CRYPT, "[crypto_obj] set aes config failed\n");
      aes_context_destroy(aes);
      goto out;
    }
    obj->m_cipher_context = (crypto_context_t *)aes;
  }
  obj->m_mode_e = mode;
  obj->m_mode_s = name;
  obj->m_call_context = config->call_context;
  ret = 0;
out:
  if (pw) {
    wipe(pw, pw_len + 1);
    kosu_free(pw);
  }
  config->regen_master_key.values = nullptr;
  config->regen_master_key.count = 0;
  config->regen_master_key.allocated = 0;
  if (ret == 0)
    RTC_LOGN(LM_CRYPT, "[crypt_obj] set config enable(%d) mode=(%s) success\n", (int)obj->m_enable,
             mode_s);
  else
    RTC_LOGE(LM_CRYPT, "[crypt_obj] set config enable(%d) mode=(%s) failed\n", (int)obj->m_enable,
             mode_s);
  return ret;
}

rtc_crypt_obj_t *crypt_obj_create(crypt_obj_config_t *config) {
  if (!config) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Invalid args\n");
    return nullptr;
  }
  auto *obj = (rtc_crypt_obj_t *)kosu_calloc(1, sizeof(rtc_crypt_obj_t));
  if (!obj) return nullptr;
  if (!config->enable) {
    obj->m_call_context = config->call_context;
    RTC_LOGN(LM_CRYPT, "[crypt_obj] Crypt is off\n");
    return obj;
  }
  if (crypt_obj_set_config(obj, config) != 0 || !reserve(obj, k_scratch_min)) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] set failed\n");
    RTC_LOGE(LM_CRYPT, "[crypt_obj] create ex failed\n");
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Create crypt_obj for failed\n");
    crypt_obj_destroy(obj);
    return nullptr;
  }
  return obj;
}

void crypt_obj_destroy(rtc_crypt_obj_t *obj) {
  if (!obj) return;
  crypt_obj_destroy_cipher_ctx(obj);
  if (obj->m_scratch) {
    wipe(obj->m_scratch, obj->m_scratch_cap);
    kosu_free(obj->m_scratch);
  }
  kosu_free(obj);
}

void crypt_obj_set_time_base(rtc_crypt_obj_t *obj, uint64_t server_ts, uint64_t local_ts) {
  if (!obj) return;
  obj->m_server_ts = server_ts;
  obj->m_local_ts = local_ts;
}

int crypt_obj_encrypted_size(const rtc_crypt_obj_t *obj, uint32_t plain_len) {
  if (!obj || !obj->m_cipher_context || plain_len > CRYPT_OBJ_PAYLOAD_MAX) return -1;
  const crypto_context_t *c = obj->m_cipher_context;
  int extra = cipher_extra(c, plain_len);
  if (extra < 0) return -1;
  // XTS needs at least one block; an empty payload cannot be encrypted.
  if (!is_sm4(c) && plain_len == 0 && ((const aes_context_t *)c)->cipher_info &&
      ((const aes_context_t *)c)->cipher_info->mode == MBEDTLS_MODE_XTS)
    return -1;
  return (int)(k_hdr + (is_sm4(c) ? plain_len : round16(plain_len)) + (uint32_t)extra);
}

int crypt_obj_encrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt) {
  if (!obj || !pkt) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Invalid params\n");
    return -1;
  }
  crypto_context_t *ctx = obj->m_cipher_context;
  if (!ctx) {
    RTC_LOGE(LM_CRYPT, "Check cipher null\n");
    return -1;
  }
  work_buf w = take_work_buf(pkt);
  if (w.len && !w.data) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Invalid params\n");
    return -1;
  }
  bool rdt = pkt->type == RTC_PACKET_TYPE_RDT;
  // The header's length field is 16 bits except for reliable data; a longer packet
  // would reach the peer with a wrong length.
  if (w.len > CRYPT_OBJ_PAYLOAD_MAX || (!rdt && w.len > 0xFFFF)) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] payload too long %u\n", w.len);
    return -1;
  }
  bool sm4 = is_sm4(ctx);
  uint32_t L = w.len;
  uint32_t padded = sm4 ? L : round16(L);
  int extra = cipher_extra(ctx, L);
  if (extra < 0) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] encrypt failed\n");
    return -1;
  }
  uint32_t out_len = k_hdr + padded + (uint32_t)extra;
  if (w.from_payload && out_len > 0xFFFF) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] payload too long %u\n", w.len);
    return -1;
  }
  if (!sm4 && is_ecb(ctx) && ecb_encrypt_in_place(obj, (aes_context_t *)ctx, pkt, w, out_len))
    return 0;
  uint32_t pad_area = (!sm4 && padded != L) ? padded : 0;
  if (!reserve(obj, k_align_skew + out_len + pad_area)) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] malloc cry data %d failed\n", (int)out_len);
    return -1;
  }
  uint8_t *out = obj->m_scratch + k_align_skew;
  uint16_t sum = checksum(w.data, L);
  pkt->checksum = sum;

  put_header(out, obj, pkt, L, sum);

  int r;
  if (sm4) {
    r = sm4_encrypt((sm4_context_t *)ctx, w.data, (int)L, out + k_hdr, (int)(out_len - k_hdr));
  } else {
    uint8_t *in = w.data;
    if (pad_area) {
      in = out + out_len;
      memcpy(in, w.data, L);
      memset(in + L, 0, padded - L);
    }
    uint8_t aad[6];
    int aad_len = 0;
    if (is_gcm(ctx)) _get_aad_auth_data(pkt, aad, &aad_len);
    r = aes_context_encrypt((aes_context_t *)ctx, in, padded, out + k_hdr, out_len - k_hdr,
                            aad_len ? aad : nullptr, (uint32_t)aad_len);
  }
  if (r < 0 || (uint32_t)r != out_len - k_hdr) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] encrypt failed\n");
    return -1;
  }
  if (!commit(pkt, w, out, out_len)) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] malloc cry data %d failed\n", (int)out_len);
    return -1;
  }
  return 0;
}

int crypt_obj_decrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt) {
  if (!obj || !pkt) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Invalid params\n");
    return -1;
  }
  crypto_context_t *ctx = obj->m_cipher_context;
  if (!ctx) {
    RTC_LOGE(LM_CRYPT, "Check cipher null\n");
    return -1;
  }
  work_buf w = take_work_buf(pkt);
  uint32_t N = w.len;
  if (N && !w.data) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Invalid params\n");
    return -1;
  }
  bool sm4 = is_sm4(ctx);
  uint32_t T = is_gcm(ctx) ? k_tag : 0;
  // Lengths first: nothing of the header is read before the packet is known to hold it.
  if (sm4) {
    if (N < k_hdr) {
      RTC_LOGE(LM_CRYPT, "[crypt_obj] %u < %u\n", N, k_hdr);
      return -1;
    }
    if (N - k_hdr < k_block || (N - k_hdr) % k_block != 0 || N > k_wire_max) {
      RTC_LOGE(LM_CRYPT, "[crypt_obj] Check len failed, len_all_new=%d len_tag=%d\n", (int)N,
               (int)T);
      return -1;
    }
  } else if (!(N > k_hdr + T && (N - k_hdr) % k_block == 0) || N > k_wire_max) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] Check len failed, len_all_new=%d len_tag=%d\n", (int)N, (int)T);
    return -1;
  }
  const uint8_t *hdr = w.data;
  uint16_t hsum = get_be16(hdr + 8);
  pkt->checksum = hsum;
  bool rdt = pkt->type == RTC_PACKET_TYPE_RDT;
  uint32_t hlen;
  uint16_t hseq;
  if (rdt) {
    hlen = get_be32(hdr + 4);
    hseq = 0;
  } else {
    hseq = get_be16(hdr + 4);
    hlen = get_be16(hdr + 6);
  }
  if (pkt->type != RTC_PACKET_TYPE_STREAM_MESSAGE && hseq != pkt->seq) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] seq is not equal, %u:%u\n", (unsigned)hseq, (unsigned)pkt->seq);
    return -1;
  }
  // The stated length must be the one that produced this ciphertext size.
  uint32_t body = N - k_hdr - T;
  bool len_ok;
  if (sm4)
    len_ok = hlen < body && body - hlen <= k_block && (hlen + (k_block - hlen % k_block)) == body;
  else
    len_ok = hlen <= CRYPT_OBJ_PAYLOAD_MAX &&
             round16(hlen) + (uint32_t)aes_padding_len((aes_context_t *)ctx) == body;
  if (!len_ok) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] decrypt failed, %d != %u\n", (int)body, hlen);
    return -1;
  }
  if (is_ecb(ctx)) return ecb_decrypt_pkt((aes_context_t *)ctx, pkt, w, hlen, hsum);
  if (!reserve(obj, body)) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] malloc for data_all_org failed\n");
    return -1;
  }
  uint8_t *plain = obj->m_scratch;
  int r;
  if (sm4) {
    r = sm4_decrypt((sm4_context_t *)ctx, w.data + k_hdr, (int)body, plain, (int)body);
  } else {
    uint8_t aad[6];
    int aad_len = 0;
    if (is_gcm(ctx)) _get_aad_auth_data(pkt, aad, &aad_len);
    r = aes_context_decrypt((aes_context_t *)ctx, w.data + k_hdr, N - k_hdr, plain, body,
                            aad_len ? aad : nullptr, (uint32_t)aad_len);
  }
  if (r < 0 || (uint32_t)r < hlen) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] decrypt failed, %d != %u\n", r, hlen);
    return -1;
  }
  if (!sm4) {
    uint8_t nz = 0;
    for (uint32_t i = hlen; i < round16(hlen); i++) nz |= plain[i];
    if (nz) {
      RTC_LOGE(LM_CRYPT, "[crypt_obj] padding check failed\n");
      return -1;
    }
  }
  uint16_t sum = checksum(plain, hlen);
  if (sum != hsum) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] checksum failed, %u:%u\n", (unsigned)sum, (unsigned)hsum);
    return -1;
  }
  if (!commit(pkt, w, plain, hlen)) {
    RTC_LOGE(LM_CRYPT, "[crypt_obj] malloc for data_all_org failed\n");
    return -1;
  }
  return 0;
}
