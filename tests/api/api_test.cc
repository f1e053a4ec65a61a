// The public API's argument checks, thread rules and queuing, before zeltu_rtc_init, against
// a running service and after zeltu_rtc_fini.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "rtc_channel.h"
#include "rtc_service_on.h"
#include "rtc_priv_cfg.h"
#include "rtc_service.h"
#include "rtc_service_sock.h"
#include "tests/service/test_service_util.h"
#include "video_stream.h"
#include "zeltu_rtc_api.h"

using svc_test::Gate;
using svc_test::Lines;
using svc_test::WaitFor;

namespace {

// Prints as 4294967295 in decimal, the text BadConnectionIdIsRefusedByEveryCall looks for in the
// log, so the two have to change together.
constexpr connection_id_t kBad = 0xFFFFFFFFu;
// The log searches spell this value out as conn_id=77, so a new value here must be carried into
// those strings.
constexpr connection_id_t kUnknown = 77;  // no connection can have it in these tests

// One row of a check table. The call is stored rather than made, so a table is built completely
// before its first API call runs, and the rows then run in the order written.
struct Case {
  const char *name;
  std::function<int()> call;
  int expect;
};

// Uses EXPECT, so a wrong result is reported under its row's name and the rows after it still run.
// Rows can depend on what earlier rows left in the service.
void RunTable(const std::vector<Case> &cases) {
  for (const auto &c : cases) EXPECT_EQ(c.call(), c.expect) << c.name;
}

// 32 is the shortest non-empty token the checks accept: the join table refuses 31 characters and
// lets 32 through to the connection lookup.
const char kToken32[] = "0123456789abcdef0123456789ABCDEF";  // 32 characters
const uint8_t kBytes[2048] = {1, 2, 3};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Every call with valid-looking arguments on connection conn (and on kBad where it takes one).
std::vector<Case> EveryCall(connection_id_t conn, int expect) {
  // The lambdas run after this function has returned, so what they point at must outlive it.
  // Statics do, and [=] does not copy them: it copies conn and expect, while &info and the like
  // refer to the one shared object.
  static connection_id_t cid;
  static connection_info_t info;
  static user_info_t user;
  static int stream_id;
  static rdt_status_info_t rdt;
  static audio_frame_info_t audio{AUDIO_DATA_TYPE_OPUS};
  static video_frame_info_t video{VIDEO_DATA_TYPE_GENERIC, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 15,
                                  VIDEO_ORIENTATION_0};
  static zeltu_rtm_handler_t rtm{};
  // The arguments have to pass the checks that come before the one under test, or a row would
  // report the wrong error. The data stream is reliable and ordered, because reliable with
  // unordered gives -ERR_NOT_SUPPORTED even before init. The bandwidth values are min 1, max 3,
  // start 2, so max is below neither of the others.
  std::vector<Case> v = {
      {"join", [=] { return zeltu_rtc_join_channel(conn, "ch", 0, kToken32, nullptr); }, expect},
      {"join_account",
       [=] {
         return zeltu_rtc_join_channel_with_user_account(conn, "ch", "acc", nullptr, nullptr);
       },
       expect},
      {"leave", [=] { return zeltu_rtc_leave_channel(conn); }, expect},
      {"renew", [=] { return zeltu_rtc_renew_token(conn, kToken32); }, expect},
      {"mute_la", [=] { return zeltu_rtc_mute_local_audio(conn, true); }, expect},
      {"mute_lv", [=] { return zeltu_rtc_mute_local_video(conn, true); }, expect},
      {"mute_ra", [=] { return zeltu_rtc_mute_remote_audio(conn, 5, true); }, expect},
      {"mute_rv", [=] { return zeltu_rtc_mute_remote_video(conn, 5, true); }, expect},
      {"audio", [=] { return zeltu_rtc_send_audio_data(conn, kBytes, 100, &audio); }, expect},
      {"video", [=] { return zeltu_rtc_send_video_data(conn, kBytes, 100, &video); }, expect},
      {"key_frame", [=] { return zeltu_rtc_request_video_key_frame(conn, 5, VIDEO_STREAM_LOW); },
       expect},
      {"bwe", [=] { return zeltu_rtc_set_bwe_param(conn, 1, 3, 2); }, expect},
      {"media_ctrl", [=] { return zeltu_rtc_send_media_ctrl_msg(conn, 5, kBytes, 10); }, expect},
      {"fec", [=] { return zeltu_rtc_set_fec_config(conn, true, 3); }, expect},
      {"create_stream", [=] { return zeltu_rtc_create_data_stream(conn, &stream_id, true, true); },
       expect},
      {"stream_msg",
       [=] { return zeltu_rtc_send_stream_message(conn, 1, (const char *)kBytes, 10); }, expect},
      {"rdt", [=] { return zeltu_rtc_send_rdt_msg(conn, 5, RDT_STREAM_CMD, kBytes, 10); }, expect},
      {"rdt_status", [=] { return zeltu_rtc_get_rdt_status_info(conn, 5, &rdt); }, expect},
      {"destroy", [=] { return zeltu_rtc_destroy_connection(conn); }, expect},
      {"conn_info", [=] { return zeltu_rtc_get_connection_info(conn, &info); }, expect},
  };
  (void)cid;
  (void)user;
  (void)rtm;
  return v;
}

// Value-initialised, so log_path stays null unless a test sets it. Log output goes to Lines::Hook
// at debug level, which is what lets the tests count messages with Lines::Count.
rtc_service_option_t Options() {
  rtc_service_option_t o{};
  snprintf(o.product_id, sizeof(o.product_id), "api-test");
  o.log_cfg.log_level = RTC_LOG_DEBUG;
  o.log_cfg.log_printf = &Lines::Hook;
  return o;
}

// ---- event handlers used by the tests ----

std::atomic<int> g_handler_result{1};
// Points at a gate on the running test's stack, or is null when no test waits for the handler. The
// test sets it before raising the error and clears it before the gate goes out of scope.
Gate *g_handler_done = nullptr;

// Runs on the callback thread and makes a call that needs the service thread to answer. kUnknown
// gives a definite outcome, -ERR_NOT_EXIST_CONNECTION, which differs from the initial 1 in
// g_handler_result.
void OnErrorCallsApi(connection_id_t, int, const char *) {
  connection_info_t info;
  // A waiting call from the callback thread: answered, never a deadlock.
  g_handler_result = zeltu_rtc_get_connection_info(kUnknown, &info);
  // Opened after the result is stored: the test reads g_handler_result as soon as its wait
  // returns.
  if (g_handler_done) g_handler_done->Open();
}

// Handlers other than on_error stay null through the value initialisation.
zeltu_rtc_event_handler_t Table() {
  zeltu_rtc_event_handler_t h{};
  h.on_error = OnErrorCallsApi;
  return h;
}

// Runs fn on the service thread and waits for it.
void OnService(const std::function<void()> &fn) {
  // The queue takes a plain function and integer arguments, so the lambda captures nothing and
  // receives the std::function's address in argv[0].
  auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
    if (argc == 1) (*reinterpret_cast<const std::function<void()> *>(argv[0]))();
  };
  // The call returns after the body has run, so passing the address of the caller's fn is enough,
  // and fn may itself capture locals by reference. A failed ASSERT here leaves OnService but not
  // the test that called it.
  ASSERT_EQ(kosu_mpq_call(rtc_service_queue(), -1, "api_test_on_service", tramp, 1,
                          reinterpret_cast<uintptr_t>(&fn)),
            0);
}

// Gives every test its own service, started in SetUp and stopped in TearDown. Tests that need
// other handlers, or the state after fini, stop this service themselves and call init again.
class ApiRunning : public testing::Test {
 protected:
  void SetUp() override {
    // Cleared before init, so a count taken in a test covers the lines since its own service
    // started and not those of an earlier test.
    Lines::Clear();
    opt_ = Options();
    handler_ = Table();
    ASSERT_EQ(zeltu_rtc_init("api-test-app", &handler_, &opt_), 0);
  }
  // The result of fini is not checked, because a test that stopped between its own fini and init
  // leaves no service to end. What has to hold is that none is left, which the ApiBeforeInit tests
  // also rely on.
  void TearDown() override {
    zeltu_rtc_fini();
    EXPECT_EQ(service_current(), nullptr);
  }
  // Kept as members so that a test which ends the service can start it again with the same options
  // and handlers.
  rtc_service_option_t opt_;
  zeltu_rtc_event_handler_t handler_;
};

}  // namespace

