/*
 * Pins the helper's service name, version and team, and checks that both signing requirements are
 * the same text built around that team identifier.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/HelperConstants.h"

TEST(HelperConstants, IdentityTexts) {
  EXPECT_EQ(HelperConstants::kMachServiceName, "io.quorbi.desktop.helper");
  EXPECT_EQ(HelperConstants::kVersion, "1");
  EXPECT_NE(HelperConstants::kVersion, "1.0");
  EXPECT_EQ(HelperConstants::kTeamIdentifier, QUORBI_TEAM_ID);
}

TEST(HelperConstants, RequirementIsComposedFromTheTeam) {
  for (std::string_view requirement : {HelperConstants::kClientRequirement, HelperConstants::kSidecarRequirement}) {
    SCOPED_TRACE(std::string(requirement));
    // 56 characters of fixed text, a quote, a 10-character team and a closing quote make 68.
    // Asserted, because the indexing below relies on it.
    ASSERT_EQ(requirement.size(), 68u);
    EXPECT_EQ(requirement.substr(0, 56), "anchor apple generic and certificate leaf[subject.OU] = ");
    EXPECT_EQ(requirement[56], '"');
    EXPECT_EQ(requirement.substr(57, 10), HelperConstants::kTeamIdentifier);
    EXPECT_EQ(requirement.back(), '"');
  }
  EXPECT_EQ(HelperConstants::kClientRequirement, HelperConstants::kSidecarRequirement);
}
