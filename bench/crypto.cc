// Channel packet encryption of a 1200-byte packet in every mode, against the raw cipher
// on the same bytes (mbedtls's generic cipher layer; SM4 has no mbedtls form, so its
// baseline is the bare SM4 context). Prints packets per second per core and the
// packet layer's overhead over the raw cipher. ECB and XTS are also measured against
// mbedtls's block calls (mbedtls_aes_crypt_ecb / _xts), which the packet layer uses.
#include <benchmark/benchmark.h>
#include <mbedtls/cipher.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kosu_mm.h"
#include "crypt_obj.h"
#include "rtc_crypt_aes.h"
#include "sm4.h"

namespace {

constexpr uint32_t k_len = 1200;
constexpr const char *k_salt = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const crypto_mode_e k_modes[] = {AES_128_XTS, AES_128_ECB, AES_256_XTS,  SM4_128_ECB,
                                 AES_128_GCM, AES_256_GCM, AES_128_GCM2, AES_256_GCM2};
const uint8_t k_pad_block[16] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

struct fixture {
  rtc_crypt_obj_t *obj = nullptr;
  rtc_packet_t pkt{};
  std::vector<uint8_t> plain, wire;
  mbedtls_cipher_context_t enc, dec;
  mbedtls_aes_context ecb_enc, ecb_dec;
  mbedtls_aes_xts_context xts_enc, xts_dec;
  bool xts = false;
  bool gcm = false, ecb = false, sm4 = false;
  std::vector<uint8_t> in, out;
  // ECB's padding block encrypted once per key, as the packet layer keeps it: both sides copy it
  // on encryption and compare it on decryption instead of a block call.
  uint8_t pad_cipher[16] = {};

  explicit fixture(crypto_mode_e mode) : plain(k_len) {
    for (uint32_t i = 0; i < k_len; i++) plain[i] = (uint8_t)(i * 13 + 7);
    crypt_obj_config_t cfg{};
    cfg.enable = 1;
    cfg.mode_e = mode;
    cfg.mode_s = crypto_mode_enum_to_string(mode);
    cfg.salt = k_salt;
    cfg.salt_type = "HEX";
    cfg.master_keys = "bench-key";
    cfg.app_id = "app";
    cfg.channel_name = "bench";
    obj = crypt_obj_create(&cfg);
    int size = crypt_obj_encrypted_size(obj, k_len);
    pkt.type = RTC_PACKET_TYPE_VIDEO;
    pkt.uid = 42;
    pkt.seq = 7;
    pkt.rtc_payload.values = (uint8_t *)kosu_malloc(size);
    pkt.rtc_payload.allocated = (uint32_t)size;
    restore_plain();
    crypt_obj_encrypt_pkt(obj, &pkt);
    wire.assign(pkt.rtc_payload.values, pkt.rtc_payload.values + pkt.rtc_payload.count);
    in.resize(size + 32);
    out.resize(size + 32);
    sm4 = mode == SM4_128_ECB;
    mbedtls_cipher_init(&enc);
    mbedtls_cipher_init(&dec);
    if (!sm4) {
      auto *a = (aes_context_t *)obj->m_cipher_context;
      gcm = a->cipher_info->mode == MBEDTLS_MODE_GCM;
      ecb = a->cipher_info->mode == MBEDTLS_MODE_ECB;
      mbedtls_cipher_setup(&enc, a->cipher_info);
      mbedtls_cipher_setup(&dec, a->cipher_info);
      mbedtls_cipher_setkey(&enc, a->key, a->keyl * 8, MBEDTLS_ENCRYPT);
      mbedtls_cipher_setkey(&dec, a->key, a->keyl * 8, MBEDTLS_DECRYPT);
      xts = a->cipher_info->mode == MBEDTLS_MODE_XTS;
    }
    mbedtls_aes_init(&ecb_enc);
    mbedtls_aes_init(&ecb_dec);
    mbedtls_aes_xts_init(&xts_enc);
    mbedtls_aes_xts_init(&xts_dec);
    if (ecb || xts) {
      auto *a = (aes_context_t *)obj->m_cipher_context;
      mbedtls_aes_setkey_enc(&ecb_enc, a->key, a->keyl * 8);
      mbedtls_aes_setkey_dec(&ecb_dec, a->key, a->keyl * 8);
      if (ecb) mbedtls_aes_crypt_ecb(&ecb_enc, MBEDTLS_AES_ENCRYPT, k_pad_block, pad_cipher);
      if (xts) {
        mbedtls_aes_xts_setkey_enc(&xts_enc, a->key, a->keyl * 8);
        mbedtls_aes_xts_setkey_dec(&xts_dec, a->key, a->keyl * 8);
      }
    }
  }
  ~fixture() {
    kosu_free(pkt.rtc_payload.values);
    crypt_obj_destroy(obj);
    mbedtls_cipher_free(&enc);
    mbedtls_cipher_free(&dec);
    mbedtls_aes_free(&ecb_enc);
    mbedtls_aes_free(&ecb_dec);
    mbedtls_aes_xts_free(&xts_enc);
    mbedtls_aes_xts_free(&xts_dec);
  }
  void restore_plain() {
    memcpy(pkt.rtc_payload.values, plain.data(), k_len);
    pkt.rtc_payload.count = k_len;
  }
  void restore_wire() {
    memcpy(pkt.rtc_payload.values, wire.data(), wire.size());
    pkt.rtc_payload.count = (uint32_t)wire.size();
  }