TEST(ApiBeforeInit, EveryCallRefusesOrChecksFirst) {
  // The expected codes below hold only without a service, so a service left by another test stops
  // this one at once.
  ASSERT_EQ(service_current(), nullptr);
  // kUnknown is a well-formed id, so the calls get past their argument checks and are stopped by
  // the initialisation check.
  RunTable(EveryCall(kUnknown, -ERR_NOT_INITIALIZED));
  // These locals are captured by reference below. That works because RunTable runs the rows before
  // the statement ends.
  connection_info_t info;
  user_info_t user;
  int stream_id;
  zeltu_rtm_handler_t rtm{};
  // The pairs show which check comes first. Asking for uid 0 gives -ERR_INVALID_PARAM with no
  // service at all, while the same call with uid 3 passes the argument check and gives
  // -ERR_NOT_INITIALIZED. Moving the initialisation check ahead of the argument checks would
  // change the first group of rows.
  RunTable({
      // Checks that come before the initialisation check.
      {"create NULL", [] { return zeltu_rtc_create_connection(nullptr); }, -ERR_INVALID_PARAM},
      {"destroy bad", [] { return zeltu_rtc_destroy_connection(kBad); }, -ERR_INVALID_PARAM},
      {"info conn 0", [&] { return zeltu_rtc_get_connection_info(0, &info); }, -ERR_INVALID_PARAM},
      {"info NULL", [] { return zeltu_rtc_get_connection_info(1, nullptr); }, -ERR_INVALID_PARAM},
      {"user by account NULL",
       [&] { return zeltu_rtc_get_user_info_by_user_account(1, nullptr, &user); },
       -ERR_INVALID_PARAM},
      {"user by uid 0", [&] { return zeltu_rtc_get_user_info_by_uid(1, 0, &user); },
       -ERR_INVALID_PARAM},
      {"reliable unordered",
       [&] { return zeltu_rtc_create_data_stream(1, &stream_id, true, false); },
       -ERR_NOT_SUPPORTED},
      {"stream msg 1025",
       [] { return zeltu_rtc_send_stream_message(1, 1, (const char *)kBytes, 1025); },
       -ERR_DATA_STREAM_SIZE_TOO_LARGE},
      {"stream msg NULL", [] { return zeltu_rtc_send_stream_message(1, 1, nullptr, 1); },
       -ERR_INVALID_PARAM},
      {"fec ratio 11", [] { return zeltu_rtc_set_fec_config(1, true, 11); }, -ERR_INVALID_PARAM},
      {"fec ratio -2", [] { return zeltu_rtc_set_fec_config(1, true, -2); }, -ERR_INVALID_PARAM},
      {"rtm NULL uid", [&] { return zeltu_rtc_login_rtm(nullptr, nullptr, &rtm); },
       -ERR_INVALID_PARAM},
      {"rtm data empty peer", [] { return zeltu_rtc_send_rtm_data("", kBytes, 1, 1); },
       -ERR_INVALID_PARAM},
      {"params NULL", [] { return zeltu_rtc_set_params(0, nullptr); }, -ERR_INVALID_PARAM},
      {"params not JSON", [] { return zeltu_rtc_set_params(0, "{nope"); }, -ERR_INVALID_PARAM},
      // The initialisation check.
      {"create",
       [] {
         connection_id_t c;
         return zeltu_rtc_create_connection(&c);
       },
       -ERR_NOT_INITIALIZED},
      {"user by uid", [&] { return zeltu_rtc_get_user_info_by_uid(1, 3, &user); },
       -ERR_NOT_INITIALIZED},
      {"rtm login", [&] { return zeltu_rtc_login_rtm("me", nullptr, &rtm); }, -ERR_NOT_INITIALIZED},
      {"rtm logout", [] { return zeltu_rtc_logout_rtm(); }, -ERR_NOT_INITIALIZED},
      {"rtm data", [] { return zeltu_rtc_send_rtm_data("peer", kBytes, 1, 1); },
       -ERR_NOT_INITIALIZED},
      {"net event", [] { return zeltu_rtc_notify_network_event(NETWORK_EVENT_UP); },
       -ERR_NOT_INITIALIZED},
      // Log calls: the queue refuses them while no service runs.
      {"log level", [] { return zeltu_rtc_set_log_level(RTC_LOG_INFO); }, -1},
      {"module level", [] { return zeltu_rtc_set_module_log_level(LM_API, 5); }, -1},
      {"config log", [] { return zeltu_rtc_config_log(1024, 5); }, -1},
      {"log level 0", [] { return zeltu_rtc_set_log_level(RTC_LOG_DEFAULT); }, -ERR_INVALID_PARAM},
      {"module LM_MAX", [] { return zeltu_rtc_set_module_log_level(LM_MAX, 5); },
       -ERR_INVALID_PARAM},
      {"config -1", [] { return zeltu_rtc_config_log(-1, 5); }, -ERR_INVALID_PARAM},
      {"config roll 101", [] { return zeltu_rtc_config_log(1024, 101); }, -ERR_INVALID_PARAM},
      // Memory calls.
      {"mem used", [] { return zeltu_rtc_get_memory_used(); }, -ERR_NOT_SUPPORTED},
      {"mem dump", [] { return zeltu_rtc_dump_memory_info(); }, -ERR_NOT_SUPPORTED},
      {"mem dump r", [] { return zeltu_rtc_dump_memory_info_r(nullptr, nullptr, 0); },
       -ERR_NOT_SUPPORTED},
      {"fini without init", [] { return zeltu_rtc_fini(); }, -ERR_INVALID_PARAM},
  });
}

// Input the wire or the log writer can't hold is refused at the call, and a later valid
// init still starts the service.
TEST(ApiBeforeInit, OverlongAppIdAndLogPathAreRefused) {
  ASSERT_EQ(service_current(), nullptr);
  zeltu_rtc_event_handler_t h = Table();
  rtc_service_option_t o = Options();
  // The longest accepted id and the first refused one: 65535 is the largest number a 16-bit length
  // can hold.
  const std::string id_max = Repeat('a', 65535), id_over = Repeat('a', 65536);
  EXPECT_EQ(zeltu_rtc_init(id_over.c_str(), &h, &o), -ERR_INVALID_PARAM);
  // 65536 + 3 = 65539 characters. Cut to 16 bits, that length would read as 3 and look like a
  // short id, so this row needs the check to be made on the full length.
  EXPECT_EQ(zeltu_rtc_init((id_over + "bbb").c_str(), &h, &o), -ERR_INVALID_PARAM);
  EXPECT_EQ(service_current(), nullptr);
  // 18 characters of prefix and 300 of padding make a path of 318. The init below uses the short
  // id "app", so the path alone can be the cause of the refusal.
  const std::string path = "/tmp/api_test_log_" + Repeat('p', 300);
  o.log_cfg.log_path = path.c_str();
  EXPECT_EQ(zeltu_rtc_init("app", &h, &o), -ERR_INVALID_PARAM);
  EXPECT_EQ(service_current(), nullptr);
  // Resets the whole record, which drops the overlong log_path before the init that must succeed.
  o = Options();
  ASSERT_EQ(zeltu_rtc_init(id_max.c_str(), &h, &o), 0);
  // Measured on the service's own id, so it also shows that the longest id was kept whole and not
  // shortened.
  EXPECT_EQ(strlen(service_current()->app_id), 65535u);
  EXPECT_EQ(zeltu_rtc_fini(), 0);
}

