// The channel's packet encryption: golden packets, round trips, tampering, fail-closed
// configuration, the crypto manager and what reaches the log.
#include <gtest/gtest.h>
#include <mbedtls/cipher.h>

#include <mutex>
#include <optional>
#include <random>

#include "crypt_mgr.h"
#include "crypt_obj.h"
#include "rtc_crypt_aes.h"
#include "sm4.h"
#include "crypto_test_util.h"
#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "rtc_log_service.h"
#include "rtc_priv_cfg.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- log capture ----

class LogEnv : public ::testing::Environment {
 public:
  // googletest runs this before the first test, so the capturing printf is in place when the
  // objects start to log. Without it take_log would have nothing from the service to return.
  void SetUp() override {
    log_config_t cfg{};
    cfg.log_level = RTC_LOG_DEBUG;
    cfg.log_printf = capture_log;
    ASSERT_EQ(service_init_log(&cfg), 0);
    service_set_log_level(RTC_LOG_DEBUG);
  }
};
// Registration has to happen before the tests run, and a namespace-scope initialiser does it ahead
// of main. googletest takes ownership of the object, so nothing here deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new LogEnv);

// ---- helpers ----

struct channel_stub {
  int unused;
} g_channel;
// Gives a channel pointer that is not null but has no rtc_channel behind it. It can be stored and
// tested for null; reading a field through it would be invalid.
rtc_channel *fake_channel() { return reinterpret_cast<rtc_channel *>(&g_channel); }

const crypto_mode_e k_all_modes[] = {AES_128_XTS, AES_128_ECB, AES_256_XTS,  SM4_128_ECB,
                                     AES_128_GCM, AES_256_GCM, AES_128_GCM2, AES_256_GCM2};

// Adds in 32 bits and keeps the low 16, so the sum wraps at 65536. This is the checksum the packet
// header carries, taken over the plaintext without padding.
uint16_t byte_sum(const bytes &b) {
  uint32_t s = 0;
  for (uint8_t x : b) s += x;
  return (uint16_t)s;
}

// Relies on the enum order, with the four GCM modes last. A mode without a tag added after them
// would be counted as GCM and break the expected sizes.
bool is_gcm_mode(crypto_mode_e m) { return m >= AES_128_GCM; }

// The app and channel names are fixed, so two calls with the same mode and key give a sender and a
// receiver that understand each other. The GCM2 modes get a salt because they are refused without
// one.
rtc_crypt_obj_t *make_obj(crypto_mode_e mode, const char *key = "secret-key") {
  test_config t(mode, key, "app0123", "room1",
                (mode == AES_128_GCM2 || mode == AES_256_GCM2) ? k_test_salt_hex : "");
  t.cfg.call_context = fake_channel();
  return crypt_obj_create(&t.cfg);
}

// A packet whose rtc_payload owns a copy of `data`, with `room` bytes of storage.
struct owned_packet {
  rtc_packet_t pkt{};
  owned_packet(rtc_packet_type_e type, const bytes &data, size_t room = 0, uint16_t seq = 0x1234) {
    pkt.type = type;
    pkt.uid = 0x01020304;
    // Reliable data has no sequence number in its header, so such packets keep 0 whatever the
    // caller passes.
    pkt.seq = type == RTC_PACKET_TYPE_RDT ? 0 : seq;
    pkt.sent_ts = 5000;
    // Room below the data size is raised to it, so the default of 0 means an exact fit. With no
    // data and no room nothing is allocated, and the pointer stays null.
    size_t cap = std::max(room, data.size());
    if (cap) {
      pkt.rtc_payload.values = (uint8_t *)kosu_malloc(cap);
      pkt.rtc_payload.allocated = (uint32_t)cap;
      if (!data.empty()) memcpy(pkt.rtc_payload.values, data.data(), data.size());
    }
    pkt.rtc_payload.count = (uint32_t)data.size();
  }
  ~owned_packet() {
    // A nonzero allocated marks ownership. The pointer is read at destruction, so a block that
    // encryption put in place of the first one is the one freed.
    if (pkt.rtc_payload.allocated) kosu_free(pkt.rtc_payload.values);
  }
  bytes wire() const {
    return bytes(pkt.rtc_payload.values, pkt.rtc_payload.values + pkt.rtc_payload.count);
  }
  // A receiver's record of the same bytes.
  void set_wire(const bytes &w) {
    if (pkt.rtc_payload.allocated) kosu_free(pkt.rtc_payload.values);
    pkt.rtc_payload.values = (uint8_t *)kosu_malloc(w.size() ? w.size() : 1);
    pkt.rtc_payload.allocated = (uint32_t)(w.size() ? w.size() : 1);
    memcpy(pkt.rtc_payload.values, w.data(), w.size());
    pkt.rtc_payload.count = (uint32_t)w.size();
  }
};

// The raw cipher, straight through mbedtls, on hand-padded input.
bytes raw_aes(const aes_context_t *a, const bytes &in, const bytes &aad) {
  mbedtls_cipher_context_t c;
  mbedtls_cipher_init(&c);
  EXPECT_EQ(mbedtls_cipher_setup(&c, a->cipher_info), 0);
  // mbedtls takes the key length in bits. The key and IV are those the context under test derived,
  // so only the use of the cipher is checked independently here.
  EXPECT_EQ(mbedtls_cipher_setkey(&c, a->key, a->keyl * 8, MBEDTLS_ENCRYPT), 0);
  EXPECT_EQ(mbedtls_cipher_set_iv(&c, a->iv, a->ivl), 0);
  EXPECT_EQ(mbedtls_cipher_reset(&c), 0);
  bool gcm = a->cipher_info->mode == MBEDTLS_MODE_GCM;
  if (gcm) {
    // Additional data has to go in after the IV and reset and before the first data, since GCM
    // authenticates it first.
    EXPECT_EQ(mbedtls_cipher_update_ad(&c, aad.data(), aad.size()), 0);
  }
  bytes out(in.size() + 16);
  size_t olen = 0, n;
  // For ECB, mbedtls accepts exactly one block per update call, so the input is fed 16 bytes at a
  // time. The other modes take it in one call.
  if (a->cipher_info->mode == MBEDTLS_MODE_ECB) {
    for (size_t i = 0; i < in.size(); i += 16) {
      EXPECT_EQ(mbedtls_cipher_update(&c, in.data() + i, 16, out.data() + i, &n), 0);
      olen += n;
    }
  } else {
    EXPECT_EQ(mbedtls_cipher_update(&c, in.data(), in.size(), out.data(), &olen), 0);
  }
  EXPECT_EQ(mbedtls_cipher_finish(&c, out.data() + olen, &n), 0);
  olen += n;
  if (gcm) {
    // The tag exists only after finish, and it goes directly behind the ciphertext, where the
    // packet layout has it.
    EXPECT_EQ(mbedtls_cipher_write_tag(&c, out.data() + olen, 16), 0);
    olen += 16;
  }
  mbedtls_cipher_free(&c);
  out.resize(olen);
  return out;
}