  // The raw cipher: the same restart, update, finish and tag steps on the same bytes.
  size_t raw(mbedtls_cipher_context_t *c, const uint8_t *src, size_t len, bool encrypt) {
    auto *a = (aes_context_t *)obj->m_cipher_context;
    size_t olen = 0, n = 0;
    mbedtls_cipher_set_iv(c, a->iv, a->ivl);
    mbedtls_cipher_reset(c);
    uint8_t aad[6] = {42, 0, 0, 0, 7, 0};
    if (gcm) mbedtls_cipher_update_ad(c, aad, sizeof(aad));
    if (ecb) {
      // The padding block: its cached ciphertext copied, or compared and not decrypted.
      if (!encrypt) {
        len -= 16;
        if (memcmp(src + len, pad_cipher, 16) != 0) return 0;
      }
      for (size_t i = 0; i < len; i += 16, olen += n)
        mbedtls_cipher_update(c, src + i, 16, out.data() + i, &n);
      if (encrypt) {
        memcpy(out.data() + olen, pad_cipher, 16);
        olen += 16;
      }
    } else {
      mbedtls_cipher_update(c, src, len, out.data(), &olen);
    }
    mbedtls_cipher_finish(c, out.data() + olen, &n);
    olen += n;
    if (gcm && encrypt) mbedtls_cipher_write_tag(c, out.data() + olen, 16), olen += 16;
    if (gcm && !encrypt) olen += mbedtls_cipher_check_tag(c, src + len, 16) == 0 ? 0 : 1;
    return olen;
  }

  // The block calls alone: every data block; ECB's padding block is the cached ciphertext,
  // copied on encryption and compared on decryption, as the packet layer does.
  void block(const uint8_t *src, size_t len, bool encrypt) {
    auto *a = (aes_context_t *)obj->m_cipher_context;
    int mode = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    if (xts) {
      mbedtls_aes_crypt_xts(encrypt ? &xts_enc : &xts_dec, mode, len, a->iv, src, out.data());
      return;
    }
    mbedtls_aes_context *c = encrypt ? &ecb_enc : &ecb_dec;
    if (!encrypt) {
      len -= 16;
      if (memcmp(src + len, pad_cipher, 16) != 0) abort();
    }
    for (size_t i = 0; i < len; i += 16) mbedtls_aes_crypt_ecb(c, mode, src + i, out.data() + i);
    if (encrypt) memcpy(out.data() + len, pad_cipher, 16);
  }
};

void block_enc(fixture &f) {
  memcpy(f.in.data(), f.plain.data(), k_len);
  f.block(f.in.data(), k_len, true);
  benchmark::DoNotOptimize(f.out[20]);
}
void block_dec(fixture &f) {
  memcpy(f.in.data(), f.wire.data(), f.wire.size());
  f.block(f.in.data() + CRYPT_OBJ_HEADER_LEN, f.wire.size() - CRYPT_OBJ_HEADER_LEN, false);
  benchmark::DoNotOptimize(f.out[20]);
}

// One packet-layer step and one raw step on the same fixture.
struct ops {
  void (*packet)(fixture &f);
  void (*raw)(fixture &f);
  void (*block)(fixture &f);
};

void packet_enc(fixture &f) {
  f.restore_plain();
  if (crypt_obj_encrypt_pkt(f.obj, &f.pkt) != 0) abort();
  benchmark::DoNotOptimize(f.pkt.rtc_payload.values[20]);
}
void raw_enc(fixture &f) {
  memcpy(f.in.data(), f.plain.data(), k_len);  // the same restore as the packet step
  if (f.sm4)
    sm4_encrypt((sm4_context_t *)f.obj->m_cipher_context, f.in.data(), k_len, f.out.data(),
                (int)f.out.size());
  else
    f.raw(&f.enc, f.in.data(), k_len, true);
  benchmark::DoNotOptimize(f.out[20]);
}
void packet_dec(fixture &f) {
  f.restore_wire();
  if (crypt_obj_decrypt_pkt(f.obj, &f.pkt) != 0) abort();
  benchmark::DoNotOptimize(f.pkt.rtc_payload.values[20]);
}
void raw_dec(fixture &f) {
  size_t body = f.wire.size() - CRYPT_OBJ_HEADER_LEN - (f.gcm ? 16 : 0);
  memcpy(f.in.data(), f.wire.data(), f.wire.size());
  if (f.sm4)
    sm4_decrypt((sm4_context_t *)f.obj->m_cipher_context, f.in.data() + CRYPT_OBJ_HEADER_LEN,
                (int)body, f.out.data(), (int)f.out.size());
  else
    f.raw(&f.dec, f.in.data() + CRYPT_OBJ_HEADER_LEN, body, false);
  benchmark::DoNotOptimize(f.out[20]);
}

struct result {
  double pkt_ns, raw_ns, block_ns;  // block_ns is 0 for modes without block calls
  double over_raw, over_block;      // medians of the rounds' ratios
};
std::map<std::string, result> g_results;

double median(std::vector<double> &v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Packet, raw and block steps alternate in batches inside one run, so load and clock drift on
// a shared machine hit all alike. The overheads are the median of each round's ratio of the
// adjacent batches: a shared processor's speed moves in spells longer than a round, and the
// fastest batches of two steps may come from different spells (the rates are the means,
// pkt_ns and blk_ns the fastest batches).
void pair(benchmark::State &st, crypto_mode_e mode, bool encrypt, std::string name) {
  fixture f(mode);
  ops o = encrypt ? ops{packet_enc, raw_enc, block_enc} : ops{packet_dec, raw_dec, block_dec};
  bool blocks = f.ecb || f.xts;
  constexpr int k_batch = 16;
  double pkt = 0, raw = 0, blk = 0;
  double pkt_min = 1e300, raw_min = 1e300, blk_min = 1e300;
  std::vector<double> over_raw, over_blk;
  over_raw.reserve(st.max_iterations);
  over_blk.reserve(blocks ? st.max_iterations : 0);
  using clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = clock::now();
    for (int i = 0; i < k_batch; i++) o.packet(f);
    auto t1 = clock::now();
    for (int i = 0; i < k_batch; i++) o.raw(f);
    auto t2 = clock::now();
    if (blocks)
      for (int i = 0; i < k_batch; i++) o.block(f);
    auto t3 = clock::now();
    const double a = std::chrono::duration<double, std::nano>(t1 - t0).count(),
                 b = std::chrono::duration<double, std::nano>(t2 - t1).count(),
                 c = std::chrono::duration<double, std::nano>(t3 - t2).count();
    pkt += a, raw += b, blk += c;
    pkt_min = std::min(pkt_min, a), raw_min = std::min(raw_min, b), blk_min = std::min(blk_min, c);
    over_raw.push_back(a / b);
    if (blocks) over_blk.push_back(a / c);
  }
  double n = (double)st.iterations() * k_batch;
  const double o_raw = median(over_raw), o_blk = blocks ? median(over_blk) : 0;
  st.counters["pkt/s"] = n * 1e9 / pkt;
  st.counters["raw/s"] = n * 1e9 / raw;
  st.counters["overhead%"] = (o_raw - 1) * 100;
  st.counters["pkt_ns"] = pkt_min / k_batch;
  if (blocks) {
    st.counters["over_block%"] = (o_blk - 1) * 100;
    st.counters["blk_ns"] = blk_min / k_batch;
  }
  g_results[name] = {pkt_min / k_batch, raw_min / k_batch, blocks ? blk_min / k_batch : 0, o_raw,
                     o_blk};
}

}  // namespace