TEST(ApiBeforeInit, PresetParameterAppliesAtOnce) {
  ASSERT_EQ(service_current(), nullptr);
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.network_ip_type\": 2}"), 0);
  // No service is running, yet the configuration must exist once a preset has been accepted.
  // ASSERT is used because the next line dereferences it.
  ASSERT_NE(rtc_global_priv_cfg_get(), nullptr);
  // The value 2 in the JSON text corresponds to IP_TYPE_IPV6. The refused 5 further down must
  // leave it in place.
  EXPECT_EQ(rtc_global_priv_cfg_get()->network_ip_type, IP_TYPE_IPV6);
  // A value its checker refuses applies nothing.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.network_ip_type\": 5}"), -ERR_INVALID_PARAM);
  EXPECT_EQ(rtc_global_priv_cfg_get()->network_ip_type, IP_TYPE_IPV6);
  // Keys other than the built-in one are known only while a service runs.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1000}"), -ERR_INVALID_PARAM);
  // The configuration is global and this test has no fixture to tidy up, so the preset is undone
  // by hand. Otherwise tests that run later in the process could start with IPv6 selected.
  rtc_global_priv_cfg_get()->network_ip_type = IP_TYPE_NONE;
}

TEST_F(ApiRunning, BadConnectionIdIsRefusedByEveryCall) {
  RunTable(EveryCall(kBad, -ERR_INVALID_PARAM));
  // The two user info calls are not part of EveryCall, so they are checked separately.
  user_info_t user;
  EXPECT_EQ(zeltu_rtc_get_user_info_by_uid(kBad, 3, &user), -ERR_INVALID_PARAM);
  EXPECT_EQ(zeltu_rtc_get_user_info_by_user_account(kBad, "a", &user), -ERR_INVALID_PARAM);
  // EveryCall has 20 rows and the two user info calls make 22 calls with kBad up to here. The
  // bound asks for 20 lines, so it tolerates two calls that refuse the id without this exact text.
  EXPECT_GE(Lines::Count("Invalid conn_id: 4294967295"), 20);
  EXPECT_EQ(zeltu_rtc_set_params(kBad, "{\"rtc.pacer_enable\": true}"), -ERR_INVALID_PARAM);
}

