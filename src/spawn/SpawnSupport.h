// Starting a sidecar executable as a child of the helper.
//
// The caller has already validated the arguments and resolved the
// executable's absolute path: this module runs exactly the file it is given
// (no PATH search) and checks nothing of its own. A PreparedChild is made
// while the caller checks the file's signature on its own open of it, and
// executes that open file itself once the check has passed, so the file
// started is the file checked, whatever its path names by then. The child gets
// the path as its argument 0, the arguments unchanged after it, the helper's
// environment (plus a default PATH when none is set) and a fixed descriptor
// table: on the socket-pair path descriptors 0 and 1 are the child's end of a
// fresh stream socket pair, otherwise 0 and 1 are not open; descriptor 2 is
// "/dev/null" write-only; nothing else is open, also while other threads
// spawn at the same time. These functions neither track nor wait for the
// child; the helper starts its sidecars through LiveChildren (LiveChildren.h),
// which counts each one until it has exited and reaps it.
//
// Every failure is a HelperError of case spawn, and after one no descriptor
// opened here is left open and no child exists. Every function may run on any
// thread, concurrently with itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FileHandle.h"

namespace SpawnSupport {

namespace internal {
class ChildLaunch;
}

struct SocketpairChild {
  core::FileHandle fileHandle;  // the parent's end of the pair; the only copy left in the helper
  pid_t pid;
};

// A child made ready, up to the exec, for the executable open at
// executableFd (or, with -1, the file at executablePath, which is in any
// case its argument 0 and what failures name): its descriptor table, signal
// dispositions and mask, argument vector and environment are set, and it
// waits. execute() lets it run the file; a PreparedChild destroyed without
// that ends the child before it has run any of the file's code, reaps it
// and closes what was opened for it. executableFd stays the caller's, who
// may close it once prepare() has returned.
class PreparedChild {
 public:
  enum class Stdio { socketpair, none };

  // Fails with "socketpair failed: ..." or "posix_spawn(<path>) failed: ...",
  // and then leaves nothing.
  // atOnce: the child executes as soon as it is set up (execute() only
  // waits for it), for a caller with nothing to do in between.
  [[nodiscard]] static PreparedChild prepare(Stdio stdio, int executableFd, const std::string& executablePath,
                                             const std::vector<std::string>& arguments, bool atOnce = false);
  PreparedChild(PreparedChild&&) noexcept;
  PreparedChild& operator=(PreparedChild&&) = delete;
  ~PreparedChild();

  [[nodiscard]] pid_t pid() const noexcept;

  // Runs the file and returns once the child has executed it: the parent's
  // end of the pair (empty without one) and the pid. Fails with
  // "posix_spawn(<path>) failed: ..." carrying the error number of the
  // child's set-up or exec, after the child has been reaped. At most once.
  [[nodiscard]] SocketpairChild execute();

 private:
  PreparedChild(core::FileHandle parentEnd, core::FileHandle childEnd, std::unique_ptr<internal::ChildLaunch> launch) noexcept;
  core::FileHandle parentEnd_;
  core::FileHandle childEnd_;
  std::unique_ptr<internal::ChildLaunch> launch_;
};

// Starts the child with one end of a new socket pair as its descriptors 0
// and 1, and returns the other end with the child's pid. Fails with
// "socketpair failed: ..." or "posix_spawn(<path>) failed: ...".
[[nodiscard]] SocketpairChild spawnWithSocketpair(const std::string& executablePath,
                                                  const std::vector<std::string>& arguments);

// Starts the child with descriptors 0 and 1 not open; returns its pid. Fails
// with "posix_spawn(<path>) failed: ...".
[[nodiscard]] pid_t spawn(const std::string& executablePath, const std::vector<std::string>& arguments);

// Starts the watcher of LiveChildren::forHelper(), which reaps every child
// started through it as soon as it exits, so none lingers as a zombie.
// Called once by the daemon's entry point before it serves. SIGCHLD is put
// back to its default action (no handler, no SA_NOCLDWAIT), which is also
// what children get; children started by the functions above, outside
// LiveChildren, are left for their starter to wait for.
void reapExitedChildren();

}  // namespace SpawnSupport
