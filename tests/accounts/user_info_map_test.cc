// The two-way account map: insertion results and both directions after each step.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "user_info_map.h"

namespace {

// Applies sequences of adds to the two-way account map and compares what is left, in both
// directions, with an expected set of pairs. The wanted results are 2 for a pair added, 1 for one
// that replaced others, 0 for no change and -1 for refused arguments. A table covers single
// conflicts; a larger run keeps a std::map as a model beside the real map through moves, renames
// and removals. The last test checks that a node owns its account string.
struct Add {
  const char *uname;
  uint32_t uid;
  bool update;
  int want;
};

struct MapCase {
  const char *name;
  std::vector<Add> steps;
  std::map<std::string, uint32_t> after;  // every pair left, and nothing else
};

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { user_info_map_init(&map_); }
  void TearDown() override { user_info_map_fini(&map_); }

  // Looking up the listed pairs can't reveal extra ones, so the sizes are compared as well. Equal
  // counts in both trees rule out an entry left in one direction only.
  void expect_exactly(const std::map<std::string, uint32_t> &pairs) {
    EXPECT_EQ(user_info_map_count(&map_), pairs.size());
    EXPECT_EQ(map_.uname_map.count, map_.uid_map.count);
    for (const auto &[uname, uid] : pairs) {
      EXPECT_EQ(user_info_map_get_uid(&map_, uname.c_str()), uid) << uname;
      const char *back = user_info_map_get_uname(&map_, uid);
      ASSERT_NE(back, nullptr) << uid;
      EXPECT_EQ(std::string(back), uname);
    }
  }

  user_info_map_t map_;
};

TEST_F(MapTest, InsertionTable) {
  // In "both sides conflict" the map holds a-1 and b-2; adding a-2 with update clashes with both,
  // so both go and a single pair is left.
  const std::vector<MapCase> cases = {
      {"uid 0 never stored", {{"a", 0, false, -1}, {"a", 0, true, -1}}, {}},
      {"null and empty account refused", {{nullptr, 1, true, -1}, {"", 1, true, -1}}, {}},
      {"new pair", {{"a", 1, false, USER_INFO_MAP_ADDED}}, {{"a", 1}}},
      {"same pair again", {{"a", 1, false, 2}, {"a", 1, true, 0}, {"a", 1, false, 0}}, {{"a", 1}}},
      {"account moves, no update keeps", {{"a", 1, false, 2}, {"a", 2, false, 0}}, {{"a", 1}}},
      {"account moves with update",
       {{"a", 1, false, 2}, {"a", 2, true, USER_INFO_MAP_REPLACED}},
       {{"a", 2}}},
      {"uid renamed, no update keeps", {{"a", 1, false, 2}, {"b", 1, false, 0}}, {{"a", 1}}},
      {"uid renamed with update", {{"a", 1, false, 2}, {"b", 1, true, 1}}, {{"b", 1}}},
      {"both sides conflict",
       {{"a", 1, false, 2}, {"b", 2, false, 2}, {"a", 2, true, 1}},
       {{"a", 2}}},
      {"prefixes are other accounts",
       {{"ab", 1, false, 2}, {"a", 2, false, 2}, {"abc", 3, true, 2}},
       {{"ab", 1}, {"a", 2}, {"abc", 3}}},
      {"uids compare unsigned",
       {{"hi", 0xFFFFFFFFu, false, 2}, {"lo", 1, false, 2}},
       {{"hi", 0xFFFFFFFFu}, {"lo", 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the map between rows without a new init, so fini must leave it usable; TearDown then
    // calls it once more.
    user_info_map_fini(&map_);
    for (const auto &s : c.steps)
      EXPECT_EQ(user_info_map_add(&map_, s.uname, s.uid, s.update), s.want)
          << (s.uname ? s.uname : "(null)") << " " << s.uid;
    expect_exactly(c.after);
    EXPECT_EQ(user_info_map_get_uid(&map_, "nobody"), 0u);
    EXPECT_EQ(user_info_map_get_uname(&map_, 0), nullptr);
  }
}

TEST_F(MapTest, ManyPairsStayConsistentThroughReplacementsAndRemoval) {
  std::map<std::string, uint32_t> model;
  for (uint32_t i = 1; i <= 500; i++) {
    const std::string name = "user" + std::to_string(i);
    ASSERT_EQ(user_info_map_add(&map_, name.c_str(), i, false), USER_INFO_MAP_ADDED);
    model[name] = i;
  }
  // Every third account moves to a fresh uid; every seventh uid is renamed.
  for (uint32_t i = 3; i <= 500; i += 3) {
    const std::string name = "user" + std::to_string(i);
    // The fresh uids start at 1003, above the 500 in use, so each move displaces only the
    // account's own old pair.
    ASSERT_EQ(user_info_map_add(&map_, name.c_str(), 1000 + i, true), USER_INFO_MAP_REPLACED);
    model[name] = 1000 + i;
  }
  for (uint32_t i = 7; i <= 500; i += 7) {
    // These accounts have moved: uid 21 is now 1021, so an add for 21 would find nothing to
    // replace and return ADDED.
    if (i % 3 == 0) continue;
    const std::string old_name = "user" + std::to_string(i), name = "renamed" + std::to_string(i);
    ASSERT_EQ(user_info_map_add(&map_, name.c_str(), i, true), USER_INFO_MAP_REPLACED);
    model.erase(old_name);
    model[name] = i;
  }
  for (uint32_t i = 10; i <= 500; i += 10) {
    // Uids divisible by 3 are no longer in the map, and those divisible by 7 carry a "renamed"
    // account that the erase below would miss.
    if (i % 3 == 0 || i % 7 == 0) continue;
    ASSERT_TRUE(user_info_map_remove_uid(&map_, i));
    model.erase("user" + std::to_string(i));
  }
  // Uid 10 was removed in the first round above, so a second removal finds nothing.
  EXPECT_FALSE(user_info_map_remove_uid(&map_, 10));
  expect_exactly(model);
  // In-order walk of the account tree is sorted by strcmp.
  std::string prev;
  for (kosu_rb_node *rb = kosu_rb_first(&map_.uname_map); rb; rb = kosu_rb_next(rb)) {
    const std::string cur = kosu_rb_entry(rb, user_info_node_t, node_uname)->uname;
    // The comparison is strict, so a duplicate account in the tree would fail too; the empty start
    // value sorts before any stored account.
    EXPECT_LT(prev, cur);
    prev = cur;
  }
}

TEST(UserInfoNode, CopiesTheAccount) {
  char buf[] = "alice";
  user_info_node_t *n = user_info_node_create(buf, 5);
  ASSERT_NE(n, nullptr);
  // Changing the caller's buffer afterwards shows whether the node kept a pointer to it.
  buf[0] = 'X';
  EXPECT_STREQ(n->uname, "alice");
  EXPECT_EQ(n->uid, 5u);
  user_info_node_destroy(n);
  EXPECT_EQ(user_info_node_create(nullptr, 5), nullptr);
}

}  // namespace
