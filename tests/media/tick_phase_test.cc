// The joined tick against a stream of audio datagrams at its own period, on made-up times:
// a tick that rides the datagrams' wake-ups stays, one that fires on its own is moved to just
// before the next expected arrival, at most once a second.
#include <gtest/gtest.h>

#include <vector>

#include "tick_phase.h"

namespace {

constexpr uint32_t kInterval = 20;

struct Move {
  kosu_ts_t at, expire;
};

constexpr kosu_ts_t kSlack = 8;  // the service queue's

// Ticks due on a 20 ms grid from 1000; a datagram every 20 ms at `phase` ms past each due time
// until `stop_at`, for 5 s. A tick waits up to `slack` ms for a datagram's wake-up (0: the
// queue fires it on time, as it does for a while after a late datagram); a moved tick is a
// new timer, which has the queue's slack.
std::vector<Move> run(int phase, kosu_ts_t slack, kosu_ts_t stop_at = ~0ull) {
  tick_phase_t p{};
  std::vector<Move> moves;
  kosu_ts_t due = 1000;
  bool oneshot = false;
  for (kosu_ts_t t = 1000; t < 6000; t++) {
    bool woke = false;
    // In one wake-up the datagram is read before the timers run.
    if (t < stop_at && t >= 1000 + (kosu_ts_t)phase && (t - 1000 - phase) % kInterval == 0) {
      woke = true;
      kosu_ts_t expire = 0;
      if (tick_phase_on_arrival(&p, t, kInterval, &expire)) {
        moves.push_back({t, expire});
        due = expire;
        oneshot = true;
        slack = kSlack;
      }
    }
    const kosu_ts_t wait = oneshot ? 0 : slack;
    if (t >= due && (woke || t == due + wait)) {
      tick_phase_on_tick(&p, t, kInterval);
      due = oneshot ? t + kInterval : due + kInterval;
      oneshot = false;
    }
  }
  return moves;
}

TEST(TickPhase, OnlyATickThatFiresAloneWhileDatagramsFlowIsMoved) {
  struct Case {
    const char *name;
    int phase;
    kosu_ts_t slack;
    size_t moves;
  } cases[] = {
      {"datagram at the due time", 0, kSlack, 0},
      {"datagram inside the slack", 5, kSlack, 0},
      {"datagram past the slack", 12, kSlack, 1},
      {"datagram 1 ms before the due time", kInterval - 1, kSlack, 1},
      {"on time after a late datagram, datagram 3 ms later", 3, 0, 1},
      {"on time, datagram at the due time", 0, 0, 0},
  };
  for (const Case &c : cases) {
    const std::vector<Move> moves = run(c.phase, c.slack);
    ASSERT_EQ(moves.size(), c.moves) << c.name;
    if (moves.empty()) continue;
    // Half a second of lone ticks, then onto the arrivals, a little ahead of the next one.
    EXPECT_GE(moves[0].at, 1000u + TICK_PHASE_LONE_TICKS * kInterval) << c.name;
    EXPECT_LE(moves[0].at, 1000u + (TICK_PHASE_LONE_TICKS + 2) * kInterval) << c.name;
    // The moved tick rides from then on: one move only.
    EXPECT_EQ(moves[0].expire, moves[0].at + kInterval - TICK_PHASE_LEAD_MS) << c.name;
  }
}

TEST(TickPhase, NoDatagramsNoMoveAndAStoppedStreamForgetsItsLoneTicks) {
  EXPECT_TRUE(run(12, kSlack, 0).empty());
  // Datagrams past the slack stop before half a second of lone ticks.
  EXPECT_TRUE(run(12, kSlack, 1000 + (TICK_PHASE_LONE_TICKS - 5) * kInterval).empty());
}

// A tick that cannot ride the stream (several senders, a jittery path) moves at most once a second.
TEST(TickPhase, ATickThatCannotRideMovesAtMostOnceASecond) {
  tick_phase_t p{};
  std::vector<kosu_ts_t> moves;
  for (kosu_ts_t t = 1000; t < 6000; t += kInterval) {
    tick_phase_on_tick(&p, t, kInterval);
    kosu_ts_t expire = 0;
    if (tick_phase_on_arrival(&p, t + 7, kInterval, &expire)) moves.push_back(t + 7);
  }
  ASSERT_GE(moves.size(), 4u);
  ASSERT_LE(moves.size(), 5u);
  for (size_t i = 1; i < moves.size(); i++) EXPECT_GE(moves[i] - moves[i - 1], TICK_PHASE_RETRY_MS);
}

}  // namespace
