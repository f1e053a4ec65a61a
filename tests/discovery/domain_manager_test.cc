// Domain-limit names: "a-b-c-d" + the edge suffix, refused when too long; argument checks.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "domain_manager.h"
#include "predefine_ip_list.h"

namespace {

TEST(DomainManagerName, DotsBecomeDashesAndSuffixFollows) {
  char out[DOMAIN_MANAGER_NAME_MAX + 1];
  ASSERT_EQ(0, domain_manager_name_of("127.0.0.1", out, sizeof(out)));
  EXPECT_EQ(std::string("127-0-0-1") + predefine_edge_domain_suffix, out);
  // 49 characters of address text plus 14 of suffix fill the 63 exactly; one more is refused.
  const std::string fits(DOMAIN_MANAGER_NAME_MAX - strlen(predefine_edge_domain_suffix), '1');
  EXPECT_EQ(0, domain_manager_name_of(fits.c_str(), out, sizeof(out)));
  EXPECT_EQ(static_cast<size_t>(DOMAIN_MANAGER_NAME_MAX), strlen(out));
  EXPECT_EQ(-1, domain_manager_name_of((fits + "1").c_str(), out, sizeof(out)));
  EXPECT_EQ(-1, domain_manager_name_of("127.0.0.1", out, 10));
}

TEST(DomainManager, NullArgumentsAreRefused) {
  domain_manager_t *dm = domain_manager_create(nullptr, "dek-wev", nullptr, nullptr);
  ASSERT_NE(nullptr, dm);
  EXPECT_STREQ("dek-wev", dm->tag);
  EXPECT_EQ(-1, domain_manager_resolve(dm, nullptr, nullptr));
  EXPECT_EQ(-1, domain_manager_resolve(nullptr, nullptr, nullptr));
  domain_manager_destroy(dm);
  domain_manager_destroy(nullptr);
}

}  // namespace
