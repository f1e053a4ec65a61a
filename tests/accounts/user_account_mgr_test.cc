// The channel's account manager on a fake clock, with the channel's peers replaced by a
// recorder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "accounts_helpers.h"
#include "user_account_mgr.h"
#include "timer_proxy_manager.h"

namespace {

using namespace accounts_test;

// Exercises the channel's account manager with its three outside contacts replaced by a recorder:
// sending an announcement, reporting a learnt account, and asking whether a uid is online.
// Incoming announcements are hand-built bytes passed to user_account_mgr_on_sync, and outgoing
// ones are decoded again in rec_send. Periodic sends happen only when advance moves the fake clock
// and runs the channel's timer manager. The fixture adds the local pair "me"/100 before each test,
// so the map starts with one entry that peers must not be able to displace.
constexpr uint32_t kLocalUid = 100;
constexpr uint32_t kCid = 555;

struct Announcement {
  uint32_t cid, uid, seq;
  uint16_t stream_id;
  Pairs pairs;
};

struct Got {
  std::string uname;
  uint32_t uid;
  bool updated;
  bool operator==(const Got &o) const {
    return uname == o.uname && uid == o.uid && updated == o.updated;
  }
};

// The first two lists are what the manager did; online is input, set by a test to decide which
// uids rec_online reports as present.
struct Recorder {
  std::vector<Announcement> sent;
  std::vector<Got> got;
  std::set<uint32_t> online;
};

int rec_send(void *ctx, const PStreamMessage *m) {
  Announcement a{m->cid, m->uid, m->seq, m->stream_id, {}};
  // A payload that can't be decoded fails the test here but is still recorded, with no pairs, so
  // send counts stay right.
  EXPECT_TRUE(read_pairs(m->payload, &a.pairs));
  static_cast<Recorder *>(ctx)->sent.push_back(a);
  return 0;
}
void rec_got(void *ctx, const char *uname, uint32_t uid, bool updated) {
  static_cast<Recorder *>(ctx)->got.push_back({uname, uid, updated});
}
bool rec_online(void *ctx, uint32_t uid) { return static_cast<Recorder *>(ctx)->online.count(uid); }
constexpr user_account_mgr_ops_t kOps = {rec_send, rec_got, rec_online};

class MgrTest : public ::testing::Test {
 protected:
  // The manager reads uid, cid, state and timer_mgr from the channel, so they are filled in before
  // it is created. The name is allocated with kosu_strdup because TearDown releases it with
  // kosu_free.
  void SetUp() override {
    kosu_tick_set_source(fake_ns);
    ch_.join.uid = kLocalUid;
    ch_.join.cid = kCid;
    ch_.join.uname = kosu_strdup("me");
    ch_.join.state = cst_joined;
    ch_.join.timer_mgr = timer_proxy_mgr_create(&ch_, -1, false);
    ASSERT_NE(ch_.join.timer_mgr, nullptr);
    mgr_ = user_account_mgr_create_with_ops(&ch_, &kOps, &rec_);
    ASSERT_NE(mgr_, nullptr);
    // Creation doesn't enter the local pair by itself: ADDED means that it was not in the map yet.
    ASSERT_EQ(user_account_mgr_add_user(mgr_, "me", kLocalUid), USER_INFO_MAP_ADDED);
  }
  // The manager is destroyed before the timer manager it was created on.
  void TearDown() override {
    user_account_mgr_destroy(mgr_);
    timer_proxy_mgr_destroy(ch_.join.timer_mgr);
    kosu_free(ch_.join.uname);
    kosu_tick_set_source(nullptr);
  }
  void advance(uint64_t ms) {
    g_now_ms += ms;
    const kosu_ts_t now = g_now_ms.load();
    timer_proxy_mgr_check(ch_.join.timer_mgr, &now);
  }
  // The bytes are only borrowed from payload for the length of the call, so the manager has to
  // copy any account it stores.
  void sync(uint32_t from, const std::string &payload) {
    const kosu_dynamic_bytes_t b = borrow(payload);
    user_account_mgr_on_sync(mgr_, from, &b);
  }
  void sync(uint32_t from, const Pairs &pairs) { sync(from, raw_payload(pairs)); }
  // Turns the null of an unknown uid into "", so that absence can be written as an expected value
  // in the tables.
  std::string uname_of(uint32_t uid) {
    const char *s = user_account_mgr_get_uname(mgr_, uid);
    return s ? s : "";
  }

