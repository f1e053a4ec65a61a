// Error names, version texts, transfer counters and random bytes.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <string>

#include "rtc_common.h"
#include "tests/rtc/test_log_regex.h"
#include "zeltu_rtc_api.h"
#include "zeltu_git_info.h"

namespace {

// Checks the error-name lookup, the version and build texts, the transfer counter struct and the
// random byte helper against fixed expected values. Each test calls the library directly and keeps
// its data in locals, so the tests need no particular order. The one thing that outlives a test is
// the C library's random seed, which the last one sets.
TEST(RtcErr, NameOfEveryCode) {
  const struct {
    int code;
    const char *name;
  } table[] = {
      {0, "ERR_OKAY"},
      {1, "ERR_FAILED"},
      {2, "ERR_INVALID_PARAM"},
      {3, "ERR_INVALID_STATE"},
      {4, "ERR_NOT_SUPPORTED"},
      {6, "ERR_NOT_IN_CHANNEL"},
      {7, "ERR_NOT_INITIALIZED"},
      {8, "ERR_NOT_EXIST_CONNECTION"},
      {10, "ERR_TIMEDOUT"},
      {11, "ERR_NO_MEMORY"},
      {12, "ERR_CALL_FAILED"},
      {14, "ERR_NET_DOWN"},
      {17, "ERR_JOIN_CHANNEL_REJECTED"},
      {18, "ERR_LEAVE_CHANNEL_REJECTED"},
      {30, "ERR_ENCRYPTION"},
      {31, "ERR_DECRYPTION"},
      {101, "ERR_INVALID_APP_ID"},
      {102, "ERR_INVALID_CHANNEL_NAME"},
      {103, "ERR_NO_SERVER_RESOURCES"},
      {105, "ERR_LOOKUP_CHANNEL_REJECTED"},
      {107, "ERR_OPEN_CHANNEL_REJECTED"},
      {109, "ERR_TOKEN_EXPIRED"},
      {110, "ERR_INVALID_TOKEN"},
      {115, "ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY"},
      {119, "ERR_SET_CLIENT_ROLE_NOT_AUTHORIZED"},
      {120, "ERR_DECRYPTION_FAILED"},
      {121, "ERR_OPEN_CHANNEL_INVALID_TICKET"},
      {122, "ERR_OPEN_CHANNEL_TRY_NEXT_DEK"},
      {123, "ERR_CLIENT_IS_BANNED_BY_SERVER"},
      {200, "ERR_AUDIO_CODEC_NOT_SUPPORT"},
      {201, "ERR_AUDIO_INVALID_PCM_LEN"},
      {202, "ERR_AUDIO_INVALID_CODEC_PARAM"},
      {300, "ERR_VIDEO_SEND_OVER_BANDWIDTH_LIMIT"},
      {301, "ERR_VIDEO_SEND_PACKETIZE_FAILED"},
      {600, "ERR_RDT_USER_NOT_EXIST"},
      {601, "ERR_RDT_USER_NOT_READY"},
      {602, "ERR_RDT_DATA_BLOCKED"},
      {603, "ERR_RDT_CMD_EXCEED_LIMIT"},
      {604, "ERR_RDT_DATA_EXCEED_LIMIT"},
      {621, "ERR_TOO_MANY_DATA_STREAMS"},
      {622, "ERR_DATA_STREAM_SIZE_TOO_LARGE"},
      {623, "ERR_NOT_EXIST_STREAM_ID"},
      {624, "ERR_DATA_STREAM_BITRATE_LIMIT"},
      {625, "ERR_DATA_STREAM_SEND_TOO_OFTEN"},
      {626, "ERR_DATA_STREAM_TIME_OUT"},
      {1001, "ERR_RTM_NOT_LOGINED"},
      {1002, "ERR_RTM_HAD_LOGINED"},
      {1003, "ERR_RTM_SEND_TO_SELF"},
      {1004, "ERR_RTM_EXCEED_MSG_SIZE"},
      {1005, "ERR_RTM_EXCEED_MSG_CNT"},
      {1006, "ERR_RTM_EXCEED_SND_BUFFER"},
  };
  for (const auto &e : table) {
    EXPECT_STREQ(zeltu_rtc_err_2_str(e.code), e.name) << e.code;
    // A code and its negation share one name: -101 reads ERR_INVALID_APP_ID just as 101 does. The
    // unknown values below include INT_MIN, whose negation does not fit in an int, so the lookup
    // cannot rely on plain negation.
    EXPECT_STREQ(zeltu_rtc_err_2_str(-e.code), e.name) << -e.code;
  }
  // -23, zeltu_rtc_init's "a service exists already", has no name, as the header says.
  for (int unknown : {5, 9, 13, -23, 100, 999, 1007, 100000, INT_MAX, INT_MIN, INT_MIN + 1})
    EXPECT_STREQ(zeltu_rtc_err_2_str(unknown), "undefined error") << unknown;
}

// The function, the string macro and the three number macros must agree. A version change also
// means editing the literal here and the escaped 1\.9\.7 in the package pattern.
TEST(RtcVersion, Texts) {
  EXPECT_STREQ(zeltu_rtc_get_version(), "1.9.7");
  // The header's compile-time version is the library's.
  EXPECT_STREQ(zeltu_rtc_get_version(), ZELTU_RTC_VERSION_STRING);
  char parts[32];
  snprintf(parts, sizeof(parts), "%d.%d.%d", ZELTU_RTC_VERSION_MAJOR, ZELTU_RTC_VERSION_MINOR,
           ZELTU_RTC_VERSION_PATCH);
  EXPECT_STREQ(parts, ZELTU_RTC_VERSION_STRING);
  // The checkout the build was configured from, or the texts for none.
  EXPECT_STREQ(rtc_get_git_branch(), ZELTU_GIT_BRANCH);
  EXPECT_STREQ(rtc_get_git_commit(), ZELTU_GIT_COMMIT);
  // The field after MIVOLite may be empty, while the ones that follow need at least one character.
  // The digit groups are checked by length only, so the test does not depend on when the build was
  // made.
  EXPECT_TRUE(rtc_test::re_match(
      rtc_get_package_info(),
      std::string(
          R"(Zeltu-MIVOLite-[A-Za-z]*-[a-z0-9_]+-[a-z]+-[a-z]+(eabihf)?-v1\.9\.7-[0-9]{8}_[0-9]{6}-[0-9]{6})")))
      << rtc_get_package_info();
}

TEST(RtcXferStat, ResetAndSum) {
  // The values differ per field so that a mixed-up addition shows, for example 2 + 20 = 22 and 3 +
  // 30 = 33. The last pair passes the 32-bit limit: 0xFFFFFFFF + 2 leaves 1.
  xfer_stat_t sum = {1, 2, 3, 4, 5, 0xFFFFFFFFu};
  xfer_stat_t x = {10, 20, 30, 40, 50, 2};
  xfer_stat_sum(&sum, &x);
  EXPECT_EQ(sum.n_xfer_input_bytes, 1u);  // not summed
  EXPECT_EQ(sum.n_xfer_bytes, 22u);
  EXPECT_EQ(sum.n_xfer_origin_bytes, 33u);
  EXPECT_EQ(sum.n_xfer_origin_med_bytes, 44u);
  EXPECT_EQ(sum.n_xfer_origin_fec_bytes, 55u);
  EXPECT_EQ(sum.n_xfer_retran_bytes, 1u);  // wraps
  xfer_stat_reset(&sum);
  const xfer_stat_t zero = {};
  // Before the reset the fields hold 1, 22, 33, 44, 55 and 1, so one left out would still be
  // non-zero and fail the byte comparison.
  EXPECT_EQ(memcmp(&sum, &zero, sizeof(zero)), 0);
}

TEST(RtcRandBytes, FillsExactlyAndDiffers) {
  unsigned char buf[16];
  memset(buf, 0xA5, sizeof(buf));
  // Six bytes asked: the guard bytes after them stay as they were.
  int changed_guard = 0;
  // A stray random byte could happen to equal 0xA5 and go unseen. Eight rounds over the ten guard
  // bytes make that very unlikely.
  for (int round = 0; round < 8; round++) {
    memset(buf, 0xA5, sizeof(buf));
    utils_rand_bytes(buf, 6);
    for (size_t i = 6; i < sizeof(buf); i++) changed_guard += buf[i] != 0xA5;
  }
  EXPECT_EQ(changed_guard, 0);

  // Back-to-back calls (same millisecond) give different bytes.
  unsigned char a[32], b[32];
  utils_rand_bytes(a, sizeof(a));
  utils_rand_bytes(b, sizeof(b));
  // Two independent 32-byte fills match with a chance of 1 in 2^256, so equality would mean the
  // generator repeated itself.
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  // A null buffer with length zero must be accepted; returning without a crash is the whole check.
  utils_rand_bytes(nullptr, 0);
}

// The same seed gives the same sequence, so after the second srand the next rand must equal the
// recorded value. Had the helper drawn from rand, the second value of the sequence would come out
// instead.
TEST(RtcRandBytes, LeavesTheLibraryGeneratorAlone) {
  srand(12345);
  const int first = rand();
  srand(12345);
  unsigned char buf[64];
  utils_rand_bytes(buf, sizeof(buf));
  EXPECT_EQ(rand(), first);  // not reseeded, not advanced
}

}  // namespace
