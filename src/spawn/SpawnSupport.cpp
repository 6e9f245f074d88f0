#include "spawn/SpawnSupport.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/HelperError.h"
#include "spawn/internal/SpawnCore.h"

namespace SpawnSupport {

PreparedChild::PreparedChild(core::FileHandle parentEnd, core::FileHandle childEnd,
                             std::unique_ptr<internal::ChildLaunch> launch) noexcept
    : parentEnd_(std::move(parentEnd)), childEnd_(std::move(childEnd)), launch_(std::move(launch)) {}

PreparedChild::PreparedChild(PreparedChild&&) noexcept = default;

// The child is ended (and reaped) before the pair is closed.
PreparedChild::~PreparedChild() = default;

PreparedChild PreparedChild::prepare(Stdio stdio, int executableFd, const std::string& executablePath,
                                     const std::vector<std::string>& arguments, bool atOnce) {
  core::FileHandle parentEnd;
  core::FileHandle childEnd;
  if (stdio == Stdio::socketpair) {
    int ends[2];
    // Both ends are born close-on-exec, so no other child started meanwhile
    // can inherit them; the child's own copies on 0 and 1 are made without
    // the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw core::HelperError::spawn("socketpair failed: " + internal::errorText(errno));
    }
    parentEnd.reset(ends[0]);
    childEnd.reset(ends[1]);
  }
  std::optional<int> stdioFd;
  if (childEnd) stdioFd = childEnd.get();
  auto launch = std::make_unique<internal::ChildLaunch>(
      internal::Executable{executablePath, executableFd}, arguments, stdioFd,
      atOnce ? internal::Timing::atOnce : internal::Timing::besideOtherWork);
  return PreparedChild(std::move(parentEnd), std::move(childEnd), std::move(launch));
}

pid_t PreparedChild::pid() const noexcept { return launch_ ? launch_->pid() : -1; }

SocketpairChild PreparedChild::execute() {
  const pid_t pid = launch_->execute();
  // From here the child's end lives only in the child, so the parent's side
  // reads end-of-file once the child has exited.
  childEnd_.reset();
  return {std::move(parentEnd_), pid};
}

SocketpairChild spawnWithSocketpair(const std::string& executablePath, const std::vector<std::string>& arguments) {
  return PreparedChild::prepare(PreparedChild::Stdio::socketpair, -1, executablePath, arguments, true).execute();
}

pid_t spawn(const std::string& executablePath, const std::vector<std::string>& arguments) {
  return PreparedChild::prepare(PreparedChild::Stdio::none, -1, executablePath, arguments, true).execute().pid;
}

}  // namespace SpawnSupport