  rtc_channel_t ch_{};
  Recorder rec_;
  user_account_mgr_t *mgr_ = nullptr;
};

TEST_F(MgrTest, LoginRequestThenPeriodicAnnouncementsNumbered) {
  user_account_mgr_broadcast(mgr_, true);
  for (int i = 0; i < 3; i++) advance(USER_ACCOUNT_MGR_TIMER_MS);
  // A rejoin's login restarts the numbering with a request.
  user_account_mgr_broadcast(mgr_, true);
  advance(USER_ACCOUNT_MGR_TIMER_MS);
  // One send at login, three from the timer, one at the second login and one more tick make six.
  ASSERT_EQ(rec_.sent.size(), 6u);
  const uint32_t want_seq[] = {0, 1, 2, 3, 0, 1};
  const uint32_t want_type[] = {1, 2, 2, 2, 1, 2};
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec_.sent[i].cid, kCid);
    EXPECT_EQ(rec_.sent[i].uid, kLocalUid);
    EXPECT_EQ(rec_.sent[i].stream_id, USER_ACCOUNT_STREAM_ID);
    EXPECT_EQ(rec_.sent[i].seq, want_seq[i]);
    EXPECT_EQ(rec_.sent[i].pairs, (Pairs{{want_type[i], "me"}}));
  }
}

TEST_F(MgrTest, NothingIsAnnouncedWithoutUidOrBeforeTheLogin) {
  // The manager looks at the channel's uid and state when it is about to send, so changing the
  // fields between calls is enough. Uid 0 silences both the login broadcast and the timer; a state
  // before the login's end silences the timer.
  ch_.join.uid = 0;
  user_account_mgr_broadcast(mgr_, true);
  advance(USER_ACCOUNT_MGR_TIMER_MS);
  ch_.join.uid = kLocalUid;
  ch_.join.state = cst_w_dek_login_res;
  advance(USER_ACCOUNT_MGR_TIMER_MS);
  EXPECT_TRUE(rec_.sent.empty());
  ch_.join.state = cst_joined;
  user_account_mgr_broadcast(mgr_, true);
  ASSERT_EQ(rec_.sent.size(), 1u);
  EXPECT_EQ(rec_.sent[0].seq, 0u);
}

TEST_F(MgrTest, RequestIsAnsweredAtOnceAndThePeerIsRecorded) {
  // The number inside a pair is its type; the uid recorded for "bob" is the sender's, passed
  // separately. No clock step follows, so the reply comes from within on_sync.
  sync(7, Pairs{{USER_ACCOUNT_PAIR_REQUEST, "bob"}});
  ASSERT_EQ(rec_.sent.size(), 1u);
  EXPECT_EQ(rec_.sent[0].pairs, (Pairs{{USER_ACCOUNT_PAIR_INFO, "me"}}));
  EXPECT_EQ(user_account_mgr_get_uid(mgr_, "bob"), 7u);
  EXPECT_EQ(uname_of(7), "bob");
  EXPECT_EQ(rec_.got, (std::vector<Got>{{"bob", 7, false}}));
  // Hearing the same pair again twice a second changes nothing and reports nothing.
  sync(7, Pairs{{USER_ACCOUNT_PAIR_INFO, "bob"}});
  sync(7, Pairs{{USER_ACCOUNT_PAIR_INFO, "bob"}});
  EXPECT_EQ(rec_.got.size(), 1u);
  EXPECT_EQ(rec_.sent.size(), 1u);
}

