// Starting a sidecar executable as a child of the helper.
//
// The caller has already validated the arguments, resolved the executable's
// absolute path and verified its signature: this module runs exactly the path
// it is given (no PATH search) and checks nothing of its own. The child gets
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

#include <string>
#include <vector>

#include "core/FileHandle.h"

namespace SpawnSupport {

struct SocketpairChild {
  FileHandle fileHandle;  // the parent's end of the pair; the only copy left in the helper
  pid_t pid;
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