TEST_F(ApiRunning, ArgumentChecksAgainstARunningService) {
  // The frame records are static because many rows use lambdas with an empty capture list, which
  // can name statics but not locals. The strings further down are ordinary locals, so the rows
  // using them capture by reference.
  static audio_frame_info_t opus{AUDIO_DATA_TYPE_OPUS};
  static audio_frame_info_t pcm{AUDIO_DATA_TYPE_PCM};
  static video_frame_info_t yuv{VIDEO_DATA_TYPE_YUV420, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 15,
                                VIDEO_ORIENTATION_0};
  // Three out-of-range fields with three outcomes in the table: stream type 2 and 61 fps make the
  // call drop the frame and return 0, while rotation 7 is replaced by VIDEO_ORIENTATION_0 and the
  // call goes on to look for the connection.
  static video_frame_info_t bad_stream{VIDEO_DATA_TYPE_GENERIC, (video_stream_type_e)2,
                                       VIDEO_FRAME_KEY, 15, VIDEO_ORIENTATION_0};
  static video_frame_info_t fast{VIDEO_DATA_TYPE_GENERIC, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 61,
                                 VIDEO_ORIENTATION_0};
  static video_frame_info_t rotated{VIDEO_DATA_TYPE_GENERIC, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 15,
                                    (video_orientation_e)7};
  static connection_info_t info;
  static user_info_t user;
  static rdt_status_info_t rdt;
  static zeltu_rtm_handler_t rtm{};
  // Lengths on either side of a limit. A name of 64 characters passes and 65 is refused; a token
  // of 31 or 513 is refused, while 32 and 512 pass.
  const std::string name64 = Repeat('n', 64), name65 = Repeat('n', 65);
  const std::string tok31 = Repeat('t', 31), tok512 = Repeat('t', 512), tok513 = Repeat('t', 513);
  const std::string uid65 = Repeat('u', 65);
  // 16 kHz mono in 20 ms frames is an ordinary Opus setting, so the refusal comes from combining
  // Opus with the downlink aec flag.
  rtc_channel_options_t aec_opus{};
  aec_opus.enable_audio_downlink_aec = true;
  aec_opus.audio_codec_opt = {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20};
  // The codec is disabled here, yet the join still refuses the 10 ms duration: the duration check
  // does not depend on a codec being chosen.
  rtc_channel_options_t bad_duration{};
  bad_duration.audio_codec_opt = {AUDIO_CODEC_DISABLED, 16000, 1, 10};
  // The codec fields are type, sample rate, channels and frame length in ms. 30 ms at 16 kHz is
  // 480 samples, which is not a frame size Opus has.
  rtc_channel_options_t opus_48k_80ms{}, opus_30ms{};
  opus_48k_80ms.audio_codec_opt = {AUDIO_CODEC_TYPE_OPUS, 48000, 2, 80};
  opus_30ms.audio_codec_opt = {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 30};
  // The largest Opus payload accepted at this MTU: 1400 - 73 = 1327 bytes reach the connection
  // lookup and 1328 give -ERR_FAILED. PCM is not held to this limit, so 2000 bytes of it pass.
  const int mtu_room = 1400 - 73;
  // Set explicitly and before the table runs, because mtu_room is computed for 1400 and must not
  // depend on the value another test left.
  ASSERT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1400}"), 0);

  // The result tells how far a call got. -ERR_INVALID_PARAM and the codec error mean an argument
  // check stopped it. -ERR_NOT_EXIST_CONNECTION means the arguments passed and the lookup of
  // kUnknown failed. 0 on kUnknown means the work was queued or the frame dropped, so the missing
  // connection shows up in the log at most.
  RunTable({
      // Connections.
      {"destroy unknown", [] { return zeltu_rtc_destroy_connection(kUnknown); },
       -ERR_NOT_EXIST_CONNECTION},
      {"info unknown", [] { return zeltu_rtc_get_connection_info(kUnknown, &info); },
       -ERR_NOT_EXIST_CONNECTION},
      {"user info without string uids", [] { return zeltu_rtc_get_user_info_by_uid(1, 3, &user); },
       -ERR_INVALID_STATE},
      // Join: name and token bounds are checked before the body (which finds no connection).
      {"join name 64",
       [&] { return zeltu_rtc_join_channel(kUnknown, name64.c_str(), 0, nullptr, nullptr); },
       -ERR_NOT_EXIST_CONNECTION},
      {"join name 65",
       [&] { return zeltu_rtc_join_channel(kUnknown, name65.c_str(), 0, nullptr, nullptr); },
       -ERR_INVALID_PARAM},
      {"join name NULL",
       [] { return zeltu_rtc_join_channel(kUnknown, nullptr, 0, nullptr, nullptr); },
       -ERR_INVALID_PARAM},
      {"join name empty", [] { return zeltu_rtc_join_channel(kUnknown, "", 0, nullptr, nullptr); },
       -ERR_INVALID_PARAM},
      {"join account name empty",
       [] { return zeltu_rtc_join_channel_with_user_account(kUnknown, "", "", nullptr, nullptr); },
       -ERR_INVALID_PARAM},
      {"join token 31",
       [&] { return zeltu_rtc_join_channel(kUnknown, "c", 0, tok31.c_str(), nullptr); },
       -ERR_INVALID_PARAM},
      {"join token 32", [] { return zeltu_rtc_join_channel(kUnknown, "c", 0, kToken32, nullptr); },
       -ERR_NOT_EXIST_CONNECTION},
      {"join token 512",
       [&] { return zeltu_rtc_join_channel(kUnknown, "c", 0, tok512.c_str(), nullptr); },
       -ERR_NOT_EXIST_CONNECTION},
      {"join token 513",
       [&] { return zeltu_rtc_join_channel(kUnknown, "c", 0, tok513.c_str(), nullptr); },
       -ERR_INVALID_PARAM},
      {"join token empty", [] { return zeltu_rtc_join_channel(kUnknown, "c", 0, "", nullptr); },
       -ERR_NOT_EXIST_CONNECTION},
      {"join account without string uids",
       [] {
         return zeltu_rtc_join_channel_with_user_account(kUnknown, "c", "acc", nullptr, nullptr);
       },
       -ERR_INVALID_PARAM},
      {"join aec opus",
       [&] { return zeltu_rtc_join_channel(kUnknown, "c", 0, nullptr, &aec_opus); },
       -ERR_AUDIO_INVALID_CODEC_PARAM},
      {"join duration 10",
       [&] { return zeltu_rtc_join_channel(kUnknown, "c", 0, nullptr, &bad_duration); },
       -ERR_AUDIO_INVALID_CODEC_PARAM},
      // Opus frames the encoder cannot make are refused by the join, not on the first frame.
      {"join opus 48k 80 ms",
       [&] { return zeltu_rtc_join_channel(kUnknown, "c", 0, nullptr, &opus_48k_80ms); },
       -ERR_AUDIO_INVALID_CODEC_PARAM},
      {"join opus 30 ms",
       [&] { return zeltu_rtc_join_channel(kUnknown, "c", 0, nullptr, &opus_30ms); },
       -ERR_AUDIO_INVALID_CODEC_PARAM},
      // Token renewal.
      {"renew NULL", [] { return zeltu_rtc_renew_token(kUnknown, nullptr); }, -ERR_INVALID_PARAM},
      {"renew 31", [&] { return zeltu_rtc_renew_token(kUnknown, tok31.c_str()); },
       -ERR_INVALID_PARAM},
      {"renew 513", [&] { return zeltu_rtc_renew_token(kUnknown, tok513.c_str()); },
       -ERR_INVALID_PARAM},
      {"renew 512 queued", [&] { return zeltu_rtc_renew_token(kUnknown, tok512.c_str()); }, 0},
      {"net event 3", [] { return zeltu_rtc_notify_network_event((network_event_e)3); },
       -ERR_INVALID_PARAM},
      // Queued calls return at once; the body finds no connection and only logs.
      {"leave unknown", [] { return zeltu_rtc_leave_channel(kUnknown); }, 0},
      {"mute all", [] { return zeltu_rtc_mute_local_audio(0, true); }, 0},
      {"log level", [] { return zeltu_rtc_set_log_level(RTC_LOG_DEBUG); }, 0},
      {"module level", [] { return zeltu_rtc_set_module_log_level(LM_API, RTC_LOG_DEBUG); }, 0},
      {"config log", [] { return zeltu_rtc_config_log(10485760, 100); }, 0},
      {"config log size+1", [] { return zeltu_rtc_config_log(10485761, 100); }, -ERR_INVALID_PARAM},
      // Audio.
      {"audio NULL", [] { return zeltu_rtc_send_audio_data(kUnknown, nullptr, 10, &opus); },
       -ERR_INVALID_PARAM},
      {"audio len 0", [] { return zeltu_rtc_send_audio_data(kUnknown, kBytes, 0, &opus); },
       -ERR_INVALID_PARAM},
      {"audio no info", [] { return zeltu_rtc_send_audio_data(kUnknown, kBytes, 10, nullptr); },
       -ERR_INVALID_PARAM},
      {"audio mtu room",
       [&] { return zeltu_rtc_send_audio_data(kUnknown, kBytes, mtu_room, &opus); },
       -ERR_NOT_EXIST_CONNECTION},
      {"audio mtu room+1",
       [&] { return zeltu_rtc_send_audio_data(kUnknown, kBytes, mtu_room + 1, &opus); },
       -ERR_FAILED},
      {"pcm not MTU-bound", [&] { return zeltu_rtc_send_audio_data(kUnknown, kBytes, 2000, &pcm); },
       -ERR_NOT_EXIST_CONNECTION},
      // Video.
      {"video NULL", [] { return zeltu_rtc_send_video_data(kUnknown, nullptr, 10, &yuv); },
       -ERR_INVALID_PARAM},
      {"video yuv", [] { return zeltu_rtc_send_video_data(kUnknown, kBytes, 10, &yuv); },
       -ERR_INVALID_PARAM},
      {"video stream 2 dropped",
       [] { return zeltu_rtc_send_video_data(kUnknown, kBytes, 10, &bad_stream); }, 0},
      {"video 61 fps dropped",
       [] { return zeltu_rtc_send_video_data(kUnknown, kBytes, 10, &fast); }, 0},
      {"video rotation 7", [] { return zeltu_rtc_send_video_data(kUnknown, kBytes, 10, &rotated); },
       -ERR_NOT_EXIST_CONNECTION},
      // Bandwidth, media control, FEC.
      {"bwe max 0", [] { return zeltu_rtc_set_bwe_param(0, 0, 0, 0); }, -ERR_INVALID_PARAM},
      {"bwe max < min", [] { return zeltu_rtc_set_bwe_param(0, 5, 4, 0); }, -ERR_INVALID_PARAM},
      {"bwe max < start", [] { return zeltu_rtc_set_bwe_param(0, 1, 4, 5); }, -ERR_INVALID_PARAM},
      {"bwe all", [] { return zeltu_rtc_set_bwe_param(0, 1, 4, 2); }, 0},
      {"media ctrl NULL", [] { return zeltu_rtc_send_media_ctrl_msg(kUnknown, 0, nullptr, 1); },
       -ERR_INVALID_PARAM},
      {"media ctrl 1025", [] { return zeltu_rtc_send_media_ctrl_msg(kUnknown, 0, kBytes, 1025); },
       -ERR_INVALID_PARAM},
      {"media ctrl 1024", [] { return zeltu_rtc_send_media_ctrl_msg(kUnknown, 0, kBytes, 1024); },
       0},
      {"fec unknown", [] { return zeltu_rtc_set_fec_config(kUnknown, true, -1); },
       -ERR_NOT_EXIST_CONNECTION},
      {"fec all", [] { return zeltu_rtc_set_fec_config(0, true, 10); }, 0},
      // Data streams and reliable data.
      {"stream unknown",
       [] {
         int id;
         return zeltu_rtc_create_data_stream(kUnknown, &id, false, false);
       },
       -ERR_NOT_EXIST_CONNECTION},
      {"stream msg unknown",
       [] { return zeltu_rtc_send_stream_message(kUnknown, 1, (const char *)kBytes, 1024); },
       -ERR_NOT_EXIST_CONNECTION},
      {"rdt NULL", [] { return zeltu_rtc_send_rdt_msg(kUnknown, 5, RDT_STREAM_CMD, nullptr, 1); },
       -ERR_FAILED},
      {"rdt cmd 257",
       [] { return zeltu_rtc_send_rdt_msg(kUnknown, 5, RDT_STREAM_CMD, kBytes, 257); },
       -ERR_INVALID_PARAM},
      {"rdt data 131072",
       [] { return zeltu_rtc_send_rdt_msg(kUnknown, 5, RDT_STREAM_DATA, kBytes, 131072); },
       -ERR_NOT_EXIST_CONNECTION},
      {"rdt data 131073",
       [] { return zeltu_rtc_send_rdt_msg(kUnknown, 5, RDT_STREAM_DATA, kBytes, 131073); },
       -ERR_INVALID_PARAM},
      {"rdt type 2",
       [] { return zeltu_rtc_send_rdt_msg(kUnknown, 5, RDT_STREAM_COUNT, kBytes, 1); },
       -ERR_INVALID_PARAM},
      {"rdt status uid 0", [] { return zeltu_rtc_get_rdt_status_info(kUnknown, 0, &rdt); },
       -ERR_INVALID_PARAM},
      {"rdt status NULL", [] { return zeltu_rtc_get_rdt_status_info(kUnknown, 5, nullptr); },
       -ERR_INVALID_PARAM},
      {"rdt status unknown", [] { return zeltu_rtc_get_rdt_status_info(kUnknown, 5, &rdt); },
       -ERR_NOT_EXIST_CONNECTION},
      // Real-time messaging.
      {"rtm uid 65", [&] { return zeltu_rtc_login_rtm(uid65.c_str(), nullptr, &rtm); },
       -ERR_INVALID_PARAM},
      {"rtm no handler", [] { return zeltu_rtc_login_rtm("me", nullptr, nullptr); },
       -ERR_INVALID_PARAM},
      {"rtm logout without login", [] { return zeltu_rtc_logout_rtm(); }, 0},
      {"rtm send without login", [] { return zeltu_rtc_send_rtm_data("peer", kBytes, 1, 1); },
       -ERR_RTM_NOT_LOGINED},
      {"rtm send len 0", [] { return zeltu_rtc_send_rtm_data("peer", kBytes, 0, 1); },
       -ERR_INVALID_PARAM},
      // Parameters: one JSON object and nothing after it but blanks.
      {"params trailing text", [] { return zeltu_rtc_set_params(0, "{\"rtc.net_mtu\":1400} xyz"); },
       -ERR_INVALID_PARAM},
      {"params two objects",
       [] { return zeltu_rtc_set_params(0, "{\"rtc.net_mtu\":1400}{\"rtc.net_mtu\":1400}"); },
       -ERR_INVALID_PARAM},
      {"params trailing blanks",
       [] { return zeltu_rtc_set_params(0, "{\"rtc.net_mtu\":1400} \n\t"); }, 0},
      {"params unknown conn",
       [] { return zeltu_rtc_set_params(kUnknown, "{\"rtc.pacer_enable\": true}"); },
       -ERR_NOT_EXIST_CONNECTION},
  });
  EXPECT_EQ(rotated.rotation, VIDEO_ORIENTATION_0);  // written back to the application's record

  // The body of a queued call finds no connection and says so; waiting for it bounds the test.
  EXPECT_TRUE(WaitFor([] { return Lines::Count("connection is not exist, conn_id=77") >= 10; }));
}

