// The channel's session messages against the test network's edge server, byte for byte:
// what the channel sends goes through the emulator and its answers come back in.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dek_emu.h"
#include "dek_session.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "netc.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_service.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"

namespace {

std::vector<uint8_t> wire(uint16_t uri, const kosu_type_info_t *type, const void *msg) {
  return fake_channel::envelope(1, uri, type, msg);
}

// Each test drives both ends by hand: `ch` is the client side, `emu` the server, and `psb` the
// buffer through which answers are fed to the channel. Nothing is sent over a socket, and times
// are passed in as plain numbers, so results don't depend on a real clock.
struct EmuFixture : ::testing::Test {
  FakeService fake;
  rtc_service_t &svc = fake.svc;
  rtc_channel_t *ch = nullptr;
  dek_emu_t *emu = nullptr;
  kosu_psb_t *psb = nullptr;

  void SetUp() override {
    fake.Reset();
    ch = fake.NewChannel();
    emu = dek_emu_create();
    psb = kosu_alloc_user_psb(nullptr, 0);
    fake_channel::set_join(ch, 42, 1001, cst_init);  // logging in is up to each test
    // The timeout, the cleared-on-login flag and the round-trip time start at known non-zero
    // values, so that a test can see an answer change them or compute from them.
    ch->join.dek_timeout = 4000;
    ch->join.first_join = 1;
    ch->dek.sync_version = 1;
    ch->dek.ms_dek_rtt = 16;
    ch->join.name = kosu_strdup("room");
    // Length 7 takes in the terminating null of "secret"; the renewal test copies "fresh" with 5
    // and leaves it out.
    kosu_dynamic_bytes_copy_data(&ch->join.token, "secret", 7);
    fake_channel::add_edge(ch);
  }
  void TearDown() override {
    fake.Release();
    kosu_free_psb_list(psb);
    dek_emu_destroy(emu);
  }

  // One request through the emulator; its answer (if any) into the channel.
  ssize_t round_trip(const std::vector<uint8_t> &req, kosu_ts_t now, uint16_t port = 40000) {
    std::vector<uint8_t> out(4096);
    ssize_t n =
        dek_emu_handle(emu, "127.0.0.1", port, req.data(), req.size(), out.data(), out.size(), 777);
    // With no answer the channel is left untouched. The count is still returned, so a test can
    // tell silence (0) from a reply.
    if (n > 0) {
      fake_channel::feed_at(ch, psb, fake_channel::dek_addr(), out.data(), static_cast<size_t>(n),
                            now);
    }
    return n;
  }