TEST_F(MgrTest, UnusableAnnouncementsChangeNothing) {
  // The bytes for one pair "bob" are: 0-1 total length including itself, 2-3 pair count, 4-7 type,
  // 8-9 name length, then the name. That is 2+2+4+2+3 = 13, and the first variant claims 14.
  std::string bad_len = raw_payload({{2, "bob"}});
  bad_len[0] = char(bad_len[0] + 1);
  std::string truncated = raw_payload({{2, "bob"}});
  truncated.resize(truncated.size() - 1);
  // The prefix is corrected to 12 so that it agrees with the shortened bytes; only the name,
  // announced as 3 bytes with 2 left, is then wrong.
  truncated[0] = char(truncated.size());
  std::string count_too_big = raw_payload({{2, "bob"}});
  count_too_big[2] = 5;
  std::string name_len_too_big = raw_payload({{2, "bob"}});
  name_len_too_big[8] = 40;
  struct Case {
    const char *why;
    uint32_t from;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"empty bytes", 7, ""},
      {"one byte", 7, "\x03"},
      {"length prefix disagrees", 7, bad_len},
      {"truncated pair", 7, truncated},
      {"count beyond the bytes", 7, count_too_big},
      {"string beyond the bytes", 7, name_len_too_big},
      {"empty vector", 7, raw_payload({})},
      {"unknown pair types", 7, raw_payload({{0, "bob"}, {3, "bob"}, {0xFFFFFFFF, "bob"}})},
      {"empty account", 7, raw_payload({{2, ""}})},
      {"account with a NUL", 7, raw_payload({{2, std::string("bo\0b", 4)}})},
      {"account over 255", 7, raw_payload({{2, std::string(256, 'b')}})},
      {"sender uid 0", 0, raw_payload({{2, "bob"}})},
      {"sender is the local uid", kLocalUid, raw_payload({{2, "bob"}})},
  };
  // One manager serves all rows without a reset, because no row may leave a trace. "bob" is looked
  // up each time, and the recorder must stay empty too.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    sync(c.from, c.payload);
    EXPECT_EQ(user_account_mgr_get_uid(mgr_, "bob"), 0u);
    EXPECT_EQ(uname_of(7), "");
    EXPECT_EQ(uname_of(kLocalUid), "me");
    EXPECT_TRUE(rec_.got.empty());
    EXPECT_TRUE(rec_.sent.empty());
  }
  user_account_mgr_on_sync(mgr_, 7, nullptr);
  user_account_mgr_on_sync(nullptr, 7, nullptr);
  EXPECT_EQ(std::string(255, 'b').size(), 255u);
  // The longest account allowed is accepted, which puts the limit between 255 and 256 bytes.
  sync(7, raw_payload({{2, std::string(255, 'b')}}));
  EXPECT_EQ(uname_of(7), std::string(255, 'b'));
}