TEST_F(ApiRunning, TokenNeverReachesALogLine) {
  // 6 + 40 = 46 characters, inside the accepted range of 32 to 512, so the token gets past the
  // length check and into the code that logs the join and renewal.
  const std::string token = "SECRET" + Repeat('k', 40);
  EXPECT_EQ(zeltu_rtc_join_channel(kUnknown, "c", 0, token.c_str(), nullptr),
            -ERR_NOT_EXIST_CONNECTION);
  EXPECT_EQ(zeltu_rtc_renew_token(kUnknown, token.c_str()), 0);
  rtc_channel_options_t opt{};
  opt.crypto_opt.enable = true;
  opt.crypto_opt.mode = AES_128_XTS;
  // The key contains SECRET as well, so the single search at the end covers both the token and the
  // encryption key.
  snprintf(opt.crypto_opt.key, sizeof(opt.crypto_opt.key), "KEYSECRET-abcdef");
  // Refused by the codec check or by the body: the options were logged either way.
  EXPECT_NE(zeltu_rtc_join_channel(kUnknown, "c", 0, token.c_str(), &opt), 0);
  // The queued renewal has run once a later waiting call returns.
  connection_info_t info;
  // The service queue runs its entries in order and this call waits for its own, so the renewal
  // queued before it is finished and has logged whatever it logs.
  EXPECT_EQ(zeltu_rtc_get_connection_info(kUnknown, &info), -ERR_NOT_EXIST_CONNECTION);
  // One line for each of the two joins. Without this check the search for SECRET could succeed
  // simply because no options were logged.
  EXPECT_GE(Lines::Count("join channel options="), 2);
  EXPECT_EQ(Lines::Count("SECRET"), 0);
}

TEST_F(ApiRunning, ParametersReachTheirHandlers) {
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1200}"), 0);
  // Read straight after the call returns, so set_params must have applied the value by then and
  // not merely queued it.
  EXPECT_EQ(rtc_global_priv_cfg_get()->zeltu_net_mtu, 1200);
  // The audio call's packet limit follows the parameter at once.
  audio_frame_info_t opus{AUDIO_DATA_TYPE_OPUS};
  // The same limit as in the argument table, now at 1200: 1127 bytes pass and 1128 are refused.
  EXPECT_EQ(zeltu_rtc_send_audio_data(kUnknown, kBytes, 1200 - 73, &opus),
            -ERR_NOT_EXIST_CONNECTION);
  EXPECT_EQ(zeltu_rtc_send_audio_data(kUnknown, kBytes, 1200 - 73 + 1, &opus), -ERR_FAILED);
  // Refused by the checker: nothing applied.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 2000}"), -ERR_INVALID_PARAM);
  EXPECT_EQ(rtc_global_priv_cfg_get()->zeltu_net_mtu, 1200);
  // A refused parameter string is reported once, with its text in the message.
  EXPECT_EQ(Lines::Count("Set params {\"rtc.net_mtu\": 2000} failed"), 1);
  // Puts back 1400, since the configuration is global and would otherwise keep 1200.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1400}"), 0);
}

TEST_F(ApiRunning, WaitingCallFromAnEventHandlerIsAnswered) {
  // The path under test: the service thread raises the error, the callback thread runs
  // OnErrorCallsApi, and that handler waits for an answer from the service thread. It works
  // because raising the event does not wait for the handler, so the service thread is free again
  // to answer.
  Gate done;
  g_handler_done = &done;
  // Reset before the event is raised, so a result from an earlier run can't be mistaken for this
  // one. 1 is neither success nor one of the negative error codes.
  g_handler_result = 1;
  OnService([] { service_on_error(service_current(), nullptr, 5, "raised by the test"); });
  // OnService returns when the event has been raised, which can be before the handler has run, so
  // the test needs this second wait.
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(g_handler_result.load(), -ERR_NOT_EXIST_CONNECTION);
  // The gate is about to go out of scope; an error handled later must not find a pointer to it.
  g_handler_done = nullptr;
}

TEST_F(ApiRunning, CallsAfterFiniRefuseAgain) {
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  RunTable(EveryCall(kUnknown, -ERR_NOT_INITIALIZED));
  // Accepted without a service, unlike the calls in the table above, because this key is known
  // even when no service runs.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.network_ip_type\": 1}"), 0);  // preset again
  EXPECT_EQ(zeltu_rtc_fini(), -ERR_INVALID_PARAM);
  // A second init after fini works again.
  ASSERT_EQ(zeltu_rtc_init("api-test-app", &handler_, &opt_), 0);
  // TearDown calls fini once and then expects no service, so this also checks that a repeated init
  // does not need a second fini.
  EXPECT_EQ(zeltu_rtc_init("api-test-app", &handler_, &opt_), 0);  // no second service
}

namespace {

// Reads a field of a live channel on the service thread.
template <typename T>
T ChannelField(connection_id_t conn, T (*get)(rtc_channel_t *)) {
  // Returned unchanged when the channel is not found, so a zero result can also mean that there is
  // no such connection. Callers compare with non-zero values or name T explicitly, which they must
  // in any case: a lambda argument gives the compiler no way to deduce it.
  T v{};
  // Capturing locals by reference is fine here because OnService does not return before the body
  // has run.
  OnService([&] {
    rtc_channel_t *ch = service_find_channel_by_conn_id(service_current(), conn);
    if (ch) v = get(ch);
  });
  return v;
}

}  // namespace

TEST_F(ApiRunning, ConnectionRoundTrip) {
  connection_id_t a = 0, b = 0;
  ASSERT_EQ(zeltu_rtc_create_connection(&a), 0);
  ASSERT_EQ(zeltu_rtc_create_connection(&b), 0);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, kBad);
  EXPECT_NE(a, b);
  connection_info_t info;
  // Filled with a non-zero pattern first, so the uid of 0 and the empty channel name checked below
  // must have been written by the call.
  memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(zeltu_rtc_get_connection_info(a, &info), 0);
  EXPECT_EQ(info.conn_id, a);
  EXPECT_EQ(info.uid, 0u);
  EXPECT_STREQ(info.channel_name, "");
  EXPECT_EQ(service_current()->channels.count, 2u);

  // Calls on a connection that exists but never joined.
  int sid = -1;
  // Without a join, the data stream calls answer -ERR_INVALID_STATE, while the audio and video
  // calls answer -ERR_NOT_IN_CHANNEL. Both differ from the -ERR_NOT_EXIST_CONNECTION of an unknown
  // id.
  EXPECT_EQ(zeltu_rtc_create_data_stream(a, &sid, false, false), -ERR_INVALID_STATE);
  EXPECT_EQ(zeltu_rtc_send_stream_message(a, 1, "x", 1), -ERR_INVALID_STATE);
  audio_frame_info_t opus{AUDIO_DATA_TYPE_OPUS};
  EXPECT_EQ(zeltu_rtc_send_audio_data(a, kBytes, 10, &opus), -ERR_NOT_IN_CHANNEL);
  video_frame_info_t gen{VIDEO_DATA_TYPE_GENERIC, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 15,
                         VIDEO_ORIENTATION_0};
  EXPECT_EQ(zeltu_rtc_send_video_data(a, kBytes, 10, &gen), -ERR_NOT_IN_CHANNEL);
  EXPECT_EQ(zeltu_rtc_set_fec_config(a, true, 4), 0);
  // Arguments are min, max, start, so the 400 read back below as bwe_max_bps is the middle one.
  EXPECT_EQ(zeltu_rtc_set_bwe_param(a, 100, 400, 200), 0);
  // ChannelField goes through the service queue, so it runs after anything the setters above have
  // put there.
  EXPECT_EQ(ChannelField<int>(a, [](rtc_channel_t *ch) { return ch->opt.fec_config.ratio; }), 4);
  EXPECT_EQ(ChannelField<uint32_t>(a, [](rtc_channel_t *ch) { return ch->opt.bwe_max_bps; }), 400u);
  // Connection 0 reaches every channel.
  EXPECT_EQ(zeltu_rtc_set_fec_config(0, false, -1), 0);
  EXPECT_EQ(ChannelField<int>(b, [](rtc_channel_t *ch) { return ch->opt.fec_config.ratio; }), -1);
  // The channel's own uid is still 0: muting remote uid 0 skips it.
  EXPECT_EQ(zeltu_rtc_mute_remote_audio(a, 0, true), 0);
  EXPECT_TRUE(WaitFor([] { return Lines::Count("remote_uid is the same as local_uid 0") >= 1; }));

  EXPECT_EQ(zeltu_rtc_destroy_connection(a), 0);
  // The first destroy is complete when it returns: repeating it at once already finds no
  // connection.
  EXPECT_EQ(zeltu_rtc_destroy_connection(a), -ERR_NOT_EXIST_CONNECTION);
  EXPECT_EQ(zeltu_rtc_get_connection_info(a, &info), -ERR_NOT_EXIST_CONNECTION);
  EXPECT_EQ(service_current()->channels.count, 1u);
  EXPECT_EQ(zeltu_rtc_destroy_connection(b), 0);
  EXPECT_EQ(service_current()->channels.count, 0u);
}