// ---- mode names and the option check ----

TEST(CryptMode, NamesBothWays) {
  EXPECT_STREQ(crypto_mode_enum_to_string(AES_128_GCM2), "AES-128-GCM2");
  EXPECT_STREQ(crypto_mode_enum_to_string(SM4_128_ECB), "SM4-128-ECB");
  // Zero and the end marker lie just outside the valid range, and both must give null rather than
  // a neighbouring name.
  EXPECT_EQ(crypto_mode_enum_to_string((crypto_mode_e)0), nullptr);
  EXPECT_EQ(crypto_mode_enum_to_string(CRYPTO_MODE_END), nullptr);
  for (crypto_mode_e m : k_all_modes)
    EXPECT_EQ(crypto_mode_string_to_enum(crypto_mode_enum_to_string(m)), m);
  EXPECT_EQ(crypto_mode_string_to_enum("AES-128-GCM2"), AES_128_GCM2);
  EXPECT_EQ(crypto_mode_string_to_enum("AES-128-GCM"), AES_128_GCM);
  // A name must match as a whole. A prefix gives 0, and "AES-128-GCM" must not be mistaken for
  // "AES-128-GCM2" or the other way round.
  EXPECT_EQ(crypto_mode_string_to_enum("AES-128-GC"), 0);
  EXPECT_EQ(crypto_mode_string_to_enum(nullptr), 0);
}

// A single option is changed step by step, so each check depends on what the earlier lines left in
// it.
TEST(CryptMgr, OptionCheck) {
  crypto_option_t o{};
  EXPECT_FALSE(crypt_mgr_check_crypto_option(nullptr));
  EXPECT_TRUE(crypt_mgr_check_crypto_option(&o));  // off
  o.enable = true;
  o.mode = AES_128_GCM;
  EXPECT_FALSE(crypt_mgr_check_crypto_option(&o));  // empty key
  strcpy(o.key, "k");
  EXPECT_TRUE(crypt_mgr_check_crypto_option(&o));
  o.mode = (crypto_mode_e)0;
  EXPECT_FALSE(crypt_mgr_check_crypto_option(&o));
  o.mode = CRYPTO_MODE_END;
  EXPECT_FALSE(crypt_mgr_check_crypto_option(&o));
  o.mode = AES_128_GCM2;
  EXPECT_FALSE(crypt_mgr_check_crypto_option(&o));  // all-zero salt
  // One nonzero byte, even the last, is enough: the salt is refused when all 32 bytes are zero.
  o.salt[31] = 1;
  EXPECT_TRUE(crypt_mgr_check_crypto_option(&o));
  // Filling the whole array removes the terminator, so the check must stay within the array
  // instead of running strlen over it. The zero put at index 128 then leaves the longest valid
  // key.
  memset(o.key, 'x', sizeof(o.key));
  EXPECT_FALSE(crypt_mgr_check_crypto_option(&o));  // unterminated
  o.key[128] = 0;
  EXPECT_TRUE(crypt_mgr_check_crypto_option(&o));  // 128 characters is the limit
  o.mode = AES_128_GCM;
  memset(o.salt, 0, sizeof(o.salt));
  EXPECT_TRUE(crypt_mgr_check_crypto_option(&o));  // salt ignored outside GCM2
}

TEST(CryptMgr, FromOption) {
  crypto_option_t o{};
  // Starts at a value that is neither result, so the checks show that the function wrote it on
  // each path.
  int failed = -1;
  // Null alone is ambiguous: it means either that encryption is off or that the setup failed. The
  // failed flag tells them apart, and a caller that ignores it could continue unencrypted after a
  // refused option.
  EXPECT_EQ(crypt_mgr_create_with_option(&o, "c1", &failed), nullptr);
  EXPECT_EQ(failed, 0);  // off: no manager, no failure
  o.enable = true;
  o.mode = AES_256_GCM2;
  strcpy(o.key, "the-key");
  // The bytes are 0, 9, 18 and so on. The manager keeps them as text, two hex digits per byte,
  // which gives 64 characters starting with 000912.
  for (int i = 0; i < 32; i++) o.salt[i] = (uint8_t)(i * 9);
  rtc_crypt_mgr_t *m = crypt_mgr_create_with_option(&o, "c1", &failed);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(failed, 0);
  EXPECT_STREQ(m->m_mode, "AES-256-GCM2");
  EXPECT_STREQ(m->m_keys, "the-key");
  EXPECT_STREQ(m->m_salt_type, "HEX");
  ASSERT_EQ(strlen(m->m_salt), 64u);
  EXPECT_EQ(std::string(m->m_salt, 6), "000912");
  // Creating a manager with encryption on also has to leave the process-wide data_crypto setting
  // on.
  EXPECT_TRUE(rtc_global_priv_cfg_get()->data_crypto);
  crypt_mgr_destroy(m);
  o.mode = AES_128_GCM;
  m = crypt_mgr_create_with_option(&o, "c1", &failed);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->m_salt, "");
  crypt_mgr_destroy(m);
  o.mode = (crypto_mode_e)12;  // a bad option is refused and reported as a failure
  EXPECT_EQ(crypt_mgr_create_with_option(&o, "c1", &failed), nullptr);
  EXPECT_EQ(failed, 1);
  crypt_mgr_config_t cfg{1, "AES-128-GCM", nullptr, "HEX", nullptr};
  EXPECT_EQ(crypt_mgr_create(&cfg), nullptr);  // no key
  // One character above the limit of 128, so the direct route must apply the same bound as the
  // option check.
  std::string long_key(129, 'k');
  cfg.master_key = long_key.c_str();
  EXPECT_EQ(crypt_mgr_create(&cfg), nullptr);
  EXPECT_EQ(crypt_mgr_create(nullptr), nullptr);
  crypt_mgr_destroy(nullptr);
}

// ---- golden packets ----

// seq 0x1234, 17 bytes 1, 8, 15, ... (sum 969 = 0x03c9), sent 5000 ms, server time
// 1700000000000 ms stamped at local tick 1000 ms: header time 1700000004 = 0x6553f104.
const char *k_audio_header =
    "6553f104"
    "1234"
    "0011"
    "03c9";
// Reliable data puts a 32-bit length where the other types have a 16-bit sequence number and a
// 16-bit length. Both headers are therefore 10 bytes, and the checksum sits at offset 8 in each.
const char *k_rdt_header =
    "6553f104"
    "00000011"
    "03c9";

