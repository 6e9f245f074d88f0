// What a client process can see of itself of the helper's checks, looked at
// just before it connects, so that a refused program can be told which rule
// it breaks and how to mend it. The rules are the helper's own
// (trust/RunningClient.h); the helper's verdict stays the only one
// that counts: a program that passes here may still be refused (its code
// signature, a cap), and one that fails here is refused for certain.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "trust/RunningClient.h"

namespace quorbi::internal {

// What the process saw of itself, in the helper's order.
struct SelfView {
  std::string groupName;            // the client group the build demands; empty: no secure start
  std::optional<gid_t> group;       // its gid, when the group exists
  gid_t effectiveGroup = 0;
  bool secureStart = false;         // AT_SECURE
  bool dumpable = true;
  bool traced = false;
  bool mappingsRead = false;
  // The first executable mapping the helper would refuse, and why.
  std::optional<trust::ExecutableMapping> refusedMapping;
  trust::MappingVerdict refusedBecause = trust::MappingVerdict::executable;
};

// Looks at this process now (getauxval, getegid, prctl, /proc/self).
[[nodiscard]] SelfView lookAtSelf(std::string_view groupName);

// The first thing wrong and how to fix it, as one sentence about program;
// nothing when the view shows nothing the helper would refuse.
[[nodiscard]] std::optional<std::string> selfCheckProblem(const SelfView& view, const std::string& program);

}  // namespace quorbi::internal