TEST_F(ApiRunning, ConnectionLimit) {
  // 1024 connections fit and the next one is refused with a single log line. Destroying all of
  // them must give the slots back, which the last create checks; that connection is left for fini
  // to clean up.
  std::vector<connection_id_t> ids(1024);
  for (auto &id : ids) ASSERT_EQ(zeltu_rtc_create_connection(&id), 0);
  connection_id_t extra = 0;
  EXPECT_EQ(zeltu_rtc_create_connection(&extra), -ERR_FAILED);
  EXPECT_EQ(Lines::Count("Exceed maximum concurrent channels"), 1);
  for (auto id : ids) ASSERT_EQ(zeltu_rtc_destroy_connection(id), 0);
  EXPECT_EQ(zeltu_rtc_create_connection(&extra), 0);
}

TEST_F(ApiRunning, ChannelParametersReachTheirHandlers) {
  connection_id_t a = 0, b = 0;
  ASSERT_EQ(zeltu_rtc_create_connection(&a), 0);
  ASSERT_EQ(zeltu_rtc_create_connection(&b), 0);
  auto cc = [](rtc_channel_t *ch) { return ch->priv_cfg.zeltu_cc_ver; };
  EXPECT_EQ(zeltu_rtc_set_params(a, "{\"rtc.zeltu_cc_version\": 7}"), 0);
  EXPECT_EQ(ChannelField<int>(a, cc), 7);
  // b still has its initial value, so a parameter set with a's id must not spread to other
  // channels. Connection 0, used next, reaches both.
  EXPECT_NE(ChannelField<int>(b, cc), 7);
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.zeltu_cc_version\": 9}"), 0);
  EXPECT_EQ(ChannelField<int>(a, cc), 9);
  EXPECT_EQ(ChannelField<int>(b, cc), 9);
  EXPECT_EQ(zeltu_rtc_set_params(kUnknown, "{\"rtc.zeltu_cc_version\": 3}"),
            -ERR_NOT_EXIST_CONNECTION);
  // Checked again after the refused call, since a set_params for an unknown connection must not
  // fall back to the existing channels.
  EXPECT_EQ(ChannelField<int>(a, cc), 9);
}