// Each packet is compared with one assembled by hand: a fixed header, then a body from the cipher
// alone. Sender and receiver could change the layout together and still pass a round trip, but not
// this test.
TEST(CryptObjGolden, EveryModeMatchesTheLayout) {
  bytes pt = pattern(17);
  for (crypto_mode_e m : k_all_modes) {
    for (rtc_packet_type_e type :
         {RTC_PACKET_TYPE_AUDIO, RTC_PACKET_TYPE_STREAM_MESSAGE, RTC_PACKET_TYPE_RDT}) {
      SCOPED_TRACE(testing::Message() << crypto_mode_enum_to_string(m) << " type " << type);
      rtc_crypt_obj_t *obj = make_obj(m);
      ASSERT_NE(obj, nullptr);
      // The packet was sent 4000 ms after the tick of the time base, which makes the header time
      // 1700000004 seconds.
      crypt_obj_set_time_base(obj, 1700000000000ull, 1000);
      owned_packet p(type, pt);
      ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
      EXPECT_EQ(p.pkt.checksum, 0x03c9);
      bytes want = hex(type == RTC_PACKET_TYPE_RDT ? k_rdt_header : k_audio_header);
      bytes body;
      if (m == SM4_128_ECB) {
        // SM4 pads itself (PKCS #7); 17 bytes -> 32.
        sm4_context_t *s = (sm4_context_t *)obj->m_cipher_context;
        body.resize(32);
        ASSERT_EQ(sm4_encrypt(s, pt.data(), 17, body.data(), 32), 32);
      } else {
        bytes in = pt;
        in.resize(32, 0);  // zero padding to 16
        // ECB adds a block of sixteen 16s after the zero padding, so its body is 48 bytes where
        // XTS has 32.
        if (m == AES_128_ECB) in.insert(in.end(), 16, 16);
        // The additional data is little-endian, unlike the header. A stream message binds its
        // checksum, 0x03c9 as c9 03; the other types bind the uid and then the sequence number,
        // which is 0 for reliable data. The value has no effect outside GCM.
        bytes aad;
        if (type == RTC_PACKET_TYPE_STREAM_MESSAGE)
          aad = hex("c903");
        else if (type == RTC_PACKET_TYPE_RDT)
          aad = hex("040302010000");
        else
          aad = hex("040302013412");
        body = raw_aes((aes_context_t *)obj->m_cipher_context, in, aad);
      }
      want.insert(want.end(), body.begin(), body.end());
      EXPECT_EQ(p.wire(), want);
      // The header is 10 bytes and the padded data 32. ECB adds 16 for its padding block and GCM
      // 16 for the tag, giving 58; XTS and SM4 stay at 42.
      size_t size = m == AES_128_ECB ? 58 : is_gcm_mode(m) ? 58 : 42;
      EXPECT_EQ(p.wire().size(), size);
      crypt_obj_destroy(obj);
    }
  }
}

TEST(CryptObjGolden, NoChannelMeansTimeZero) {
  // No channel is set on this configuration, unlike in make_obj, so the time field is zero even
  // though the packet's sent_ts is 5000.
  test_config t(AES_128_GCM);
  rtc_crypt_obj_t *obj = crypt_obj_create(&t.cfg);
  ASSERT_NE(obj, nullptr);
  owned_packet p(RTC_PACKET_TYPE_VIDEO, pattern(5));
  ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
  EXPECT_EQ(p.wire().size(), 42u);  // 10 + 16 + 16
  bytes w = p.wire();
  EXPECT_EQ(bytes(w.begin(), w.begin() + 4), bytes(4, 0));
  crypt_obj_destroy(obj);
}

// ---- round trips ----

int expected_size(crypto_mode_e m, uint32_t n) {
  // SM4 padding adds 1 to 16 bytes, so 15 gives 10 + 16 = 26 and 16 gives 10 + 32 = 42. Empty
  // input is refused by the cipher.
  if (m == SM4_128_ECB) return n == 0 ? -1 : (int)(10 + n + (16 - n % 16));
  if ((m == AES_128_XTS || m == AES_256_XTS) && n == 0) return -1;  // XTS needs a block
  // Rounds up to whole blocks: 17 becomes 32, 16 stays and 0 stays 0. An empty packet is then just
  // the header plus a padding block or tag, 26 bytes.
  int padded = (int)((n + 15) / 16 * 16);
  return 10 + padded + (m == AES_128_ECB ? 16 : 0) + (is_gcm_mode(m) ? 16 : 0);
}

TEST(CryptObjRoundTrip, EveryModeTypeAndSize) {
  const uint32_t sizes[] = {0, 1, 15, 16, 17, 1200};
  const rtc_packet_type_e types[] = {RTC_PACKET_TYPE_AUDIO, RTC_PACKET_TYPE_VIDEO,
                                     RTC_PACKET_TYPE_STREAM_MESSAGE, RTC_PACKET_TYPE_RDT};
  for (crypto_mode_e m : k_all_modes) {
    // Sender and receiver are separate objects, so success also shows that both derive the same
    // key and IV from equal configurations.
    rtc_crypt_obj_t *tx = make_obj(m), *rx = make_obj(m);
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);
    for (rtc_packet_type_e type : types) {
      for (uint32_t n : sizes) {
        SCOPED_TRACE(testing::Message()
                     << crypto_mode_enum_to_string(m) << " type " << type << " size " << n);
        bytes pt = pattern(n, (uint8_t)n);
        owned_packet p(type, pt);
        int want = expected_size(m, n);
        // A caller can ask for the size before encrypting. It must agree with what encryption then
        // produces, or be -1 where encryption refuses.
        EXPECT_EQ(crypt_obj_encrypted_size(tx, n), want);
        if (want < 0) {
          EXPECT_EQ(crypt_obj_encrypt_pkt(tx, &p.pkt), -1);
          EXPECT_EQ(p.wire(), pt);  // nothing changes, nothing goes out in the clear
          continue;
        }
        ASSERT_EQ(crypt_obj_encrypt_pkt(tx, &p.pkt), 0);
        ASSERT_EQ((int)p.pkt.rtc_payload.count, want);
        EXPECT_EQ(p.pkt.checksum, byte_sum(pt));
        owned_packet r(type, p.wire());
        // Cleared so that the comparison after decryption shows that the receiver filled in the
        // checksum itself.
        r.pkt.checksum = 0;
        int res = crypt_obj_decrypt_pkt(rx, &r.pkt);
        if (n == 0 && is_gcm_mode(m)) {
          // A 26-byte GCM packet is refused by the receiver's length rule.
          EXPECT_EQ(res, -1);
          continue;
        }
        ASSERT_EQ(res, 0);
        EXPECT_EQ(r.wire(), pt);
        EXPECT_EQ(r.pkt.checksum, p.pkt.checksum);
      }
    }
    crypt_obj_destroy(tx);
    crypt_obj_destroy(rx);
  }
}