// Who may move an account or a uid: the table gives the map before, the claim, whether
// the old holder is online, and the outcome.
TEST_F(MgrTest, ClaimsMoveOnlyTheSendersOwnMapping) {
  struct Case {
    const char *why;
    Pairs before_bob;  // pairs announced by uid 7 first, one per announcement
    bool bob_online;
    uint32_t from;
    std::string claim;
    // after:
    uint32_t uid_of_claim;
    std::string name_of_7, name_of_from;
    bool got, updated;
  };
  // In the second row bob belongs to offline uid 7, so the claim by 9 moves it and leaves 7
  // without a name. In the last row uid 100 is not in the online set either, yet "me" stays: the
  // local pair is protected without regard to rec_online.
  const std::vector<Case> cases = {
      {"new user", {}, false, 9, "carol", 9, "", "carol", true, false},
      {"account moves from an offline uid",
       {{2, "bob"}},
       false,
       9,
       "bob",
       9,
       "",
       "bob",
       true,
       true},
      {"account of an online user is not taken",
       {{2, "bob"}},
       true,
       9,
       "bob",
       7,
       "bob",
       "",
       false,
       false},
      {"sender renames itself", {{2, "bob"}}, true, 7, "bobby", 7, "bobby", "bobby", true, true},
      {"local account is not taken", {}, false, 9, "me", kLocalUid, "", "", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    user_account_mgr_destroy(mgr_);
    mgr_ = user_account_mgr_create_with_ops(&ch_, &kOps, &rec_);
    ASSERT_NE(mgr_, nullptr);
    ASSERT_EQ(user_account_mgr_add_user(mgr_, "me", kLocalUid), USER_INFO_MAP_ADDED);
    for (const auto &p : c.before_bob) sync(7, Pairs{p});
    // Clears the reports caused by the preparation, and the online set with them, so the online
    // flag has to be applied after this line.
    rec_ = Recorder{};
    if (c.bob_online) rec_.online.insert(7);
    sync(c.from, Pairs{{USER_ACCOUNT_PAIR_INFO, c.claim}});
    EXPECT_EQ(user_account_mgr_get_uid(mgr_, c.claim.c_str()), c.uid_of_claim);
    EXPECT_EQ(uname_of(7), c.name_of_7);
    // When uid 7 itself makes the claim, its name was already checked above.
    if (c.from != 7) {
      EXPECT_EQ(uname_of(c.from), c.name_of_from);
    }
    EXPECT_EQ(uname_of(kLocalUid), "me");
    if (c.got) {
      EXPECT_EQ(rec_.got, (std::vector<Got>{{c.claim, c.from, c.updated}}));
    } else {
      EXPECT_TRUE(rec_.got.empty());
    }
  }
}

TEST_F(MgrTest, LocalPairIsKeptAgainstAConflictingAdd) {
  // The result is 0 when a valid pair conflicts with the stored one and nothing changes, and -1
  // when the arguments can't be used.
  EXPECT_EQ(user_account_mgr_add_user(mgr_, "me", 5), 0);
  EXPECT_EQ(user_account_mgr_add_user(mgr_, "other", kLocalUid), 0);
  EXPECT_EQ(user_account_mgr_add_user(mgr_, "x", 0), -1);
  EXPECT_EQ(user_account_mgr_add_user(nullptr, "x", 1), -1);
  EXPECT_EQ(user_account_mgr_get_uid(mgr_, "me"), kLocalUid);
  EXPECT_EQ(uname_of(kLocalUid), "me");
  EXPECT_EQ(uname_of(5), "");
  EXPECT_EQ(user_account_mgr_get_uid(nullptr, "me"), 0u);
  EXPECT_EQ(user_account_mgr_get_uname(nullptr, kLocalUid), nullptr);
}

TEST_F(MgrTest, ManyPairsInOneAnnouncement) {
  // The last pair of an announcement names the sender; requests are answered once.
  Pairs many;
  for (int i = 0; i < 100; i++)
    many.emplace_back(USER_ACCOUNT_PAIR_REQUEST, "n" + std::to_string(i));
  sync(7, many);
  EXPECT_EQ(rec_.sent.size(), 1u);
  // Pairs past USER_ACCOUNT_MGR_MAX_PAIRS are ignored, so the last one that counts has index
  // MAX_PAIRS - 1, not 99. Each earlier pair renames uid 7 in turn, and only the final name
  // remains and is reported.
  const std::string last = "n" + std::to_string(USER_ACCOUNT_MGR_MAX_PAIRS - 1);
  EXPECT_EQ(uname_of(7), last);
  ASSERT_EQ(rec_.got.size(), 1u);
  EXPECT_EQ(rec_.got[0].uname, last);
  EXPECT_EQ(rec_.got[0].uid, 7u);
  EXPECT_EQ(user_info_map_count(&mgr_->map), 2u);  // the sender's pair and ours
  // An unusable last pair reports nothing, even after a stored one.
  rec_ = Recorder{};
  sync(8, Pairs{{2, "dan"}, {2, ""}});
  EXPECT_EQ(uname_of(8), "dan");
  EXPECT_TRUE(rec_.got.empty());
}

TEST_F(MgrTest, TheMapIsBoundedAndOnlyUnheldPairsMakeRoom) {
  const uint32_t first = 1000;
  // One less than the limit, because the local pair already takes a place. Every peer is marked
  // online before its announcement, so no entry can be given up for "late" afterwards.
  for (uint32_t i = 0; i < USER_ACCOUNT_MGR_MAX_USERS - 1; i++) {
    rec_.online.insert(first + i);
    sync(first + i, Pairs{{2, "u" + std::to_string(i)}});
  }
  ASSERT_EQ(user_info_map_count(&mgr_->map), size_t(USER_ACCOUNT_MGR_MAX_USERS));
  rec_.got.clear();
  sync(5, Pairs{{2, "late"}});
  EXPECT_EQ(uname_of(5), "");
  EXPECT_TRUE(rec_.got.empty());
  // Once a user has gone its pair may give way.
  rec_.online.erase(first + 3);
  sync(5, Pairs{{2, "late"}});
  EXPECT_EQ(uname_of(5), "late");
  EXPECT_EQ(uname_of(first + 3), "");
  EXPECT_EQ(uname_of(kLocalUid), "me");
  // One pair left and one came in, so the map is still exactly full.
  EXPECT_EQ(user_info_map_count(&mgr_->map), size_t(USER_ACCOUNT_MGR_MAX_USERS));
}

TEST(MgrCreate, FailsWithoutTheChannelTimerManager) {
  rtc_channel_t ch{};
  // The zeroed channel has no timer manager, and the manager can't be created without one.
  EXPECT_EQ(user_account_mgr_create_with_ops(&ch, &kOps, nullptr), nullptr);
  EXPECT_EQ(user_account_mgr_create(nullptr), nullptr);
}

}  // namespace
