#include <gtest/gtest.h>

#include <string>

#include "core/HelperConstants.h"

TEST(HelperConstants, IdentityTexts) {
  EXPECT_EQ(HelperConstants::machServiceName, "io.quorbi.desktop.helper");
  EXPECT_EQ(HelperConstants::version, "1");
  EXPECT_NE(HelperConstants::version, "1.0");
  EXPECT_EQ(HelperConstants::teamIdentifier, QUORBI_TEAM_ID);
}

TEST(HelperConstants, RequirementIsComposedFromTheTeam) {
  for (std::string_view requirement : {HelperConstants::clientRequirement, HelperConstants::sidecarRequirement}) {
    SCOPED_TRACE(std::string(requirement));
    ASSERT_EQ(requirement.size(), 68u);
    EXPECT_EQ(requirement.substr(0, 56), "anchor apple generic and certificate leaf[subject.OU] = ");
    EXPECT_EQ(requirement[56], '"');
    EXPECT_EQ(requirement.substr(57, 10), HelperConstants::teamIdentifier);
    EXPECT_EQ(requirement.back(), '"');
  }
  EXPECT_EQ(HelperConstants::clientRequirement, HelperConstants::sidecarRequirement);
}
