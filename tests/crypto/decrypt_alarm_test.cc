// The bound on decryption-failure events on a fake clock: one event per remote user per
// second whatever the packet rate, every refused packet counted in exactly one event, and a
// sender spraying uids kept to the followed users plus one shared slot.
#include "decrypt_alarm.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Alarm {
  decrypt_alarm_t alarm;
  std::vector<decrypt_alarm_event_t> events;
  std::vector<kosu_ts_t> at;
  Alarm() { decrypt_alarm_reset(&alarm); }
  void Refuse(uint32_t uid, kosu_ts_t now, const char *text = "audio:decrypt error") {
    decrypt_alarm_event_t ev;
    if (decrypt_alarm_note(&alarm, uid, text, now, &ev)) Add(ev, now);
  }
  // What a periodic tick at now tells.
  void Tick(kosu_ts_t now) {
    decrypt_alarm_event_t ev[DECRYPT_ALARM_USERS + 1];
    const int n = decrypt_alarm_due(&alarm, now, ev, DECRYPT_ALARM_USERS + 1);
    for (int i = 0; i < n; i++) Add(ev[i], now);
  }
  void Add(const decrypt_alarm_event_t &ev, kosu_ts_t now) {
    events.push_back(ev);
    at.push_back(now);
  }
  std::map<uint32_t, uint64_t> Totals() const {
    std::map<uint32_t, uint64_t> t;
    for (const auto &e : events) t[e.uid] += e.refused;
    return t;
  }
};

TEST(DecryptAlarm, FirstRefusalIsToldAtOnce) {
  Alarm r;
  r.Refuse(1001, 5000);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].uid, 1001u);
  EXPECT_EQ(r.events[0].refused, 1u);
  EXPECT_STREQ(r.events[0].text, "audio:decrypt error");
  r.Tick(9000);  // nothing left to tell
  EXPECT_EQ(r.events.size(), 1u);
}

// Packets at several rates for 5 s, a 20 ms tick beside them, then a quiet second: at most
// one event per second per user, none sooner than a second after the last one, and the counts
// add up to the packets refused.
struct RateCase {
  const char *name;
  int packets_per_s;
  int users;
};

class DecryptAlarmRate : public testing::TestWithParam<RateCase> {};

TEST_P(DecryptAlarmRate, OneEventPerUserPerSecondCountingEveryPacket) {
  const RateCase &c = GetParam();
  Alarm r;
  const kosu_ts_t start = 100000, end = start + 5000;
  const kosu_ts_t gap = 1000 / c.packets_per_s;
  std::map<uint32_t, uint64_t> sent;
  for (kosu_ts_t t = start; t < end + 1200; t++) {
    if (t < end && (t - start) % gap == 0)
      for (int u = 0; u < c.users; u++) {
        r.Refuse(2000u + (uint32_t)u, t);
        sent[2000u + (uint32_t)u]++;
      }
    if (t % 20 == 0) r.Tick(t);
  }
  EXPECT_EQ(r.Totals(), sent);
  std::map<uint32_t, kosu_ts_t> last;
  std::map<uint32_t, int> count;
  for (size_t i = 0; i < r.events.size(); i++) {
    const uint32_t uid = r.events[i].uid;
    if (last.count(uid)) {
      EXPECT_GE(r.at[i], last[uid] + DECRYPT_ALARM_PERIOD_MS) << "uid " << uid;
    }
    last[uid] = r.at[i];
    count[uid]++;
  }
  for (const auto &u : count) EXPECT_LE(u.second, 6) << "uid " << u.first;  // 5 s, then the tail
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DecryptAlarmRate,
    testing::Values(RateCase{"Audio50PerSecond", 50, 1},
                    RateCase{"Video500PerSecondThreeUsers", 500, 3}, RateCase{"OnePerSecond", 1, 2},
                    RateCase{"AllSlots1000PerSecond", 1000, DECRYPT_ALARM_USERS}),
    [](const testing::TestParamInfo<RateCase> &i) { return i.param.name; });

TEST(DecryptAlarm, RefusalsWithinTheQuietSecondComeWithTheNextEvent) {
  Alarm r;
  r.Refuse(7, 1000, "video:decrypt err");
  for (kosu_ts_t t = 1001; t < 1500; t += 10) r.Refuse(7, t, "video:not set");
  r.Tick(1999);
  ASSERT_EQ(r.events.size(), 1u);
  r.Tick(2000);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].uid, 7u);
  EXPECT_EQ(r.events[1].refused, 50u);
  EXPECT_STREQ(r.events[1].text, "video:not set");  // the latest reason
  // A packet after the period opens a new event at once.
  r.Refuse(7, 3100);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[2].refused, 1u);
}

TEST(DecryptAlarm, SprayedUidsShareOneSlotBeyondTheFollowedUsers) {
  Alarm r;
  std::map<uint32_t, int> per_second;
  uint64_t refused = 0;
  // A new uid every millisecond for 3 s.
  for (kosu_ts_t t = 10000; t < 13000; t++) {
    r.Refuse(50000u + (uint32_t)t, t);
    refused++;
    if (t % 20 == 0) r.Tick(t);
  }
  for (kosu_ts_t t = 13000; t < 14200; t += 20) r.Tick(t);
  uint64_t told = 0;
  for (size_t i = 0; i < r.events.size(); i++) {
    per_second[(uint32_t)(r.at[i] / 1000)]++;
    told += r.events[i].refused;
  }
  EXPECT_EQ(told, refused);
  for (const auto &s : per_second) EXPECT_LE(s.second, DECRYPT_ALARM_USERS + 1) << s.first;
  EXPECT_GT(r.Totals()[0], 0u) << "the shared slot counted the uids beyond the followed ones";
}

TEST(DecryptAlarm, AUserToldOfEverythingGivesItsSlotUp) {
  Alarm r;
  for (uint32_t u = 1; u <= DECRYPT_ALARM_USERS; u++) r.Refuse(u, 1000);
  r.Refuse(99, 1000);  // no slot free: the shared one
  ASSERT_EQ(r.events.size(), DECRYPT_ALARM_USERS + 1u);
  EXPECT_EQ(r.events.back().uid, 0u);
  // A second later the followed users, with nothing pending, make room for a new one.
  r.Refuse(100, 2000);
  ASSERT_EQ(r.events.size(), DECRYPT_ALARM_USERS + 2u);
  EXPECT_EQ(r.events.back().uid, 100u);
  EXPECT_EQ(r.events.back().refused, 1u);
}

}  // namespace