int main(int argc, char **argv) {
  for (crypto_mode_e m : k_modes) {
    std::string name = crypto_mode_enum_to_string(m);
    for (bool enc : {true, false}) {
      std::string bname = std::string(enc ? "encrypt/" : "decrypt/") + name;
      benchmark::RegisterBenchmark(bname.c_str(), pair, m, enc, bname);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf(
      "\n1200-byte packets per second per core at the fastest batch (packet layer / raw cipher)\n"
      "and the median over the rounds of the overhead; 'blk ovh' is the overhead over mbedtls's\n"
      "block calls alone (ECB and XTS)\n"
      "baselines (same work): the same 1200 bytes through the raw cipher or the block calls,\n"
      "ECB's padding block on every side copied from its cached ciphertext on encryption and\n"
      "compared with it on decryption (75 block calls a packet, as the packet layer makes)\n");
  printf("%-14s %12s %12s %9s %9s %12s %12s %9s %9s\n", "mode", "enc pkt/s", "raw enc/s", "enc ovh",
         "blk ovh", "dec pkt/s", "raw dec/s", "dec ovh", "blk ovh");
  auto blk = [](const result &r) {
    static char buf[16];
    if (r.block_ns <= 0) return "-";
    snprintf(buf, sizeof(buf), "%.1f%%", (r.over_block - 1) * 100);
    return (const char *)buf;
  };
  for (crypto_mode_e m : k_modes) {
    std::string name = crypto_mode_enum_to_string(m);
    auto e = g_results.find("encrypt/" + name), d = g_results.find("decrypt/" + name);
    if (e == g_results.end() || d == g_results.end()) continue;  // filtered out
    std::string eb = blk(e->second), db = blk(d->second);
    printf("%-14s %12.0f %12.0f %8.1f%% %9s %12.0f %12.0f %8.1f%% %9s\n", name.c_str(),
           1e9 / e->second.pkt_ns, 1e9 / e->second.raw_ns, (e->second.over_raw - 1) * 100,
           eb.c_str(), 1e9 / d->second.pkt_ns, 1e9 / d->second.raw_ns,
           (d->second.over_raw - 1) * 100, db.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