TEST(CryptObjRoundTrip, LayoutEdgeCases) {
  rtc_crypt_obj_t *ecb = make_obj(AES_128_ECB), *xts = make_obj(AES_128_XTS);
  owned_packet e(RTC_PACKET_TYPE_AUDIO, {});
  ASSERT_EQ(crypt_obj_encrypt_pkt(ecb, &e.pkt), 0);
  // The 10-byte header and the padding block, with no data between them.
  EXPECT_EQ(e.wire().size(), 26u);
  owned_packet e_rx(RTC_PACKET_TYPE_AUDIO, e.wire());
  EXPECT_EQ(crypt_obj_decrypt_pkt(ecb, &e_rx.pkt), 0);  // the empty ECB packet is accepted
  EXPECT_EQ(e_rx.pkt.rtc_payload.count, 0u);

  owned_packet x16(RTC_PACKET_TYPE_AUDIO, pattern(16)), x17(RTC_PACKET_TYPE_AUDIO, pattern(17));
  ASSERT_EQ(crypt_obj_encrypt_pkt(xts, &x16.pkt), 0);
  ASSERT_EQ(crypt_obj_encrypt_pkt(xts, &x17.pkt), 0);
  EXPECT_EQ(x16.wire().size(), 26u);
  EXPECT_EQ(x17.wire().size(), 42u);
  // Byte 7 is the low byte of the length. It says 17 although 32 bytes were encrypted, and that is
  // how the receiver knows how much zero padding to drop.
  EXPECT_EQ(x17.wire()[7], 17);  // the header keeps the true length
  crypt_obj_destroy(ecb);
  crypt_obj_destroy(xts);

  // Reliable data carries a 32-bit length and no sequence number.
  rtc_crypt_obj_t *gcm = make_obj(AES_128_GCM);
  // 70000 is 0x00011170, too large for 16 bits, so it shows whether the upper half of the length
  // is written and read.
  owned_packet big(RTC_PACKET_TYPE_RDT, pattern(70000));
  ASSERT_EQ(crypt_obj_encrypt_pkt(gcm, &big.pkt), 0);
  EXPECT_EQ(big.pkt.checksum, byte_sum(pattern(70000)));
  bytes bw = big.wire();
  EXPECT_EQ(bytes(bw.begin() + 4, bw.begin() + 8), hex("00011170"));
  owned_packet big_rx(RTC_PACKET_TYPE_RDT, big.wire());
  ASSERT_EQ(crypt_obj_decrypt_pkt(gcm, &big_rx.pkt), 0);
  EXPECT_EQ(big_rx.wire(), pattern(70000));
  // Other types have a 16-bit length: longer payloads are refused, not truncated.
  owned_packet too_long(RTC_PACKET_TYPE_VIDEO, pattern(70000));
  EXPECT_EQ(crypt_obj_encrypt_pkt(gcm, &too_long.pkt), -1);
  // The 32-bit field could hold this length, so the refusal comes from the module's own limit,
  // tried here one byte above it.
  owned_packet over(RTC_PACKET_TYPE_RDT, pattern(CRYPT_OBJ_PAYLOAD_MAX + 1));
  EXPECT_EQ(crypt_obj_encrypt_pkt(gcm, &over.pkt), -1);
  crypt_obj_destroy(gcm);
}

TEST(CryptObjRoundTrip, OwnedBlockLargeEnoughIsReused) {
  for (crypto_mode_e m : k_all_modes) {
    SCOPED_TRACE(crypto_mode_enum_to_string(m));
    rtc_crypt_obj_t *obj = make_obj(m);
    int size = crypt_obj_encrypted_size(obj, 1200);
    ASSERT_GT(size, 1200);
    bytes pt = pattern(1200);
    // The room equals the encrypted size exactly, the smallest block in which encryption can work
    // without replacing it.
    owned_packet p(RTC_PACKET_TYPE_VIDEO, pt, size);
    uint8_t *block = p.pkt.rtc_payload.values;
    ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
    EXPECT_EQ(p.pkt.rtc_payload.values, block);
    EXPECT_EQ((int)p.pkt.rtc_payload.count, size);
    ASSERT_EQ(crypt_obj_decrypt_pkt(obj, &p.pkt), 0);
    EXPECT_EQ(p.pkt.rtc_payload.values, block);
    // Decryption lowers count to 1200 but leaves allocated at the block's real capacity, so the
    // same block can be used for encryption again.
    EXPECT_EQ(p.pkt.rtc_payload.allocated, (uint32_t)size);
    EXPECT_EQ(p.wire(), pt);
    crypt_obj_destroy(obj);
  }
}

TEST(CryptObjRoundTrip, BorrowedPayloadGetsAnOwnedResult) {
  rtc_crypt_obj_t *obj = make_obj(AES_256_GCM);
  bytes pt = pattern(100), keep = pt;
  rtc_packet_t p{};
  p.type = RTC_PACKET_TYPE_STREAM_MESSAGE;
  // The bytes are set through payload with allocated left at zero, which marks them as borrowed.
  // The result must go into a new block, since the vector still owns these.
  p.payload.values = pt.data();
  p.payload.count = (uint16_t)pt.size();
  ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p), 0);
  EXPECT_EQ(pt, keep);  // borrowed bytes are never written
  ASSERT_NE(p.payload.values, (void *)pt.data());
  // Both views point to the one new block, so it must be freed through one of them and not both.
  EXPECT_EQ(p.payload.values, (void *)p.rtc_payload.values);
  // 100 bytes are padded to 112, with the header in front and the tag behind.
  EXPECT_EQ(p.payload.count, 10 + 112 + 16);
  EXPECT_EQ(p.payload.allocated, p.payload.count);
  EXPECT_EQ(p.rtc_payload.count, p.payload.count);
  // The receiver hands a borrowed view of the datagram.
  bytes wire((uint8_t *)p.payload.values, (uint8_t *)p.payload.values + p.payload.count);
  kosu_free(p.payload.values);
  rtc_packet_t r{};
  r.type = RTC_PACKET_TYPE_STREAM_MESSAGE;
  r.payload.values = wire.data();
  r.payload.count = (uint16_t)wire.size();
  ASSERT_EQ(crypt_obj_decrypt_pkt(obj, &r), 0);
  EXPECT_EQ(bytes((uint8_t *)r.payload.values, (uint8_t *)r.payload.values + r.payload.count),
            keep);
  EXPECT_NE(r.payload.values, (void *)wire.data());
  EXPECT_EQ(r.rtc_payload.values, r.payload.values);
  kosu_free(r.payload.values);
  crypt_obj_destroy(obj);
}

