// The demo's event callbacks in-process: the line each prints, the flags each sets, and
// stream messages shorter than the counter the demo reads from them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "app_events.h"
#include "tests/e2e/demo_text.h"

namespace {

// Calls the demo's event callbacks directly through their handler table and checks the line each
// prints and the flags it leaves. The fixture binds a state and an in-memory stream before each
// test; the callbacks write to that stream and Line() returns the text added since its previous
// call. Because Line() expects exactly one line feed, a test must read after every callback, or
// the next check sees two lines. The error table reuses the fixture, so each row starts from a
// fresh state.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    // open_memstream brings buf_ and len_ up to date only on fflush or fclose, which is why Line()
    // flushes before reading them.
    out_ = open_memstream(&buf_, &len_);
    ASSERT_NE(out_, nullptr);
    state_.cfg.app_id = "app";
    state_.cfg.channel = "room";
    state_.conn_id = 3;
    app_events_bind(&state_, out_);
    h_ = app_events_handler();
  }
  void TearDown() override {
    // Unbind first, so the callbacks are not left bound to a closed stream or to a state that dies
    // with the fixture.
    app_events_bind(nullptr, nullptr);
    fclose(out_);
    // Freed only after fclose, which may still write to the buffer or move it; from then on the
    // caller owns it.
    free(buf_);
  }
  // The one line printed since the last call, without its line feed.
  std::string Line() {
    fflush(out_);
    std::string all(buf_ ? buf_ : "", len_);
    // If 60 bytes were seen and 40 are new, this takes bytes 60 to 99. With nothing new it yields
    // an empty string, and the count below fails.
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1) << fresh;
    if (!fresh.empty() && fresh.back() == '\n') fresh.pop_back();
    return fresh;
  }

  app_state_t state_ = {APP_CONFIG_INIT, 0, false, false};
  const zeltu_rtc_event_handler_t *h_ = nullptr;
  FILE *out_ = nullptr;
  char *buf_ = nullptr;
  size_t len_ = 0;
  size_t seen_ = 0;
};

TEST_F(Events, OnlyTheDemosEventsAreInstalled) {
  zeltu_rtc_event_handler_t unset;
  // h_ points to const, so the slots are cleared in a copy.
  memcpy(&unset, h_, sizeof(unset));
  EXPECT_NE(unset.on_error, nullptr);
  EXPECT_NE(unset.on_join_channel_success, nullptr);
  EXPECT_NE(unset.on_reconnecting, nullptr);
  EXPECT_NE(unset.on_connection_lost, nullptr);
  EXPECT_NE(unset.on_rejoin_channel_success, nullptr);
  EXPECT_NE(unset.on_user_joined, nullptr);
  EXPECT_NE(unset.on_user_offline, nullptr);
  EXPECT_NE(unset.on_stream_message, nullptr);
  unset.on_error = nullptr;
  unset.on_join_channel_success = nullptr;
  unset.on_reconnecting = nullptr;
  unset.on_connection_lost = nullptr;
  unset.on_rejoin_channel_success = nullptr;
  unset.on_user_joined = nullptr;
  unset.on_user_offline = nullptr;
  unset.on_stream_message = nullptr;
  zeltu_rtc_event_handler_t none;
  memset(&none, 0, sizeof(none));
  // With the eight expected slots cleared, any byte left nonzero belongs to another slot, so slots
  // added to the struct later are covered too.
  EXPECT_EQ(memcmp(&unset, &none, sizeof(none)), 0) << "a slot the demo doesn't handle is set";
}

TEST_F(Events, JoinStatesSetAndClearTheJoinedFlag) {
  // The SDK is not running here, so the connection look-up fails and the line names the
  // channel the demo asked for.
  h_->on_join_channel_success(3, 9, 12);
  EXPECT_TRUE(e2e::IsPrefixedLine(
      Line(), "[INF]", "[conn-3] Join the channel room successfully, uid 9 elapsed 12 ms"));
  EXPECT_TRUE(app_events_joined(&state_));
  h_->on_reconnecting(3);
  EXPECT_TRUE(e2e::IsPrefixedLine(Line(), "[WRN]", "[conn-3] connection timeout, reconnecting"));
  EXPECT_FALSE(app_events_joined(&state_));
  // Id 4 differs from the state's 3, so the line must show the callback's argument.
  h_->on_rejoin_channel_success(4, 10, 7);
  EXPECT_TRUE(e2e::IsPrefixedLine(Line(), "[INF]",
                                  "[conn-4] Rejoin the channel successfully, uid 10 elapsed 7 ms"));
  EXPECT_TRUE(app_events_joined(&state_));
  h_->on_connection_lost(4);
  EXPECT_TRUE(e2e::IsPrefixedLine(Line(), "[WRN]", "[conn-4] Lost connection from the channel"));
  EXPECT_FALSE(app_events_joined(&state_));
  EXPECT_FALSE(app_events_should_exit(&state_));
}

