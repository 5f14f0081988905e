// SPDX-License-Identifier: Apache-2.0
// The caller rule: root always, others only through the allowed group.
#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <vector>

#include "service/service_access.h"
#include "tarnwick_settings.h"

namespace {

// Picks the allowed group for one test and restores the environment after.
class AllowedGroup : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("TARNWICK_ALLOWED_GROUP"); }
};

}  // namespace

// Root passes without groups; anyone else passes only with the allowed group among theirs.
TEST_F(AllowedGroup, RootAndGroupMembersOnly) {
  group *any = getgrgid(0);
  ASSERT_NE(any, nullptr);
  setenv("TARNWICK_ALLOWED_GROUP", any->gr_name, 1);
  const gid_t member[] = {100, 0};
  const gid_t outsider[] = {100, 65534};
  struct Case {
    const char *label;
    uid_t uid;
    std::vector<gid_t> groups;
    bool allowed;
  };
  const Case cases[] = {
      {"root without groups", 0, {}, true},
      {"member", 1000, {member, member + 2}, true},
      {"not a member", 1000, {outsider, outsider + 2}, false},
      {"no groups at all", 1000, {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CallerIdentity caller = {c.uid, c.groups.data(), c.groups.size()};
    EXPECT_EQ(service_caller_allowed(caller), c.allowed);
  }
}

// A group that does not exist admits root and nobody else.
TEST_F(AllowedGroup, MissingGroupAdmitsOnlyRoot) {
  setenv("TARNWICK_ALLOWED_GROUP", "tarnwick-no-such-group", 1);
  const gid_t groups[] = {0, 1, 65534};
  EXPECT_TRUE(service_caller_allowed({0, nullptr, 0}));
  EXPECT_FALSE(service_caller_allowed({1000, groups, 3}));
}

// Without an override the build's group is the one checked.
TEST_F(AllowedGroup, DefaultIsTheBuildSetting) {
  unsetenv("TARNWICK_ALLOWED_GROUP");
  EXPECT_STREQ(service_allowed_group_name(), settings::kAllowedGroup);
}