// A message's payload lent to a packet, encrypted or decrypted, and taken back: the message
// alone holds the result, the packet nothing, whatever block the bytes were in (a pool block
// as the marshaller gives, one that must be replaced, a borrowed view).
TEST(CryptObjRoundTrip, LentPayloadComesBackWithOneOwner) {
  struct Source {
    const char *name;
    bool pooled, borrowed;
  };
  const Source sources[] = {
      {"pool block", true, false}, {"heap", false, false}, {"borrowed", false, true}};
  // Taken before the loop and compared after it, so a pool block that is leaked in any of the
  // modes makes the final count differ.
  const size_t pool_base = kosu_pkt_pool_in_use();
  for (crypto_mode_e m : k_all_modes)
    for (const Source &src : sources) {
      SCOPED_TRACE(std::string(crypto_mode_enum_to_string(m)) + " " + src.name);
      rtc_crypt_obj_t *obj = make_obj(m);
      const bytes pt = pattern(700);
      wev_bytes_t msg{};
      msg.count = msg.allocated = (uint16_t)pt.size();
      // The block has room for the 700 plaintext bytes and no more. Encryption makes the data
      // longer, so this block has to be replaced while the message still ends up with a single
      // owner.
      msg.values = kosu_malloc(pt.size());
      memcpy(msg.values, pt.data(), pt.size());
      rtc_packet_t pkt{};
      pkt.type = RTC_PACKET_TYPE_VIDEO;
      pkt.uid = 7;
      pkt.seq = 9;
      rtc_packet_lend_payload(&pkt, &msg);
      // Lending moves the pointer out of the message. If both kept it, a replaced block would
      // leave the message pointing at freed memory.
      EXPECT_EQ(msg.values, nullptr);
      ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &pkt), 0);
      rtc_packet_take_payload(&pkt, &msg);
      const bytes wire((uint8_t *)msg.values, (uint8_t *)msg.values + msg.count);
      kosu_free(msg.values);

      // As received: the ciphertext in a block of the kind under test.
      bytes view = wire;
      msg.count = (uint16_t)wire.size();
      if (src.borrowed) {
        msg.values = view.data();
        // Zero allocated tells the packet layer that the bytes belong to someone else and must be
        // neither written nor freed.
        msg.allocated = 0;
      } else {
        msg.values = src.pooled ? kosu_pkt_block(wire.size()) : kosu_malloc(wire.size());
        msg.allocated = msg.count;
        memcpy(msg.values, wire.data(), wire.size());
      }
      if (src.pooled) {
        EXPECT_TRUE(kosu_pkt_pool_owns(msg.values));
      }
      // The packet from the sending half is used again, which works because taking the payload
      // back left it empty.
      rtc_packet_lend_payload(&pkt, &msg);
      ASSERT_EQ(crypt_obj_decrypt_pkt(obj, &pkt), 0);
      rtc_packet_take_payload(&pkt, &msg);
      EXPECT_EQ(pkt.payload.values, nullptr);
      EXPECT_EQ(pkt.rtc_payload.values, nullptr);
      EXPECT_EQ(pkt.rtc_payload.allocated, 0u);
      EXPECT_EQ(bytes((uint8_t *)msg.values, (uint8_t *)msg.values + msg.count), pt);
      EXPECT_GE(msg.allocated, msg.count);  // owned, also when it came borrowed
      EXPECT_EQ(view, wire);                // a borrowed view is never written
      kosu_free(msg.values);                // its one owner frees it once
      crypt_obj_destroy(obj);
    }
  EXPECT_EQ(kosu_pkt_pool_in_use(), pool_base);
}

// ---- ECB decryption in place, against the block cipher alone ----

// What a receiver must make of an ECB packet (time, seq, length, checksum, blocks, padding
// block), worked out with a separate mbedtls context: the plaintext, or nothing (refused).
std::optional<bytes> ecb_oracle(const aes_context_t *a, const bytes &w, uint16_t seq) {
  // A body must exist and be whole blocks. The smallest packet to pass is 26 bytes: the header and
  // the padding block of an empty payload.
  if (w.size() <= 10 || (w.size() - 10) % 16 != 0) return std::nullopt;
  const uint32_t hseq = (uint32_t)w[4] << 8 | w[5], hlen = (uint32_t)w[6] << 8 | w[7];
  const uint16_t hsum = (uint16_t)(w[8] << 8 | w[9]);
  const size_t blocks = w.size() - 10;
  // The stated length must round up to the body less its padding block: 17 needs 32 + 16 = 48.
  // This also keeps hlen within the decrypted bytes, which the loops and the resize below depend
  // on.
  if (hseq != seq || (hlen + 15) / 16 * 16 + 16 != blocks) return std::nullopt;
  mbedtls_aes_context d;
  mbedtls_aes_init(&d);
  EXPECT_EQ(mbedtls_aes_setkey_dec(&d, a->key, a->keyl * 8), 0);
  bytes plain(blocks);
  for (size_t i = 0; i < blocks; i += 16)
    EXPECT_EQ(mbedtls_aes_crypt_ecb(&d, MBEDTLS_AES_DECRYPT, &w[10 + i], &plain[i]), 0);
  mbedtls_aes_free(&d);
  for (size_t i = blocks - 16; i < blocks; i++)
    if (plain[i] != 16) return std::nullopt;
  // The gap between the data and the padding block must be zero. The checksum covers the data
  // alone and would not notice a change there.
  for (size_t i = hlen; i < blocks - 16; i++)
    if (plain[i] != 0) return std::nullopt;
  plain.resize(hlen);
  if (byte_sum(plain) != hsum) return std::nullopt;
  return plain;
}

