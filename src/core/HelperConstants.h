// The helper's identity and trust rules, fixed when it is built.
//
// Nothing here is read at run time: the team identifier comes from the build
// setting QUORBI_TEAM_ID, and the two requirement texts are composed from it
// by the compiler, so they can neither change while the helper runs nor race
// on first use.
#pragma once

#include <string_view>

#include "quorbi/BuildSettings.h"

namespace HelperConstants {

// The service name. The protocol's interface (protocol/Names.h) and the
// socket's file name are this name, so that one name finds the helper
// everywhere.
inline constexpr std::string_view kMachServiceName = "io.quorbi.desktop.helper";

// The signing team (10 upper-case letters or digits, checked at configure time).
inline constexpr std::string_view kTeamIdentifier = QUORBI_TEAM_ID;

// The whole answer to a version query.
inline constexpr std::string_view kVersion = "1";

// Satisfied by code signed under our team, whatever its identifier. Every
// connecting client must meet it.
inline constexpr std::string_view kClientRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"" QUORBI_TEAM_ID "\"";

// The same requirement, held apart: every sidecar must meet it before it runs.
inline constexpr std::string_view kSidecarRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"" QUORBI_TEAM_ID "\"";

static_assert(kTeamIdentifier.size() == 10);
static_assert(kClientRequirement.size() == 68);
static_assert(kSidecarRequirement == kClientRequirement);

}  // namespace HelperConstants
