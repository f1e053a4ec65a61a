// The account client on a fake clock, with the access point replaced by a recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts_helpers.h"
#include "user_account_cli.h"
#include "timer_proxy_manager.h"

namespace {

using namespace accounts_test;

// Runs the account client against a recorder in place of the access point: the ops table routes
// each registration request and each accepted answer into lists the tests inspect. Time is a fake
// clock; advance moves it and then runs the service's timer manager by hand, which is what makes
// pending queries go out again. Answers are built field by field and handed straight to
// user_account_cli_on_response. Since register returns 0 both for a pending query and for a
// refused call, the tests tell the two apart by the recorded sends and the pending count.
struct SentQuery {
  std::string sid, appid, name;
  uint64_t opid;
};

// Reaches both callbacks as their ctx. First sends and resends land in the same list, so its size
// counts transmissions, not accounts.
struct Recorder {
  std::vector<SentQuery> sent;
  std::vector<std::pair<std::string, uint32_t>> registered;
};

int rec_send(void *ctx, const PRegisterUserNameReq *req) {
  static_cast<Recorder *>(ctx)->sent.push_back(
      {text(req->sid), text(req->appid), text(req->name), req->opid});
  return 0;
}
void rec_registered(void *ctx, const char *uname, uint32_t uid) {
  static_cast<Recorder *>(ctx)->registered.emplace_back(uname, uid);
}
constexpr user_account_cli_ops_t kOps = {rec_send, rec_registered};

class CliTest : public ::testing::Test {
 protected:
  // The clock source is switched first so that the timer manager and the client are both created
  // under fake time. The app id set here is the one an answer must carry to be accepted.
  void SetUp() override {
    kosu_tick_set_source(fake_ns);
    service_.app_id = "app1";
    service_.timer_mgr = timer_proxy_mgr_create(&service_, -1, false);
    ASSERT_NE(service_.timer_mgr, nullptr);
    cli_ = user_account_cli_create_with_ops(&service_, &kOps, &rec_);
    ASSERT_NE(cli_, nullptr);
  }
  // The client goes before the timer manager it was created on, and the clock source is reset
  // last.
  void TearDown() override {
    user_account_cli_destroy(cli_);
    timer_proxy_mgr_destroy(service_.timer_mgr);
    kosu_tick_set_source(nullptr);
  }
  // The clock is shared by the whole test binary and is not reset between tests, so expectations
  // are relative to its current value and never to a fixed start.
  void advance(uint64_t ms) {
    g_now_ms += ms;
    const kosu_ts_t now = g_now_ms.load();
    timer_proxy_mgr_check(service_.timer_mgr, &now);
  }
  // An answer as the access point would send it.
  void answer(uint32_t code, uint32_t uid, const char *name, const char *appid) {
    PRegisterUserNameRes res;
    kosu_init_typed_obj(&PRegisterUserNameRes_struct_type, &res);
    res.code = code;
    res.uid = uid;
    kosu_dynamic_string_strcpy(&res.name, name);
    kosu_dynamic_string_strcpy(&res.appid, appid);
    user_account_cli_on_response(cli_, &res);
    // This releases the strings copied into res, so whatever the client remembers of the answer
    // must not point into it.
    kosu_fini_typed_obj(&PRegisterUserNameRes_struct_type, &res);
  }