// Random packets and lengths, sound and spoilt, in an owned block of the exact size, one
// with room to spare and a borrowed view: each is decrypted (in place where the block is
// owned) as the oracle says, or refused with its bytes as they came.
TEST(CryptObjEcb, DecryptInPlaceMatchesTheBlockCipherOverRandomPackets) {
  rtc_crypt_obj_t *obj = make_obj(AES_128_ECB);
  ASSERT_NE(obj, nullptr);
  const auto *a = (const aes_context_t *)obj->m_cipher_context;
  mbedtls_aes_context e, d;
  mbedtls_aes_init(&e);
  mbedtls_aes_init(&d);
  // Both key schedules are set up, because the bad_padding case has to decrypt a block and then
  // encrypt it again.
  ASSERT_EQ(mbedtls_aes_setkey_enc(&e, a->key, a->keyl * 8), 0);
  ASSERT_EQ(mbedtls_aes_setkey_dec(&d, a->key, a->keyl * 8), 0);
  // The last name is not a kind but their number. It sizes the counters and, through iter % kinds,
  // gives each kind 100 of the 600 iterations.
  enum { sound, bit_flip, bad_checksum, bad_padding, bad_padding_block, noise, kinds };
  int accepted[kinds] = {}, refused[kinds] = {};
  // A fixed seed gives the same packets on each run, so a failure can be repeated from the
  // iteration it reports.
  std::mt19937 rng(41);
  for (int iter = 0; iter < 600; iter++) {
    const int kind = iter % kinds;
    // The first 18 iterations try lengths 0, 16 and 32 with each of the six kinds, since random
    // lengths would seldom hit an empty or exactly filled block. Later ones are below 1500.
    const uint32_t len = iter < 3 * kinds ? (uint32_t)(iter / kinds * 16) : rng() % 1500;
    bytes pt(len);
    for (uint8_t &x : pt) x = (uint8_t)rng();
    owned_packet p(RTC_PACKET_TYPE_VIDEO, pt);
    ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
    bytes w = p.wire();
    const size_t data = (len + 15) / 16 * 16;
    // The flip stays within the data blocks, which an empty packet does not have. Without the
    // length test the remainder would be taken by zero.
    if (kind == bit_flip && len) w[10 + rng() % data] ^= (uint8_t)(1u << (rng() % 8));
    // The mask is 1 to 255, so the checksum byte does change. A mask of 0 would leave the packet
    // sound.
    if (kind == bad_checksum) w[9] ^= (uint8_t)(1 + rng() % 255);
    if (kind == bad_padding && len % 16) {
      // The last data block decrypted, a padding byte set and encrypted again: the
      // checksum, over the data only, still holds.
      uint8_t blk[16];
      uint8_t *at = &w[10 + data - 16];
      ASSERT_EQ(mbedtls_aes_crypt_ecb(&d, MBEDTLS_AES_DECRYPT, at, blk), 0);
      // Picks an index in the zero padding, for example 4 to 15 when the length is 20, and writes
      // a nonzero value. With a length that is a multiple of 16 there is no such byte, and the
      // packet stays sound.
      blk[len % 16 + rng() % (16 - len % 16)] = (uint8_t)(1 + rng() % 255);
      ASSERT_EQ(mbedtls_aes_crypt_ecb(&e, MBEDTLS_AES_ENCRYPT, blk, at), 0);
    }
    if (kind == bad_padding_block) w[w.size() - 1 - rng() % 16] ^= 0x20;
    if (kind == noise)
      for (size_t i = 8; i < w.size(); i++) w[i] = (uint8_t)rng();
    // The oracle decides what to expect, not the kind, because some packets come out unspoilt,
    // such as a bit_flip with no data.
    const std::optional<bytes> want = ecb_oracle(a, w, 0x1234);
    (want ? accepted : refused)[kind]++;
    SCOPED_TRACE(testing::Message() << "iter " << iter << " kind " << kind << " len " << len);
    // An exact block and one with 37 spare bytes: decryption must work in place in both, and spare
    // room must not be taken for data.
    for (size_t room : {w.size(), w.size() + 37}) {
      owned_packet r(RTC_PACKET_TYPE_VIDEO, w, room);
      uint8_t *block = r.pkt.rtc_payload.values;
      const int res = crypt_obj_decrypt_pkt(obj, &r.pkt);
      ASSERT_EQ(res, want ? 0 : -1);
      EXPECT_EQ(r.pkt.rtc_payload.values, block);  // never a copy
      EXPECT_EQ(r.wire(), want ? *want : w);
    }
    bytes view = w;
    rtc_packet_t b{};
    b.type = RTC_PACKET_TYPE_VIDEO;
    b.seq = 0x1234;
    b.payload.values = view.data();
    b.payload.count = (uint16_t)view.size();
    const int res = crypt_obj_decrypt_pkt(obj, &b);
    ASSERT_EQ(res, want ? 0 : -1);
    EXPECT_EQ(view, w);  // borrowed bytes are never written
    if (want) {
      const auto *out = (const uint8_t *)b.payload.values;
      EXPECT_EQ(bytes(out, out + b.payload.count), *want);
      EXPECT_EQ(b.rtc_payload.values, b.payload.values);
      kosu_free(b.payload.values);
    } else {
      // After a refusal the packet must still show the borrowed bytes and own nothing, so here
      // there is nothing to free.
      EXPECT_EQ(b.payload.values, view.data());
      EXPECT_EQ(b.rtc_payload.values, nullptr);
    }
  }
  // The counters guard the test itself: they show that sound packets were accepted and that each
  // way of spoiling one produced well over a few refusals, instead of being skipped.
  EXPECT_EQ(refused[sound], 0);
  EXPECT_GT(accepted[sound], 50);
  for (int k = bit_flip; k < kinds; k++) EXPECT_GT(refused[k], 50) << k;
  EXPECT_EQ(accepted[bad_checksum] + accepted[bad_padding_block], 0);
  mbedtls_aes_free(&e);
  mbedtls_aes_free(&d);
  crypt_obj_destroy(obj);
}

// What a sender must put on the wire for an ECB packet, built with a separate mbedtls context:
// time 5 (5000 ms, no channel clock), seq or (reliable data) a 32-bit length, length,
// checksum, the zero-padded blocks and the padding block of sixteen 16s.
bytes ecb_expected(mbedtls_aes_context *e, rtc_packet_type_e type, const bytes &pt) {
  bytes w(10, 0);
  w[3] = 5;
  const uint32_t len = (uint32_t)pt.size();
  if (type == RTC_PACKET_TYPE_RDT) {
    // Big-endian, with shifts of 24, 16, 8 and 0. A length of 1500, or 0x5dc, is written as 00 00
    // 05 dc.
    for (int i = 0; i < 4; i++) w[4 + i] = (uint8_t)(len >> (24 - 8 * i));
  } else {
    w[4] = 0x12, w[5] = 0x34, w[6] = (uint8_t)(len >> 8), w[7] = (uint8_t)len;
  }
  const uint16_t sum = byte_sum(pt);
  w[8] = (uint8_t)(sum >> 8), w[9] = (uint8_t)sum;
  bytes padded = pt;
  // An empty payload stays empty here, so its packet carries the padding block alone.
  padded.resize((pt.size() + 15) / 16 * 16, 0);
  padded.insert(padded.end(), 16, 16);
  for (size_t i = 0; i < padded.size(); i += 16) {
    uint8_t out[16];
    mbedtls_aes_crypt_ecb(e, MBEDTLS_AES_ENCRYPT, &padded[i], out);
    w.insert(w.end(), out, out + 16);
  }
  return w;
}