namespace {

// State shared between the flood tests and OnErrorFlood. The call count shows when the callback
// thread is occupied and later when everything has drained; the result stays 1 until the handler's
// API call has returned. Each flood test resets both before raising its first event.
std::atomic<int> g_flood_calls{0};
std::atomic<int> g_flood_result{1};
Gate *g_flood_release = nullptr;

// Selects what the first handler run does after its release: false makes a call that waits for the
// service thread, true makes one that is merely queued.
std::atomic<bool> g_flood_queued_call{false};

// The first run parks the callback thread on the gate, so events raised meanwhile pile up in the
// callback queue. Later runs return at once and let the queue drain.
void OnErrorFlood(connection_id_t, int, const char *) {
  // fetch_add returns the count before the increment, so the first run sees 0 and the others a
  // higher number.
  const int calls = g_flood_calls.fetch_add(1);
  svc_test::Changes::Bump();
  if (calls != 0) return;
  // While this waits, no further event is handled. The test opens the gate when it has seen the
  // queue full.
  g_flood_release->Wait();
  if (g_flood_queued_call) {
    g_flood_result = zeltu_rtc_mute_local_audio(kUnknown, true);
  } else {
    connection_info_t info;
    g_flood_result = zeltu_rtc_get_connection_info(kUnknown, &info);
  }
  // Bumped again because the result has been stored by now, and the test's WaitFor checks it when
  // woken.
  svc_test::Changes::Bump();
}

// Each raise may fill the callback queue a step: the waits on its count wake on it.
void RaiseFlood(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {
  // The first event is already in its handler, so 10000 of these fill the queue and number 10001
  // makes the service thread wait for room. Fewer would leave it free to answer and the situation
  // under test would not arise.
  for (int i = 0; i < 10001; i++) {
    service_on_error(service_current(), nullptr, 5, "flood");
    svc_test::Changes::Bump();
  }
}

}  // namespace

// The service thread blocks on a full callback queue while a handler makes a waiting call:
// the call must come back with an error instead of waiting for the blocked service thread.
TEST_F(ApiRunning, WaitingCallFromAHandlerNeverDeadlocksOnAFullCallbackQueue) {
  // The fixture's service uses other handlers, so it is ended and a new one is started with
  // OnErrorFlood.
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  zeltu_rtc_event_handler_t h{};
  h.on_error = OnErrorFlood;
  ASSERT_EQ(zeltu_rtc_init("api-test-app", &h, &opt_), 0);
  Gate release;
  // Set before the first event, because the handler dereferences the pointer without a null check.
  g_flood_release = &release;
  g_flood_calls = 0;
  g_flood_result = 1;
  OnService([] { service_on_error(service_current(), nullptr, 5, "first"); });
  // The callback thread must be inside the first handler before the flood starts. Otherwise it
  // could take events out while the queue is being filled.
  ASSERT_TRUE(WaitFor([] { return g_flood_calls.load() == 1; }));
  // One more than the callback queue holds: the service thread ends up waiting for room.
  ASSERT_EQ(kosu_mpq_queue(rtc_service_queue(), -1, -1, "api_test_flood", RaiseFlood, 0), 0);
  // Read here by the test thread, because the service thread is about to block and could no longer
  // answer an OnService call.
  kosu_mpq_t cb = service_current()->cb_q;
  ASSERT_TRUE(WaitFor([cb] { return kosu_mpq_queued_count(cb) >= 10000; },
                      std::chrono::milliseconds(60000)));
  // Opened once the queue is full. Released earlier, the handler's call could still be answered by
  // a free service thread and give -ERR_NOT_EXIST_CONNECTION instead of the error expected below.
  release.Open();
  ASSERT_TRUE(WaitFor([] { return g_flood_result.load() != 1; }, std::chrono::milliseconds(60000)));
  // The handler occupies the one thread that can make room, and the service thread is waiting for
  // that room. The call therefore has to give up with an error for either thread to move on.
  EXPECT_EQ(g_flood_result.load(), -ERR_CALL_FAILED);
  // Everything drains: the service answers again.
  ASSERT_TRUE(
      WaitFor([] { return g_flood_calls.load() == 10002; }, std::chrono::milliseconds(60000)));
  connection_info_t info;
  // An ordinary answer from the service thread, which shows that it came out of the blocked raise
  // and works through its queue again.
  EXPECT_EQ(zeltu_rtc_get_connection_info(kUnknown, &info), -ERR_NOT_EXIST_CONNECTION);
  g_flood_release = nullptr;
}

// Both queues full: the service thread waits for room in the callback queue, and the
// service queue holds all it may. A queued call from a handler is refused at once instead
// of waiting for the blocked service thread; then everything drains.
TEST_F(ApiRunning, QueuedCallFromAHandlerNeverBlocksWithBothQueuesFull) {
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  zeltu_rtc_event_handler_t h{};
  h.on_error = OnErrorFlood;
  ASSERT_EQ(zeltu_rtc_init("api-test-app", &h, &opt_), 0);
  Gate release;
  g_flood_release = &release;
  g_flood_calls = 0;
  g_flood_result = 1;
  // Set before the first event, since the handler reads it after its release to pick the queued
  // call.
  g_flood_queued_call = true;
  OnService([] { service_on_error(service_current(), nullptr, 5, "first"); });
  ASSERT_TRUE(WaitFor([] { return g_flood_calls.load() == 1; }));
  const kosu_mpq_t svc_q = rtc_service_queue();
  ASSERT_EQ(kosu_mpq_queue(svc_q, -1, -1, "api_test_flood", RaiseFlood, 0), 0);
  kosu_mpq_t cb = service_current()->cb_q;
  ASSERT_TRUE(WaitFor([cb] { return kosu_mpq_queued_count(cb) >= 10000; },
                      std::chrono::milliseconds(60000)));
  // Static so that the captureless lambda below can name it. It keeps its value between runs of
  // the test, hence the reset on the next line.
  static std::atomic<int> fillers{0};
  fillers = 0;
  auto filler = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {
    fillers++;
    svc_test::Changes::Bump();
  };
  int queued = 0;
  // The service thread is stuck in RaiseFlood and takes nothing out, so the count rises with each
  // post. The loop stops at 10000, so this thread does not itself post to a full queue, and the
  // bound of 20000 ends it should the count fail to rise.
  while (kosu_mpq_queued_count(svc_q) < 10000 && queued < 20000) {
    ASSERT_EQ(kosu_mpq_queue(svc_q, -1, -1, "api_test_fill", filler, 0), 0);
    queued++;
  }
  ASSERT_GE(kosu_mpq_queued_count(svc_q), 10000);
  // Both queues are full now, so a handler call that waited for room in the service queue would
  // wait for a thread that is waiting for the handler.
  release.Open();
  ASSERT_TRUE(WaitFor([] { return g_flood_result.load() != 1; }, std::chrono::milliseconds(20000)))
      << "the handler's queued call blocked";
  EXPECT_EQ(g_flood_result.load(), -ERR_CALL_FAILED);
  // 1 first event and 10001 from RaiseFlood make 10002 handler runs, so no event was lost while
  // the queue was full.
  ASSERT_TRUE(
      WaitFor([] { return g_flood_calls.load() == 10002; }, std::chrono::milliseconds(60000)));
  // Every filler that was accepted must also run. The comparison uses the number actually posted,
  // because the loop ends on the queue's count and not on a fixed number.
  ASSERT_TRUE(
      WaitFor([queued] { return fillers.load() == queued; }, std::chrono::milliseconds(60000)));
  EXPECT_EQ(zeltu_rtc_mute_local_audio(kUnknown, true), 0);  // room again: queued as usual
  connection_info_t info;
  EXPECT_EQ(zeltu_rtc_get_connection_info(kUnknown, &info), -ERR_NOT_EXIST_CONNECTION);
  g_flood_release = nullptr;
  // The waiting-call test relies on false and does not set it, so the flag is put back here.
  g_flood_queued_call = false;
}

namespace {

// Marks a connection joined (or not) where the send calls look, without a server.
void SetJoined(connection_id_t conn, bool joined) {
  // Runs on the service thread and waits, so the new state is visible to the send calls when this
  // returns. It can't be used while a test holds the service thread, as it would wait for the
  // release.
  OnService([&] {
    rtc_channel_t *ch = service_find_channel_by_conn_id(service_current(), conn);
    ASSERT_NE(ch, nullptr);
    // The state is changed before the gate is published, so that what the send calls read matches
    // it.
    ch->join.state = joined ? cst_joined : cst_init;
    channel_publish_media_gate(ch);
  });
}

}  // namespace

TEST_F(ApiRunning, AutoDetectLeavesTheFrameTypeAloneWhenTheSendFails) {
  connection_id_t conn = 0;
  ASSERT_EQ(zeltu_rtc_create_connection(&conn), 0);
  SetJoined(conn, true);
  // No start code anywhere: nothing to packetise.
  static const uint8_t kNotH264[64] = {0x55, 0x55, 0x55, 0x55};
  // Used for both sends. The second one needs frame_type still to be AUTO_DETECT, so the failed
  // first send must not have touched it.
  video_frame_info_t info{VIDEO_DATA_TYPE_H264, VIDEO_STREAM_HIGH, VIDEO_FRAME_AUTO_DETECT, 15,
                          VIDEO_ORIENTATION_0};
  EXPECT_EQ(zeltu_rtc_send_video_data(conn, kNotH264, sizeof(kNotH264), &info),
            -ERR_VIDEO_SEND_PACKETIZE_FAILED);
  EXPECT_EQ(info.frame_type, VIDEO_FRAME_AUTO_DETECT);
  // A frame that goes out still gets its detected type back. The service thread is held until
  // the channel is back in init, so the queued body sends nothing to a server it never had.
  Gate held, release;
  // Takes the two gates and the connection id as arguments, because a queue function can't
  // capture. It changes join.state without publishing the gate: the send call on the test thread
  // still sees a joined channel, while the body queued behind this one finds it in init.
  auto hold = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
    reinterpret_cast<Gate *>(argv[0])->Open();
    reinterpret_cast<Gate *>(argv[1])->Wait();
    rtc_channel_t *ch =
        service_find_channel_by_conn_id(service_current(), (connection_id_t)argv[2]);
    if (ch) ch->join.state = cst_init;
  };
  ASSERT_EQ(kosu_mpq_queue(rtc_service_queue(), -1, -1, "api_test_hold", hold, 3, &held, &release,
                           (uintptr_t)conn),
            0);
  // From here the service thread is known to be inside hold, and the send's body has to queue
  // behind it.
  ASSERT_TRUE(held.Wait());
  static const uint8_t kIdrOnly[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
  // Returns 0 although the service thread is held, so packetising and type detection happen in the
  // calling thread and the frame is merely handed over.
  EXPECT_EQ(zeltu_rtc_send_video_data(conn, kIdrOnly, sizeof(kIdrOnly), &info), 0);
  // Detection reports this frame as DELTA, which differs from the AUTO_DETECT passed in, so the
  // record must have been written by the send.
  EXPECT_EQ(info.frame_type, VIDEO_FRAME_DELTA);
  release.Open();
  // Queued behind the frame's body and waits for its turn, so the body is done by the time the
  // connection is destroyed. It also publishes the gate that hold left at joined.
  SetJoined(conn, false);
  EXPECT_EQ(zeltu_rtc_destroy_connection(conn), 0);
}

namespace {

// Marks a connection joined with the PCM encoder opt, where the send calls look.
void SetJoinedWithEncoder(connection_id_t conn, const audio_codec_option_t &opt) {
  // Like SetJoined, but also sets the codec options, which the PCM length check needs. They are
  // written before the gate is published, so the send call sees the codec and the joined state
  // together.
  OnService([&] {
    rtc_channel_t *ch = service_find_channel_by_conn_id(service_current(), conn);
    ASSERT_NE(ch, nullptr);
    ch->opt.audio_codec_opt = opt;
    ch->join.state = cst_joined;
    channel_publish_media_gate(ch);
  });
}

}  // namespace

// PCM that the encoder would cut or refuse fails the call; every length it codes whole is
// taken (the bodies find no encoder on this server-less channel and only log).
TEST_F(ApiRunning, PcmThatIsNotWholeFramesIsRefused) {
  connection_id_t conn = 0;
  ASSERT_EQ(zeltu_rtc_create_connection(&conn), 0);
  audio_frame_info_t pcm{AUDIO_DATA_TYPE_PCM};
  // Long enough for the largest length in the table, 1280 bytes. Its content does not matter,
  // because no encoder runs.
  static const uint8_t kPcm[4000] = {};
  // Hides the outer Case inside this test. Opus needs whole frames: 16000 Hz × 20 ms = 320 mono
  // samples, or 640 bytes at 16 bits. 1280 bytes are two such frames and pass; 100 bytes are a
  // part of one, and 641 also splits a sample.
  struct Case {
    const char *name;
    audio_codec_option_t opt;
    // In bytes, not samples. G.711 needs no full 20 ms, just whole samples for every channel: 6
    // bytes are 3 mono samples and pass, 7 split one, and 322 / 4 gives 80.5 stereo pairs. G.722
    // codes samples in pairs, so 642 bytes, or 321 samples, are refused and 640 pass.
    size_t len;
    int expect;
  } cases[] = {
      {"opus 20 ms", {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20}, 640, 0},
      {"opus 40 ms on a 20 ms channel", {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20}, 1280, 0},
      {"opus 100 bytes", {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20}, 100, -ERR_AUDIO_INVALID_PCM_LEN},
      {"opus odd", {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20}, 641, -ERR_AUDIO_INVALID_PCM_LEN},
      {"g711a 7 bytes", {AUDIO_CODEC_TYPE_G711A, 8000, 1, 20}, 7, -ERR_AUDIO_INVALID_PCM_LEN},
      {"g711a 6 bytes", {AUDIO_CODEC_TYPE_G711A, 8000, 1, 20}, 6, 0},
      {"g711u stereo, half a frame",
       {AUDIO_CODEC_TYPE_G711U, 8000, 2, 20},
       322,
       -ERR_AUDIO_INVALID_PCM_LEN},
      {"g722 odd samples", {AUDIO_CODEC_TYPE_G722, 16000, 1, 20}, 642, -ERR_AUDIO_INVALID_PCM_LEN},
      {"g722 20 ms", {AUDIO_CODEC_TYPE_G722, 16000, 1, 20}, 640, 0},
  };
  for (const auto &c : cases) {
    // Set anew for each row, because the length check depends on the channel's codec, rate and
    // channel count.
    SetJoinedWithEncoder(conn, c.opt);
    // 0 means that the length was accepted and the frame queued, not that it was encoded.
    EXPECT_EQ(zeltu_rtc_send_audio_data(conn, kPcm, c.len, &pcm), c.expect) << c.name;
  }
  SetJoined(conn, false);
  EXPECT_EQ(zeltu_rtc_destroy_connection(conn), 0);
}

// After fini a service key is unknown again, as before init: -2, as the header says.
TEST_F(ApiRunning, ServiceKeyAfterFiniIsUnknownAgain) {
  // The same string is used before and after fini, so the change from 0 to -ERR_INVALID_PARAM can
  // come from nothing but the missing service.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1400}"), 0);
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1400}"), -ERR_INVALID_PARAM);
  // The built-in key keeps working in the same state in which rtc.net_mtu is refused.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.network_ip_type\": 1}"), 0);
  ASSERT_EQ(zeltu_rtc_init("api-test-app", &handler_, &opt_), 0);
}

