#include "spawn/SpawnSupport.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/HelperError.h"
#include "spawn/internal/SpawnCore.h"

namespace SpawnSupport {

SocketpairChild spawnWithSocketpair(const std::string& executablePath, const std::vector<std::string>& arguments) {
  int ends[2];
  // Both ends are born close-on-exec, so no other child started meanwhile can
  // inherit them; the child's own copies on 0 and 1 come from dup2, which
  // leaves the copies without the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw HelperError::spawn("socketpair failed: " + internal::errorText(errno));
  }
  FileHandle parentEnd(ends[0]);
  FileHandle childEnd(ends[1]);
  pid_t pid = -1;
  try {
    pid = internal::spawn(executablePath, arguments, childEnd.get());
  } catch (...) {
    parentEnd.reset();
    childEnd.reset();
    throw;
  }
  // From here the child's end lives only in the child, so the parent's side
  // reads end-of-file once the child has exited.
  childEnd.reset();
  return {std::move(parentEnd), pid};
}

pid_t spawn(const std::string& executablePath, const std::vector<std::string>& arguments) {
  return internal::spawn(executablePath, arguments, std::nullopt);
}

}  // namespace SpawnSupport