// Encryption in the packet's own block (exact room, room to spare) and through the scratch
// area (a block too small): the same bytes as the block cipher alone, over random lengths.
TEST(CryptObjEcb, EncryptInPlaceMatchesTheBlockCipherOverRandomPackets) {
  rtc_crypt_obj_t *obj = make_obj(AES_128_ECB);
  ASSERT_NE(obj, nullptr);
  const auto *a = (const aes_context_t *)obj->m_cipher_context;
  mbedtls_aes_context e;
  mbedtls_aes_init(&e);
  ASSERT_EQ(mbedtls_aes_setkey_enc(&e, a->key, a->keyl * 8), 0);
  std::mt19937 rng(43);
  for (int iter = 0; iter < 400; iter++) {
    const rtc_packet_type_e type = iter % 3 ? RTC_PACKET_TYPE_VIDEO : RTC_PACKET_TYPE_RDT;
    // The first 40 iterations walk through the lengths 0 to 39, across the block borders at 16 and
    // 32. The rest are random and below 1500.
    const uint32_t len = iter < 40 ? (uint32_t)iter : rng() % 1500;
    bytes pt(len);
    for (uint8_t &x : pt) x = (uint8_t)rng();
    const bytes want = ecb_expected(&e, type, pt);
    SCOPED_TRACE(testing::Message() << "iter " << iter << " len " << len);
    // The last room equals the data length, too little for the header and padding, which forces
    // the way through the scratch area. The output must be the same for all three.
    for (size_t room : {want.size(), want.size() + 29, (size_t)len}) {
      owned_packet p(type, pt, room);
      uint8_t *block = p.pkt.rtc_payload.values;
      ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
      EXPECT_EQ(p.wire(), want);
      EXPECT_EQ(p.pkt.checksum, byte_sum(pt));
      // The block may be replaced when the result does not fit, so the address is compared only
      // where there was enough room.
      if (len && room >= want.size()) {
        EXPECT_EQ(p.pkt.rtc_payload.values, block);  // no copy
      }
    }
  }
  mbedtls_aes_free(&e);
  crypt_obj_destroy(obj);
}

// ---- tampering ----

enum class outcome { refused, accepted };

// The two outcomes are separate because a receiver checks the sequence number for audio and not
// for stream messages, so the same flip can be fatal for one and harmless for the other.
struct tamper_case {
  const char *what;
  int offset;  // byte to flip; negative counts from the end
  uint8_t mask;
  outcome audio, stream;  // expected for an audio packet and a stream message
};

// Unauthenticated header fields: the time is only logged; the seq of a stream message is
// not checked. Everything else must be refused.
const tamper_case k_tamper[] = {
    {"time", 0, 0x01, outcome::accepted, outcome::accepted},
    {"time low", 3, 0x80, outcome::accepted, outcome::accepted},
    {"seq", 4, 0x01, outcome::refused, outcome::accepted},
    {"seq low", 5, 0x01, outcome::refused, outcome::accepted},
    {"length high", 6, 0x01, outcome::refused, outcome::refused},
    {"length low", 7, 0x01, outcome::refused, outcome::refused},
    {"length low 2", 7, 0x10, outcome::refused, outcome::refused},
    {"checksum high", 8, 0x01, outcome::refused, outcome::refused},
    {"checksum low", 9, 0x01, outcome::refused, outcome::refused},
    {"first ciphertext bit", 10, 0x01, outcome::refused, outcome::refused},
    {"payload bit", 20, 0x40, outcome::refused, outcome::refused},
    {"last byte", -1, 0x01, outcome::refused, outcome::refused},
    {"last block", -16, 0x08, outcome::refused, outcome::refused},
};

TEST(CryptObjTamper, EveryFieldFlippedBitAndTruncation) {
  bytes pt = pattern(17);
  for (crypto_mode_e m : k_all_modes) {
    rtc_crypt_obj_t *obj = make_obj(m);
    for (rtc_packet_type_e type : {RTC_PACKET_TYPE_AUDIO, RTC_PACKET_TYPE_STREAM_MESSAGE}) {
      owned_packet p(type, pt);
      ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
      const bytes wire = p.wire();
      for (const auto &tc : k_tamper) {
        SCOPED_TRACE(testing::Message()
                     << crypto_mode_enum_to_string(m) << " type " << type << " " << tc.what);
        bytes w = wire;
        // A negative offset counts from the end, so that one table fits bodies of different
        // lengths: in a 42-byte packet -16 is byte 26, the start of the last block.
        size_t at = tc.offset >= 0 ? (size_t)tc.offset : w.size() + tc.offset;
        w[at] ^= tc.mask;
        owned_packet r(type, w);
        outcome want = type == RTC_PACKET_TYPE_AUDIO ? tc.audio : tc.stream;
        int res = crypt_obj_decrypt_pkt(obj, &r.pkt);
        if (want == outcome::accepted) {
          ASSERT_EQ(res, 0);
          EXPECT_EQ(r.wire(), pt);
        } else {
          EXPECT_EQ(res, -1);
          EXPECT_EQ(r.wire(), w);  // a refused packet keeps its bytes
        }
      }
      // Truncated or extended packets.
      for (size_t len : {size_t(0), size_t(1), size_t(9), size_t(10), size_t(11), size_t(26),
                         wire.size() - 1, wire.size() - 16, wire.size() + 16}) {
        SCOPED_TRACE(testing::Message() << crypto_mode_enum_to_string(m) << " length " << len);
        bytes w = wire;
        // Longer lengths are filled with zeros. Adding 16 keeps whole blocks, so that packet has
        // to be refused for disagreeing with the length in its header or failing the tag.
        w.resize(len, 0);
        owned_packet r(type, w);
        EXPECT_EQ(crypt_obj_decrypt_pkt(obj, &r.pkt), -1);
      }
      // The receiver's own sequence number must match for every type but stream messages.
      owned_packet r(type, wire);
      // The packet is intact and just the receiver's expectation is one off, which separates this
      // check from damage to the header.
      r.pkt.seq = 0x1235;
      EXPECT_EQ(crypt_obj_decrypt_pkt(obj, &r.pkt), type == RTC_PACKET_TYPE_AUDIO ? -1 : 0);
    }
    // A different key never yields plaintext.
    rtc_crypt_obj_t *other = make_obj(m, "another-key");
    owned_packet p(RTC_PACKET_TYPE_VIDEO, pt);
    ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
    owned_packet r(RTC_PACKET_TYPE_VIDEO, p.wire());
    // The modes without a tag must refuse as well. There the padding and the checksum have to
    // catch the garbled text that a wrong key gives.
    EXPECT_EQ(crypt_obj_decrypt_pkt(other, &r.pkt), -1) << crypto_mode_enum_to_string(m);
    crypt_obj_destroy(other);
    crypt_obj_destroy(obj);
  }
}

