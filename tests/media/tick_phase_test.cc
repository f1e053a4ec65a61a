// The joined tick against a stream of audio datagrams at its own period, on made-up times:
// a tick that rides the datagrams' wake-ups stays, one that fires on its own is moved to just
// before the expected arrivals (the busiest few ms of them on a jittery path), at most once a
// second.
#include <gtest/gtest.h>

#include <vector>

#include "tick_phase.h"

namespace {

constexpr uint32_t kInterval = 20;

struct Move {
  kosu_ts_t at, expire;
};

constexpr kosu_ts_t kSlack = 8;             // the service queue's
constexpr uint32_t kSlackOffFirings = 250;  // the queue's after a slack that ran out

struct Outcome {
  std::vector<Move> moves;
  int lone_after_move = 0;  // ticks that fired alone after the first move, the moved one aside
};

// Ticks due on a 20 ms grid from 1000; the k-th datagram arrives `jitter[k % size]` ms after
// `phase` ms past the k-th due time, until `stop_at`, for 5 s. A tick waits up to `slack` ms
// for a datagram's wake-up (0: the queue fires it on time); one whose slack ran out with no
// wake-up fires on time for a while, as the queue's do. A moved tick is a new timer, which has
// the queue's slack once its one-shot has fired.
Outcome run(int phase, kosu_ts_t slack, kosu_ts_t stop_at = ~0ull, std::vector<int> jitter = {0}) {
  tick_phase_t p{};
  Outcome r;
  kosu_ts_t due = 1000, next_arrival = 1000 + (kosu_ts_t)(phase + jitter[0]);
  uint32_t k = 0, slack_off = 0;
  bool oneshot = false;
  for (kosu_ts_t t = 1000; t < 6000; t++) {
    bool woke = false;
    // In one wake-up the datagram is read before the timers run.
    if (t < stop_at && t == next_arrival) {
      woke = true;
      k++;
      next_arrival = 1000 + (kosu_ts_t)phase + k * kInterval + (kosu_ts_t)jitter[k % jitter.size()];
      kosu_ts_t expire = 0;
      if (tick_phase_on_arrival(&p, t, kInterval, &expire)) {
        r.moves.push_back({t, expire});
        due = expire;
        oneshot = true;
        slack = kSlack;
        slack_off = 0;
      }
    }
    const kosu_ts_t wait = oneshot || slack_off ? 0 : slack;
    if (t >= due && (woke || t == due + wait)) {
      if (!woke && !oneshot && r.moves.size()) r.lone_after_move++;
      if (slack_off)
        slack_off--;
      else if (!oneshot && wait && t >= due + wait)
        slack_off = kSlackOffFirings;
      tick_phase_on_tick(&p, t, kInterval);
      due = oneshot ? t + kInterval : due + kInterval;
      oneshot = false;
    }
  }
  return r;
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
    const std::vector<Move> moves = run(c.phase, c.slack).moves;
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
  EXPECT_TRUE(run(12, kSlack, 0).moves.empty());
  // Datagrams past the slack stop before half a second of lone ticks.
  EXPECT_TRUE(run(12, kSlack, 1000 + (TICK_PHASE_LONE_TICKS - 5) * kInterval).moves.empty());
}

// A path that spreads the arrivals over a few ms: the moved tick goes before the earliest of
// them, so that every one lands in its slack, wherever the move happened to be made.
TEST(TickPhase, AMovedTickRidesEveryArrivalOfAJitteryStream) {
  struct Case {
    const char *name;
    int phase;
    std::vector<int> jitter;
  } cases[] = {
      {"spread over 5 ms", 12, {4, 0, 2, 3, 1}},
      {"one late in five", 12, {0, 0, 4, 0, 0}},
      {"one early in five", 12, {4, 4, 0, 4, 4}},
      {"around the due time", 18, {0, 3, 1, 4, 2, 0}},
  };
  for (const Case &c : cases) {
    // Each rotation of the pattern puts a different arrival first after the tick wants to move.
    for (size_t rot = 0; rot < c.jitter.size(); rot++) {
      std::vector<int> jitter(c.jitter.begin() + (long)rot, c.jitter.end());
      jitter.insert(jitter.end(), c.jitter.begin(), c.jitter.begin() + (long)rot);
      const Outcome r = run(c.phase, kSlack, ~0ull, jitter);
      ASSERT_GE(r.moves.size(), 1u) << c.name << ", rotation " << rot;
      EXPECT_EQ(r.lone_after_move, 0) << c.name << ", rotation " << rot;
      EXPECT_EQ(r.moves.size(), 1u) << c.name << ", rotation " << rot;
      // Not just past the tick that fired, nor more than a period and the lead away.
      EXPECT_GT(r.moves[0].expire, r.moves[0].at + TICK_PHASE_LEAD_MS) << c.name;
      EXPECT_LE(r.moves[0].expire, r.moves[0].at + kInterval + TICK_PHASE_LEAD_MS) << c.name;
    }
  }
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
