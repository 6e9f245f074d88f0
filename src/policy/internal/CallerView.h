// Takes on a caller's file-system identity for the calling thread alone, for
// the life of one scope.
//
// The pipe directory is examined as its caller would examine it, so that the
// root helper answers no question the caller could not answer itself. The
// kernel judges file access by the thread's file-system uid and gid and its
// supplementary groups, and all three are per-thread credentials: the raw
// system calls used here change them for the calling thread only, so every
// other connection's thread keeps root's identity meanwhile. (glibc's
// setgroups() would change them for every thread of the process.) For a
// caller other than root the thread's effective capabilities are lowered
// too (capset, likewise per-thread), so that none of the helper's
// privileges answers in the caller's place.
//
// Switching needs CAP_SETUID and CAP_SETGID; without them, or when anything
// else fails, active() is false and nothing is left changed, and the caller
// of this class must then treat every path as unreachable. Going back cannot
// fail for a thread that could switch; should it fail anyway, the process
// aborts rather than go on, since a spawn from this thread would hand a root
// child the caller's groups.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

#include <array>
#include <vector>

#include "policy/SidecarAllowlist.h"

namespace SidecarAllowlist::internal {

class CallerView {
 public:
  using Capabilities = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

  explicit CallerView(const CallerIdentity& caller) noexcept;
  ~CallerView();
  CallerView(const CallerView&) = delete;
  CallerView& operator=(const CallerView&) = delete;

  // True when the thread now acts with exactly the caller's identity.
  [[nodiscard]] bool active() const noexcept { return active_; }

 private:
  void restore() noexcept;

  bool changed_ = false;
  bool active_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
  Capabilities savedCapabilities_{};
};

}  // namespace SidecarAllowlist::internal
