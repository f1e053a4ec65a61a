// Built-in list selection: area names, address rounds, host-name rows, failures.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "predefine_ip_list.h"

namespace {

// Distinct texts per row so the order of a selection is visible.
struct test_tables {
  // The rows filled in here hold bare `const char *` pointers into `texts`, so the tables are
  // usable only while this same object is alive and its `texts` is left alone.
  predef_one_typed_all_area_ips_t ips[ApIpType_kCount];
  predef_one_typed_all_area_domains_t domains[ApDomainType_kCount];
  // Owns every string the two tables point at. Growing it past its reserved capacity would move
  // the strings and leave earlier row pointers dangling.
  std::vector<std::string> texts;
};

// Row order of the test tables. `kRowNames`, `kV4Counts` and `kNameCounts` are parallel to it by
// index, so a row added or moved here must change in all four. The order also shows in results: CN
// sits before NA, so each round lists CN first.
constexpr uint32_t kRows[PREDEF_AREA_ROWS] = {
    AREA_CODE_CN,   AREA_CODE_EU, AREA_CODE_NA, AREA_CODE_AS,  AREA_CODE_JP,
    AREA_CODE_IN,   AREA_CODE_OC, AREA_CODE_SA, AREA_CODE_AF,  AREA_CODE_KR,
    AREA_CODE_HKMC, AREA_CODE_US, AREA_CODE_RU, AREA_CODE_OVS, AREA_CODE_GLOB};
constexpr const char *kRowNames[PREDEF_AREA_ROWS] = {
    "CN", "EU", "NA", "AS", "JP", "IN", "OC", "SA", "AF", "KR", "HKMC", "US", "RU", "OVS", "GLOB"};
// Applied to every IP type, not just one. The uneven sizes matter: CN outlasts the other rows in
// the interleaving test, the zeros give empty rows to skip, and the global test's total of 22 is
// derived from these numbers.
constexpr uint32_t kV4Counts[PREDEF_AREA_ROWS] = {4, 2, 2, 2, 2, 2, 0, 0, 0, 2, 2, 2, 2, 3, 0};
// CN has exactly one name, so a test can expect "CN.name1" whatever the shuffle does; rows with
// more names can only be checked by prefix.
constexpr uint32_t kNameCounts[PREDEF_AREA_ROWS] = {1, 4, 4, 4, 3, 3, 2, 2, 2, 3, 3, 3, 1, 2, 4};

void fill(test_tables *t) {
  // Must come before the first `push_back`: `c_str()` pointers are taken while the vector is still
  // being filled, so it may not reallocate. The room is enough for four tables with every row
  // full.
  t->texts.reserve(PREDEF_AREA_ROWS * PREDEF_ROW_MAX * 4);
  // Clears the arrays one by one because `texts` is a `std::string` vector and must not be
  // overwritten bytewise. Slots beyond a row's count stay null.
  memset(t->ips, 0, sizeof(t->ips));
  memset(t->domains, 0, sizeof(t->domains));
  for (int k = 0; k < ApIpType_kCount; k++) {
    t->ips[k].ip_type = static_cast<ap_ip_type_e>(k);
    for (int r = 0; r < PREDEF_AREA_ROWS; r++) {
      auto &row = t->ips[k].areas_ips[r];
      row.area_code = kRows[r];
      row.ip_cnt = kV4Counts[r];
      for (uint32_t i = 0; i < row.ip_cnt; i++) {
        t->texts.push_back(std::string(kRowNames[r]) + "#" + std::to_string(i + 1));
        row.ips[i] = t->texts.back().c_str();
      }
    }
  }
  for (int k = 0; k < ApDomainType_kCount; k++) {
    t->domains[k].domain_type = static_cast<ap_domain_type_e>(k);
    for (int r = 0; r < PREDEF_AREA_ROWS; r++) {
      auto &row = t->domains[k].areas_domains[r];
      row.area_code = kRows[r];
      row.domain_cnt = kNameCounts[r];
      for (uint32_t i = 0; i < row.domain_cnt; i++) {
        t->texts.push_back(std::string(kRowNames[r]) + ".name" + std::to_string(i + 1));
        row.domains[i] = t->texts.back().c_str();
      }
    }
  }
}

// Copies the entries into `std::string`, so comparisons go by content rather than pointer and the
// result stays usable after the list is destroyed.
std::vector<std::string> v4_of(const predefine_ip_list_t *l) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < l->default_ips_[ApIpType_kNormalIp].ip_cnt; i++)
    out.push_back(l->default_ips_[ApIpType_kNormalIp].ip_arr[i]);
  return out;
}

class PredefineTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so `fill` starts with an empty `texts` every
  // time.
  void SetUp() override { fill(&t_); }
  // The caller destroys the returned list. The fixed default seed keeps the shuffle repeatable
  // between runs.
  predefine_ip_list_t *make(uint32_t area, bool domain_limit = false, unsigned seed = 7) {
    return predefine_ip_list_create_from(area, domain_limit, t_.ips, t_.domains, seed);
  }
  test_tables t_;
};

TEST(PredefineAreaName, Texts) {
  // Names are not unique per area: NA and US both print "US", hence "US,US". The OVS code expands
  // to its twelve member areas, with NA's "US" ahead of "EU", unlike the row order in `kRows`.
  struct {
    uint32_t code;
    const char *name;
  } cases[] = {
      {AREA_CODE_GLOB, "GLOBAL"},
      {AREA_CODE_CN, "CN"},
      {AREA_CODE_CN | AREA_CODE_NA, "CN,US"},
      {AREA_CODE_NA | AREA_CODE_US, "US,US"},
      {AREA_CODE_HKMC | AREA_CODE_RU, "HK,RU"},
      {AREA_CODE_OVS, "US,EU,AS,JP,IN,OC,SA,AF,KR,HK,US,RU"},
  };
  for (const auto &c : cases) {
    char buf[PREDEF_AREA_NAME_MAX + 1];
    predefine_area_code_name(c.code, buf, sizeof(buf));
    EXPECT_STREQ(c.name, buf) << c.code;
  }
}

TEST_F(PredefineTest, SingleAreaYieldsItsRowInOrder) {
  predefine_ip_list_t *l = make(AREA_CODE_CN);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ((std::vector<std::string>{"CN#1", "CN#2", "CN#3", "CN#4"}), v4_of(l));
  EXPECT_EQ(1u, l->area_count_);
  ASSERT_EQ(1u, l->default_domains_[ApDomainType_kNormalAp].domain_cnt);
  EXPECT_STREQ("CN.name1", l->default_domains_[ApDomainType_kNormalAp].domain_arr[0]);
  predefine_ip_list_destroy(l);
}

// The OVS row shares bits with every area but CN; a single area must not pick it up.
TEST_F(PredefineTest, SingleOverseasAreaLeavesOvsRowOut) {
  predefine_ip_list_t *l = make(AREA_CODE_EU);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ((std::vector<std::string>{"EU#1", "EU#2"}), v4_of(l));
  predefine_ip_list_destroy(l);
}

TEST_F(PredefineTest, SeveralAreasInterleaveRowByRow) {
  predefine_ip_list_t *l = make(AREA_CODE_CN | AREA_CODE_NA);
  ASSERT_NE(nullptr, l);
  // Rounds one and two take one address from each row; NA's two are then used up, so rounds three
  // and four yield CN#3 and CN#4 alone.
  EXPECT_EQ((std::vector<std::string>{"CN#1", "NA#1", "CN#2", "NA#2", "CN#3", "CN#4"}), v4_of(l));
  EXPECT_STREQ("CN,US", l->area_code_name_);
  // A combination of areas gets no host name of any type, unlike a single area, OVS or GLOB.
  for (const auto &d : l->default_domains_) EXPECT_EQ(0u, d.domain_cnt);
  predefine_ip_list_destroy(l);
}