TEST_F(Events, RemoteUsers) {
  // This uid is above 2147483647; printed as a signed 32-bit number it would read -294967296.
  h_->on_user_joined(3, 4000000000u, 55);
  EXPECT_TRUE(e2e::IsPrefixedLine(
      Line(), "[INF]",
      "[conn-3] Remote user \"4000000000\" has joined the channel, elapsed 55 ms"));
  h_->on_user_offline(3, 8, 1);
  EXPECT_TRUE(e2e::IsPrefixedLine(Line(), "[INF]",
                                  "[conn-3] Remote user \"8\" has left the channel, reason 1"));
  EXPECT_FALSE(app_events_joined(&state_));
  EXPECT_FALSE(app_events_should_exit(&state_));
}

TEST_F(Events, StreamMessageShowsItsCounterAndLength) {
  const int32_t counter = -5;
  // Buffers of the exact length, so that a read past the end is caught by ASan.
  auto msg = std::make_unique<char[]>(9);
  memset(msg.get(), 0, 9);
  memcpy(msg.get(), &counter, sizeof(counter));
  h_->on_stream_message(3, 2, 1, msg.get(), 9, 0);
  EXPECT_TRUE(e2e::IsPrefixedLine(Line(), "[INF]", "message :-5, length: 9"));

  for (size_t len : {0, 1, 3}) {
    // Length 0 still gets a real one-byte buffer, so this case tests the length alone; the null
    // pointer comes below.
    auto shorter = std::make_unique<char[]>(len ? len : 1);
    memset(shorter.get(), 0x7f, len ? len : 1);
    h_->on_stream_message(3, 2, 1, shorter.get(), len, 0);
    EXPECT_TRUE(e2e::IsPrefixedLine(
        Line(), "[WRN]",
        "message from uid 2 stream 1 too short for its counter, length: " + std::to_string(len)));
  }
  // A null message counts as empty whatever length is claimed: 100 goes in, 0 is printed.
  h_->on_stream_message(3, 2, 1, nullptr, 100, 0);
  EXPECT_TRUE(e2e::IsPrefixedLine(
      Line(), "[WRN]", "message from uid 2 stream 1 too short for its counter, length: 0"));
  EXPECT_FALSE(app_events_should_exit(&state_));
}

struct ErrorCase {
  int code;
  const char *msg;
  const char *tag;
  std::string text;
  bool exits;
};

// WithParamInterface rather than TestWithParam, because Events already brings in ::testing::Test
// and a second copy of that base would be ambiguous.
class ErrorEvents : public Events, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorEvents, PrintAndDecideWhetherToStop) {
  const ErrorCase &c = GetParam();
  h_->on_error(7, c.code, c.msg);
  EXPECT_TRUE(e2e::IsPrefixedLine(Line(), c.tag, c.text));
  EXPECT_EQ(app_events_should_exit(&state_), c.exits);
}

// Only 300 and 626 let the demo run on. Codes without a text of their own, such as 5 and 17, print
// as warnings yet still stop it, and a null message shows as empty quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorEvents,
    ::testing::Values(
        ErrorCase{101, "bad", "[ERR]", "Invalid App ID. Please double check. Error msg \"bad\"",
                  true},
        ErrorCase{102, "m", "[ERR]",
                  "Invalid channel name for conn_id 7. Please double check. Error msg \"m\"", true},
        ErrorCase{109, "old", "[ERR]", "Invalid token. Please double check. Error msg \"old\"",
                  true},
        ErrorCase{110, "t", "[ERR]", "Invalid token. Please double check. Error msg \"t\"", true},
        ErrorCase{115, "k", "[ERR]",
                  "Dynamic token is enabled but is not provided. Error msg \"k\"", true},
        ErrorCase{300, "bw", "[ERR]", "Not enough uplink bandwdith. Error msg \"bw\"", false},
        ErrorCase{626, "to", "[ERR]", "stream message time out. Error msg \"to\"", false},
        ErrorCase{5, "x", "[WRN]", "Error 5 is captured. Error msg \"x\"", true},
        ErrorCase{17, nullptr, "[WRN]", "Error 17 is captured. Error msg \"\"", true}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) {
      // Test names must be unique, so each code can appear in the table once.
      return "Code" + std::to_string(i.param.code);
    });

}  // namespace
