#include "policy/internal/CallerView.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace SidecarAllowlist::internal {

namespace {

// setfsuid and setfsgid return the previous value whatever happens; an
// invalid id (-1) changes nothing, so it reads the current one. A change is
// confirmed by reading back.
uid_t fileSystemUid(long uid) { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t fileSystemGid(long gid) { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }
constexpr long kReadOnly = -1;

bool setFileSystemUid(uid_t uid) {
  (void)fileSystemUid(static_cast<long>(uid));
  return fileSystemUid(kReadOnly) == uid;
}

bool setFileSystemGid(gid_t gid) {
  (void)fileSystemGid(static_cast<long>(gid));
  return fileSystemGid(kReadOnly) == gid;
}

// The thread's own supplementary groups (getgroups is per-thread as well).
bool threadGroups(std::vector<gid_t>& groups) {
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return false;
  groups.resize(static_cast<size_t>(count));
  return ::syscall(SYS_getgroups, count, groups.data()) == count;
}

bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// The thread's own capability sets (capget and capset with pid 0 act on the
// calling thread alone).
bool threadCapabilities(CallerView::Capabilities& capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, capabilities.data()) == 0;
}

bool setThreadCapabilities(const CallerView::Capabilities& capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, capabilities.data()) == 0;
}

// Lowering the effective set needs no capability, and the permitted set
// stays, so the saved effective set can be raised again.
bool dropEffectiveCapabilities(CallerView::Capabilities capabilities) {
  for (__user_cap_data_struct& word : capabilities) word.effective = 0;
  return setThreadCapabilities(capabilities);
}

bool sameGroups(std::vector<gid_t> a, std::vector<gid_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

}  // namespace

CallerView::CallerView(const CallerIdentity& caller) noexcept {
  try {
    savedUid_ = fileSystemUid(kReadOnly);
    savedGid_ = fileSystemGid(kReadOnly);
    if (!threadCapabilities(savedCapabilities_)) return;
    if (!threadGroups(savedGroups_)) return;
    // Already the caller (a helper run by that user, as in development):
    // nothing to change, and nothing that needs a capability.
    if (savedUid_ == caller.uid && savedGid_ == caller.gid && sameGroups(savedGroups_, caller.groups)) {
      active_ = true;
      return;
    }
  } catch (...) {
    return;  // out of memory before anything changed
  }

  // Groups first, then gid and uid: every step is checked, and from the
  // first one on the destructor puts the saved identity back.
  if (!setThreadGroups(caller.groups)) return;
  changed_ = true;
  if (!setFileSystemGid(caller.gid) || !setFileSystemUid(caller.uid)) {
    restore();
    return;
  }
  // A new file-system uid takes away only the file-system capabilities; the
  // helper's others would still answer for the caller (CAP_SYS_PTRACE shows
  // it the processes a /proc mounted with hidepid hides from it). A caller
  // other than root has none, so the thread keeps none while it looks.
  if (caller.uid != 0 && !dropEffectiveCapabilities(savedCapabilities_)) {
    restore();
    return;
  }
  active_ = true;
}

CallerView::~CallerView() { restore(); }

void CallerView::restore() noexcept {
  if (!changed_) return;
  // The capabilities first, since the rest needs CAP_SETUID and CAP_SETGID;
  // then the uid: going back to root's fsuid also gives the file-system
  // capabilities back to the effective set.
  if (!setThreadCapabilities(savedCapabilities_) || !setFileSystemUid(savedUid_) || !setFileSystemGid(savedGid_) ||
      !setThreadGroups(savedGroups_)) {
    std::abort();
  }
  changed_ = false;
  active_ = false;
}

}  // namespace SidecarAllowlist::internal
