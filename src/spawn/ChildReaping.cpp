#include <signal.h>

#include "spawn/SpawnSupport.h"

namespace SpawnSupport {

// SIGCHLD keeps its default action and gains SA_NOCLDWAIT: the kernel then
// discards each child as it exits. There is no handler, so no system call of
// the helper is ever interrupted by a child's exit, and exec resets the
// flags, so a child neither ignores SIGCHLD nor auto-reaps its own children
// (setting SIG_IGN instead would be inherited across exec). glibc's
// posix_spawn still gets the error number of a failed exec: it reads it from
// memory shared with the child, and its internal waitpid merely fails.
void reapExitedChildren() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  action.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&action.sa_mask);
  // Cannot fail: the signal number and the action are valid.
  ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace SpawnSupport