// A key given twice is applied twice, in order: the last value stays.
TEST_F(ApiRunning, DuplicateKeyTakesTheLastValue) {
  // The last value is the smaller one here and the larger one in the second call, so a rule that
  // kept the minimum, the maximum or the first value would fail one of the two.
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1500, \"rtc.net_mtu\": 1200}"), 0);
  EXPECT_EQ(rtc_global_priv_cfg_get()->zeltu_net_mtu, 1200);
  EXPECT_EQ(zeltu_rtc_set_params(0, "{\"rtc.net_mtu\": 1200, \"rtc.net_mtu\": 1400}"), 0);
  EXPECT_EQ(rtc_global_priv_cfg_get()->zeltu_net_mtu, 1400);
}

namespace {

// The packets the send call makes of a generic frame of len bytes.
uint32_t GenericPackets(size_t len) {
  // Static, so the bisection's many calls share one 8 MiB buffer. len must not exceed it, and the
  // search starts with exactly that size as its upper end.
  static std::vector<uint8_t> frame(8u << 20, 0x5a);
  std::vector<uint8_t> work(1504, 0);
  auto *tmpl = reinterpret_cast<RtpPacket_t *>(work.data());
  SetPayloadOffset(tmpl, 0);
  uint32_t n = 0;
  // Returns an array of packets and stores their number in n. This function has to free both the
  // array and the packet buffers marked as allocated.
  kosu_dynamic_bytes_t *pkts = payload_generic_packetizer(frame.data(), len, 1, tmpl, &n);
  for (uint32_t i = 0; pkts && i < n; i++)
    if (pkts[i].allocated) kosu_free(pkts[i].values);
  // The array goes last, since the loop above reads the buffer pointers from it.
  kosu_free(pkts);
  // Stays at its initial 0 if the packetiser does not set it.
  return n;
}

}  // namespace

// A frame of more packets than a receiver's stream holds fails the call (it would be refused
// packet by packet at both ends); the largest frame that fits is taken.
TEST_F(ApiRunning, VideoFrameBeyondTheStreamsPacketLimitIsRefused) {
  connection_id_t conn = 0;
  ASSERT_EQ(zeltu_rtc_create_connection(&conn), 0);
  // The longest frame of at most VIDEO_FRAME_PKTS_MAX packets, by bisection over the
  // packetiser.
  size_t lo = 1, hi = 8u << 20;
  // Keeps lo at a length that fits and hi at one taken not to fit. mid lies strictly between them,
  // so the range shrinks every round and ends with hi = lo + 1, after about 23 rounds from 8 MiB.
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    (GenericPackets(mid) <= VIDEO_FRAME_PKTS_MAX ? lo : hi) = mid;
  }
  // The starting value of hi was never measured, so both sides of the limit are confirmed before
  // the sends rely on them.
  ASSERT_LE(GenericPackets(lo), (uint32_t)VIDEO_FRAME_PKTS_MAX);
  ASSERT_GT(GenericPackets(lo + 1), (uint32_t)VIDEO_FRAME_PKTS_MAX);
  ASSERT_GT(lo, 2000000u);  // some 1180 bytes a packet at the default MTU
  static std::vector<uint8_t> frame(4u << 20, 0x5a);
  video_frame_info_t info{VIDEO_DATA_TYPE_GENERIC_JPEG, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 15,
                          VIDEO_ORIENTATION_0};
  // Held: the queued bodies find the channel back in init and send nothing.
  Gate held, release;
  // Works as in the auto-detect test: the published gate stays joined for the sends, while the
  // state that the queued bodies look at goes back to init.
  auto hold = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
    reinterpret_cast<Gate *>(argv[0])->Open();
    reinterpret_cast<Gate *>(argv[1])->Wait();
    rtc_channel_t *ch =
        service_find_channel_by_conn_id(service_current(), (connection_id_t)argv[2]);
    if (ch) ch->join.state = cst_init;
  };
  // Has to come before hold is queued. SetJoined needs the service thread, which then stays
  // blocked until release is opened.
  SetJoined(conn, true);
  ASSERT_EQ(kosu_mpq_queue(rtc_service_queue(), -1, -1, "api_test_hold", hold, 3, &held, &release,
                           (uintptr_t)conn),
            0);
  ASSERT_TRUE(held.Wait());
  // The full 4 MiB buffer is far over the limit; lo + 1 is the shortest length over it and lo the
  // longest within it. Both refusals happen in the call itself, while the service thread is held.
  EXPECT_EQ(zeltu_rtc_send_video_data(conn, frame.data(), frame.size(), &info),
            -ERR_VIDEO_SEND_PACKETIZE_FAILED);
  EXPECT_EQ(zeltu_rtc_send_video_data(conn, frame.data(), lo + 1, &info),
            -ERR_VIDEO_SEND_PACKETIZE_FAILED);
  EXPECT_EQ(zeltu_rtc_send_video_data(conn, frame.data(), lo, &info), 0);
  release.Open();
  // Waits behind the body of the accepted frame and publishes the init state before the connection
  // is destroyed.
  SetJoined(conn, false);
  EXPECT_EQ(zeltu_rtc_destroy_connection(conn), 0);
}