  rtc_service_t service_{};
  Recorder rec_;
  user_account_client_t *cli_ = nullptr;
};

TEST_F(CliTest, RegistrationIsSentOnceAndItsAnswerServesLaterJoins) {
  // The request's opid is expected to be the fake time in milliseconds at registration, hence the
  // reading before the call.
  const uint64_t t0 = g_now_ms.load();
  EXPECT_EQ(user_account_cli_register(cli_, "sid-1", "alice"), 0u);
  ASSERT_EQ(rec_.sent.size(), 1u);
  EXPECT_EQ(rec_.sent[0].sid, "sid-1");
  EXPECT_EQ(rec_.sent[0].appid, "app1");
  EXPECT_EQ(rec_.sent[0].name, "alice");
  EXPECT_EQ(rec_.sent[0].opid, t0);

  // A second join with the account while its query is pending: nothing new.
  EXPECT_EQ(user_account_cli_register(cli_, "sid-2", "alice"), 0u);
  EXPECT_EQ(rec_.sent.size(), 1u);
  EXPECT_EQ(cli_->pending_queries.count, 1u);

  answer(0, 4242, "alice", "app1");
  ASSERT_EQ(rec_.registered.size(), 1u);
  EXPECT_EQ(rec_.registered[0], std::make_pair(std::string("alice"), 4242u));
  EXPECT_EQ(cli_->pending_queries.count, 0u);

  // The next join gets the uid at once; the answered query is never resent.
  EXPECT_EQ(user_account_cli_register(cli_, "sid-3", "alice"), 4242u);
  // Two full periods pass so that a query left behind would show up as a second send.
  advance(USER_ACCOUNT_CLI_TIMER_MS);
  advance(USER_ACCOUNT_CLI_TIMER_MS);
  EXPECT_EQ(rec_.sent.size(), 1u);
  // A duplicate answer finds no query and changes nothing.
  answer(0, 9999, "alice", "app1");
  EXPECT_EQ(rec_.registered.size(), 1u);
  EXPECT_EQ(user_account_cli_register(cli_, "sid-4", "alice"), 4242u);
}

TEST_F(CliTest, RejectedAnswersLeaveTheQueryPendingAndResent) {
  struct Case {
    const char *why;
    uint32_t code, uid;
    const char *name, *appid;
  };
  // Each row spoils one field of the good answer (0, 4242, alice, app1). The prefix rows fail a
  // comparison bounded by the length of only one side: "app" against "app1", or "app1" against
  // "app12".
  const Case cases[] = {
      {"refused", 17, 4242, "alice", "app1"},
      {"appid is a prefix of ours", 0, 4242, "alice", "app"},
      {"our appid is a prefix of it", 0, 4242, "alice", "app12"},
      {"empty appid", 0, 4242, "alice", ""},
      {"name is a prefix of the account", 0, 4242, "ali", "app1"},
      {"account is a prefix of the name", 0, 4242, "alice2", "app1"},
      {"other account", 0, 4242, "bob", "app1"},
      {"success without a uid", 0, 0, "alice", "app1"},
  };
  ASSERT_EQ(user_account_cli_register(cli_, "sid", "alice"), 0u);
  size_t sent = rec_.sent.size();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    answer(c.code, c.uid, c.name, c.appid);
    EXPECT_TRUE(rec_.registered.empty());
    EXPECT_EQ(cli_->pending_queries.count, 1u);
    // Still pending: sent again within a second, the same request each time.
    advance(USER_ACCOUNT_CLI_TIMER_MS - 1);
    EXPECT_EQ(rec_.sent.size(), sent);
    advance(1);
    ASSERT_EQ(rec_.sent.size(), sent + 1);
    EXPECT_EQ(rec_.sent.back().name, "alice");
    EXPECT_EQ(rec_.sent.back().opid, rec_.sent.front().opid);
    sent = rec_.sent.size();
  }
  // The rejected answers must not have spoiled the query: it is still pending here, and the
  // correct answer is then accepted.
  EXPECT_EQ(user_account_cli_register(cli_, "sid", "alice"), 0u);
  answer(0, 4242, "alice", "app1");
  ASSERT_EQ(rec_.registered.size(), 1u);
  EXPECT_EQ(user_account_cli_register(cli_, "sid", "alice"), 4242u);
}

TEST_F(CliTest, PendingQueriesAreCapped) {
  // The five calls over the cap return 0 like the others; only the counts below show that they
  // were dropped.
  for (int i = 0; i < USER_ACCOUNT_CLI_MAX_PENDING + 5; i++)
    EXPECT_EQ(user_account_cli_register(cli_, "sid", ("user" + std::to_string(i)).c_str()), 0u);
  EXPECT_EQ(cli_->pending_queries.count, unsigned(USER_ACCOUNT_CLI_MAX_PENDING));
  EXPECT_EQ(rec_.sent.size(), size_t(USER_ACCOUNT_CLI_MAX_PENDING));
  rec_.sent.clear();
  advance(USER_ACCOUNT_CLI_TIMER_MS);
  ASSERT_EQ(rec_.sent.size(), size_t(USER_ACCOUNT_CLI_MAX_PENDING));
  EXPECT_EQ(rec_.sent.front().name, "user0");  // in registration order
  // An answer frees a place.
  answer(0, 77, "user3", "app1");
  EXPECT_EQ(user_account_cli_register(cli_, "sid", "late"), 0u);
  EXPECT_EQ(cli_->pending_queries.count, unsigned(USER_ACCOUNT_CLI_MAX_PENDING));
  EXPECT_EQ(rec_.sent.back().name, "late");
}

TEST_F(CliTest, BadCallsAreRefused) {
  EXPECT_EQ(user_account_cli_register(nullptr, "sid", "alice"), 0u);
  // An account must have 1 to 255 bytes: 256 is refused without a send, while 255 below goes out.
  EXPECT_EQ(user_account_cli_register(cli_, "sid", nullptr), 0u);
  EXPECT_EQ(user_account_cli_register(cli_, "sid", ""), 0u);
  EXPECT_EQ(user_account_cli_register(cli_, "sid", std::string(256, 'x').c_str()), 0u);
  EXPECT_TRUE(rec_.sent.empty());
  EXPECT_EQ(user_account_cli_register(cli_, "sid", std::string(255, 'x').c_str()), 0u);
  EXPECT_EQ(rec_.sent.size(), 1u);
  user_account_cli_on_response(cli_, nullptr);
  user_account_cli_on_response(nullptr, nullptr);
}

TEST(CliCreate, FailsWithoutTheServiceTimerManager) {
  rtc_service_t service{};
  service.app_id = "app1";
  // The ops are valid and ctx may be null, which leaves the null timer_mgr of the zeroed service
  // as the reason for failure.
  EXPECT_EQ(user_account_cli_create_with_ops(&service, &kOps, nullptr), nullptr);
  EXPECT_EQ(user_account_cli_create(nullptr), nullptr);
}

}  // namespace