TEST_F(PredefineTest, OvsIsExactlyItsRow) {
  predefine_ip_list_t *l = make(AREA_CODE_OVS);
  ASSERT_NE(nullptr, l);
  // OVS has many area bits set, yet it must match its own row of three instead of interleaving the
  // member areas.
  EXPECT_EQ((std::vector<std::string>{"OVS#1", "OVS#2", "OVS#3"}), v4_of(l));
  ASSERT_EQ(1u, l->default_domains_[ApDomainType_kNormalAp].domain_cnt);
  // The row has two names and the shuffle may pick either, so only the prefix is compared.
  EXPECT_EQ(0, strncmp("OVS.name", l->default_domains_[ApDomainType_kNormalAp].domain_arr[0], 8));
  predefine_ip_list_destroy(l);
}

TEST_F(PredefineTest, GlobalTakesEveryRowButOvsAndOneGlobalName) {
  predefine_ip_list_t *l = make(AREA_CODE_GLOB);
  ASSERT_NE(nullptr, l);
  const auto v4 = v4_of(l);
  // CN 4 and nine rows of 2 = 22 addresses; the first round is every non-empty row's first.
  EXPECT_EQ(22u, v4.size());
  EXPECT_EQ("CN#1", v4[0]);
  EXPECT_EQ("EU#1", v4[1]);
  for (const auto &s : v4) EXPECT_EQ(std::string::npos, s.find("OVS"));
  EXPECT_EQ(0, strncmp("GLOB.name", l->default_domains_[ApDomainType_kNormalAp].domain_arr[0], 9));
  predefine_ip_list_destroy(l);
}

TEST_F(PredefineTest, DomainLimitHasNoAddresses) {
  predefine_ip_list_t *l = make(AREA_CODE_CN, true);
  ASSERT_NE(nullptr, l);
  // Both address types must be empty, while the host name is still chosen as usual.
  EXPECT_EQ(0u, l->default_ips_[0].ip_cnt);
  EXPECT_EQ(0u, l->default_ips_[1].ip_cnt);
  EXPECT_EQ(1u, l->default_domains_[ApDomainType_kNormalAp].domain_cnt);
  predefine_ip_list_destroy(l);
}

TEST_F(PredefineTest, ZeroAreaFails) { EXPECT_EQ(nullptr, make(0)); }

// The shuffle picks among the row's names; every seed gives one of them.
TEST_F(PredefineTest, HostNameComesFromTheRow) {
  // EU has four names; checking the prefix keeps the test independent of which seed picks which
  // one.
  for (unsigned seed = 0; seed < 20; seed++) {
    predefine_ip_list_t *l = make(AREA_CODE_EU, false, seed);
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(1u, l->default_domains_[ApDomainType_kNormalAp].domain_cnt);
    EXPECT_EQ(0, strncmp("EU.name", l->default_domains_[ApDomainType_kNormalAp].domain_arr[0], 7));
    predefine_ip_list_destroy(l);
  }
}

// A fresh build's built-in lists point at loopback only.
TEST(PredefineDefaults, EveryBuiltInEntryIsLoopback) {
  for (const auto &t : default_predefine_ip_list)
    for (const auto &row : t.areas_ips)
      for (uint32_t i = 0; i < row.ip_cnt; i++)
        EXPECT_TRUE(strcmp(row.ips[i], "127.0.0.1") == 0 || strcmp(row.ips[i], "::1") == 0)
            << row.ips[i];
  for (const auto &t : default_predefine_domain_list)
    for (const auto &row : t.areas_domains)
      for (uint32_t i = 0; i < row.domain_cnt; i++) EXPECT_STREQ("localhost", row.domains[i]);
  EXPECT_EQ(14u, strlen(predefine_edge_domain_suffix));
  // The standard row sizes.
  EXPECT_EQ(4u, default_predefine_ip_list[0].areas_ips[0].ip_cnt);
  EXPECT_EQ(3u, default_predefine_ip_list[0].areas_ips[13].ip_cnt);
  // Row 1 is NA in this table but EU in `kRows`, so a row's position does not identify its area;
  // `area_code` does.
  EXPECT_EQ(AREA_CODE_NA, default_predefine_domain_list[2].areas_domains[1].area_code);
}

}  // namespace