TEST(CryptObjTamper, GcmBindsSenderAndSequence) {
  rtc_crypt_obj_t *obj = make_obj(AES_128_GCM);
  owned_packet p(RTC_PACKET_TYPE_AUDIO, pattern(40));
  ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
  owned_packet r(RTC_PACKET_TYPE_AUDIO, p.wire());
  r.pkt.uid ^= 1;  // another sender's uid is other additional data
  EXPECT_EQ(crypt_obj_decrypt_pkt(obj, &r.pkt), -1);
  // Putting the uid back makes the same packet decrypt, so the first refusal came from the
  // additional data alone and left the bytes usable for another attempt.
  r.pkt.uid ^= 1;
  EXPECT_EQ(crypt_obj_decrypt_pkt(obj, &r.pkt), 0);
  crypt_obj_destroy(obj);
}

// ---- configuration fails closed ----

TEST(CryptObjConfig, BadConfigurationsBuildNothing) {
  {
    test_config t((crypto_mode_e)9);
    t.cfg.mode_s = "AES-512-ECB";
    EXPECT_EQ(crypt_obj_create(&t.cfg), nullptr);
  }
  {
    test_config t(AES_128_ECB);
    t.cfg.mode_s = "AES-128-GCM";  // name and value disagree
    EXPECT_EQ(crypt_obj_create(&t.cfg), nullptr);
  }
  {
    test_config t(AES_128_GCM2);  // no salt
    EXPECT_EQ(crypt_obj_create(&t.cfg), nullptr);
  }
  {
    test_config t(AES_128_GCM, nullptr);
    EXPECT_EQ(crypt_obj_create(&t.cfg), nullptr);
  }
  {
    test_config t(SM4_128_ECB, "k", nullptr);
    EXPECT_EQ(crypt_obj_create(&t.cfg), nullptr);
  }
  EXPECT_EQ(crypt_obj_create(nullptr), nullptr);
  // A null object is refused before the packet is looked at, since that is null too.
  EXPECT_EQ(crypt_obj_encrypt_pkt(nullptr, nullptr), -1);
}

TEST(CryptObjConfig, DisabledObjectHasNoCipher) {
  test_config t(AES_128_GCM);
  // Turning encryption off still builds an object, but one without a cipher. Asking it to encrypt
  // fails instead of passing the bytes through, so a caller must look at m_enable first.
  t.cfg.enable = 0;
  rtc_crypt_obj_t *obj = crypt_obj_create(&t.cfg);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->m_enable, 0);
  EXPECT_EQ(obj->m_cipher_context, nullptr);
  owned_packet p(RTC_PACKET_TYPE_AUDIO, pattern(8));
  EXPECT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), -1);
  crypt_obj_destroy(obj);
}

TEST(CryptObjConfig, FailedReconfigurationStopsEncrypting) {
  rtc_crypt_obj_t *obj = make_obj(AES_128_XTS);
  ASSERT_NE(obj, nullptr);
  test_config bad(AES_256_GCM2);  // no salt
  // The old cipher must not stay in use after a failed change, or the two ends could go on under
  // settings the caller meant to replace.
  EXPECT_EQ(crypt_obj_set_config(obj, &bad.cfg), -1);
  EXPECT_EQ(obj->m_enable, 1);  // still on: senders keep encrypting, and fail
  bytes pt = pattern(30);
  owned_packet p(RTC_PACKET_TYPE_AUDIO, pt);
  EXPECT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), -1);
  EXPECT_EQ(p.wire(), pt);
  // Reconfiguration to another kind of context works.
  test_config sm4(SM4_128_ECB);
  ASSERT_EQ(crypt_obj_set_config(obj, &sm4.cfg), 0);
  EXPECT_EQ(obj->m_cipher_context->type, CRYPTO_TYPE_SM4);
  EXPECT_EQ(obj->m_mode_e, SM4_128_ECB);
  // This is the packet that was refused above. It can be encrypted now because the refusal left
  // its bytes as they were, and 30 bytes pad to 32.
  ASSERT_EQ(crypt_obj_encrypt_pkt(obj, &p.pkt), 0);
  EXPECT_EQ(p.wire().size(), 10u + 32u);
  test_config gcm(AES_128_GCM);
  ASSERT_EQ(crypt_obj_set_config(obj, &gcm.cfg), 0);
  EXPECT_EQ(obj->m_cipher_context->type, CRYPTO_TYPE_AES_GCM);
  EXPECT_EQ(gcm.cfg.regen_master_key.values, nullptr);  // the password does not outlive the call
  crypt_obj_destroy(obj);
}

TEST(CryptObjConfig, SecretsNeverReachTheLog) {
  take_log();
  // A string unlikely to turn up in ordinary log text, so that finding it can only mean the key
  // was printed.
  const char *key = "Xq7-unique-key-9Zk";
  for (crypto_mode_e m : k_all_modes) {
    rtc_crypt_obj_t *obj = make_obj(m, key);
    owned_packet p(RTC_PACKET_TYPE_AUDIO, pattern(33));
    crypt_obj_encrypt_pkt(obj, &p.pkt);
    bytes w = p.wire();
    // The damaged byte drives decryption into its failure path, whose messages must not print
    // secrets either.
    w[w.size() - 1] ^= 1;
    owned_packet r(RTC_PACKET_TYPE_AUDIO, w);
    crypt_obj_decrypt_pkt(obj, &r.pkt);
    crypt_obj_destroy(obj);
  }
  test_config bad(AES_128_GCM2, key, "app0123", "room1", "zz");
  EXPECT_EQ(crypt_obj_create(&bad.cfg), nullptr);
  crypto_option_t o{};
  o.enable = true;
  o.mode = AES_128_GCM2;
  strcpy(o.key, key);
  // The option holds the salt as bytes and the manager turns it into hex, so a leak would show as
  // a run of a5 in the log.
  for (int i = 0; i < 32; i++) o.salt[i] = 0xa5;
  int failed;
  // The result goes straight to destroy, which accepts null, since what counts here is what the
  // creation logged.
  crypt_mgr_destroy(crypt_mgr_create_with_option(&o, "c1", &failed));
  std::string log = take_log();
  // These two searches must succeed first. The ones after them look for absent text, and an empty
  // log would pass them without proving anything.
  EXPECT_NE(log.find("[crypt_obj] set config enable(1)"),
            std::string::npos);  // the log is really captured
  EXPECT_NE(log.find("[crypt_obj] padding check failed"), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find("a5a5a5a5"), std::string::npos);
  EXPECT_EQ(log.find(k_test_salt_hex), std::string::npos);
}

}  // namespace