  std::vector<uint8_t> login_req(kosu_ts_t now) {
    PLoginEncryptionDek_v8 req;
    kosu_init_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
    dek_get_login_req(ch, &now, &req);
    // The message is serialised before it is finalised, so the returned bytes don't depend on
    // anything `req` held.
    auto d = wire(URI_PLoginEncryptionDek_v8, &PLoginEncryptionDek_v8_struct_type, &req);
    kosu_fini_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
    return d;
  }
};

// The steps build on each other: the login makes the member that the quit removes at the end.
TEST_F(EmuFixture, LoginPingRenewAndQuit) {
  // The fixture leaves the channel in `cst_init`; since the request is built directly, the waiting
  // state has to be set by hand.
  ch->join.state = cst_w_dek_login_res;
  ASSERT_GT(round_trip(login_req(100), 150), 0);
  EXPECT_EQ(ch->join.state, cst_joined);
  EXPECT_EQ(ch->join.first_join, 0);
  EXPECT_EQ(dek_emu_member_count(emu, 42), 1);

  PPing1_v7 ping;
  kosu_init_typed_obj(&PPing1_v7_struct_type, &ping);
  ping.cid = 42;
  ping.uid = 1001;
  ping.seq = 3;
  ping.ts = 1000;
  ASSERT_GT(round_trip(wire(URI_PPing1_v7, &PPing1_v7_struct_type, &ping), 1010), 0);
  // The old value weighs more than the new sample: a plain average of 16 and 10 would give 13.
  EXPECT_EQ(ch->dek.ms_dek_rtt, 14);  // sample 10 against 16
  // The deadline runs from the pong's arrival at 1010, not from the ping's stamp of 1000.
  EXPECT_EQ(ch->dek.dek_timeout_at, 1010u + 4000u);
  kosu_fini_typed_obj(&PPing1_v7_struct_type, &ping);

  // The renewal's token goes out scrambled and is echoed as it came.
  kosu_dynamic_bytes_copy_data(&ch->dek.renewing_token, "fresh", 5);
  // Set by hand because the request is built here; the answer must clear it.
  ch->join.flags |= RTC_CHANNEL_F_RENEWING_TOKEN;
  PRenewTokenReq_v2 rn;
  kosu_init_typed_obj(&PRenewTokenReq_v2_struct_type, &rn);
  rn.cid = 42;
  rn.uid = 1001;
  kosu_dynamic_bytes_copy(&rn.token, &ch->dek.renewing_token);
  // With a null output the token is scrambled in place, inside `rn`. The channel's
  // `renewing_token` was copied beforehand and stays plain.
  dek_encrypt_msg(KOSU_TYPE_DYNAMIC_BYTES, &rn.token, nullptr);
  EXPECT_NE(memcmp(rn.token.values, "fresh", 5), 0);
  ASSERT_GT(round_trip(wire(URI_PRenewTokenReq_v2, &PRenewTokenReq_v2_struct_type, &rn), 1100), 0);
  kosu_fini_typed_obj(&PRenewTokenReq_v2_struct_type, &rn);
  EXPECT_FALSE(ch->join.flags & RTC_CHANNEL_F_RENEWING_TOKEN);
  // The plain token must replace "secret", not the scrambled bytes that were echoed.
  EXPECT_EQ(memcmp(ch->join.token.values, "fresh", 5), 0);

  PQuitDek q{42, 1001};
  ASSERT_GT(round_trip(wire(URI_PQuitDek, &PQuitDek_struct_type, &q), 1200), 0);
  EXPECT_EQ(dek_emu_member_count(emu, 42), 0);
  EXPECT_EQ(dek_emu_quits(emu), 1u);
}

TEST_F(EmuFixture, InjectedLoginCodes) {
  // Code 2 leaves the channel waiting for a login answer; code 14 puts it back to `cst_init` and
  // marks the service banned.
  struct Case {
    uint32_t code;
    cst_t state_after;
    bool banned;
  } cases[] = {{2, cst_w_dek_login_res, false}, {14, cst_init, true}};
  for (const Case &c : cases) {
    // State and ban flag are set afresh each round, so no case inherits the outcome of the one
    // before.
    ch->join.state = cst_w_dek_login_res;
    svc.is_banned = false;
    dek_emu_set_login_code(emu, c.code);
    ASSERT_GT(round_trip(login_req(100), 150), 0);
    EXPECT_EQ(ch->join.state, c.state_after) << c.code;
    EXPECT_EQ(svc.is_banned, c.banned) << c.code;
  }
  // A refused login must not register the member.
  EXPECT_EQ(dek_emu_member_count(emu, 42), 0);
}

TEST_F(EmuFixture, FrozenMemberGetsNoPong) {
  ch->join.state = cst_w_dek_login_res;
  ASSERT_GT(round_trip(login_req(100), 150), 0);
  dek_emu_set_frozen(emu, 42, 1001, 1);
  PPing1_v7 ping;
  kosu_init_typed_obj(&PPing1_v7_struct_type, &ping);
  ping.cid = 42;
  ping.uid = 1001;
  // The ping is well formed and the member logged in, so the 0 comes from the freeze alone.
  EXPECT_EQ(round_trip(wire(URI_PPing1_v7, &PPing1_v7_struct_type, &ping), 1000), 0);
  kosu_fini_typed_obj(&PPing1_v7_struct_type, &ping);
  // A pushed reset names the member's last address.
  uint8_t out[256];
  char ip[64];
  uint16_t port = 0;
  EXPECT_GT(dek_emu_connection_reset(emu, 42, 1001, out, sizeof(out), ip, sizeof(ip), &port), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  // This is the default port of `round_trip`, which the emulator kept from the member's own
  // requests.
  EXPECT_EQ(port, 40000);
}

// testnet writes the login reply's details itself; the bytes are pinned and the client's
// own encoder and decoder agree with them.
TEST(EmuDetails, BlockIsWhatTheClientReads) {
  uint8_t b[DEK_EMU_DETAIL_MAX];
  const size_t n = dek_emu_details_block(1, "1.2.3.4", b, sizeof(b));
  std::vector<uint8_t> plain(b, b + n);
  // XOR with the same byte undoes itself, which gives the plain layout.
  for (uint8_t &x : plain) x ^= 0x5A;
  // Little-endian fields: total size 17 counting itself (2 bytes), one entry (2), key 1 (4), text
  // length 7 (2), then 7 characters without a null: 2 + 2 + 4 + 2 + 7 = 17.
  EXPECT_EQ(plain, (std::vector<uint8_t>{17, 0, 1, 0, 1, 0, 0, 0, 7, 0, '1', '.', '2', '.', '3',
                                         '.', '4'}));
  // One byte too few yields 0, not a cut-off block. `b` is compared again below, so this call must
  // also leave its contents intact.
  EXPECT_EQ(dek_emu_details_block(1, "1.2.3.4", b, n - 1), 0u);

  i32_str_pair_vector_t details;
  kosu_dynamic_array_init(&details);
  i32_str_pair_t e;
  e.i32 = 1;
  kosu_dynamic_array_init(&e.str);
  ASSERT_EQ(kosu_dynamic_string_strcpy(&e.str, "1.2.3.4"), 0);
  // The string in `e` now belongs to `details` and is released with it, so `e` is not finalised
  // separately.
  ASSERT_EQ(kosu_dynamic_array_add_elems(&details, &e, sizeof(e), 1), 0);
  wev_bytes_t sdk;
  kosu_dynamic_array_init(&sdk);
  // Given an output, the encoder writes to `sdk`, which must equal the emulator's block byte for
  // byte.
  ASSERT_EQ(dek_encrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, &details, &sdk), 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(sdk.values),
                                 static_cast<uint8_t *>(sdk.values) + sdk.count),
            std::vector<uint8_t>(b, b + n));
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &details);

  wev_bytes_t in;
  kosu_dynamic_array_init(&in);
  ASSERT_EQ(kosu_dynamic_bytes_copy_data(&in, b, n), 0);
  i32_str_pair_vector_t back;
  kosu_dynamic_array_init(&back);
  ASSERT_EQ(dek_decrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, &in, &back), 0);
  ASSERT_EQ(back.count, 1);
  const auto *p = static_cast<const i32_str_pair_t *>(back.values);
  EXPECT_EQ(p[0].i32, 1);
  // The string is built from its count, so the check doesn't rely on a terminating null.
  EXPECT_EQ(std::string(static_cast<const char *>(p[0].str.values), p[0].str.count), "1.2.3.4");
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &back);
  kosu_free(in.values);
  kosu_free(sdk.values);
}

}  // namespace
