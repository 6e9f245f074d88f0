#include "trust/Peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/Io.h"

// Newer than the kernel headers of Debian 12; the value is the kernel's ABI.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace trust {

core::FileHandle peerPidfd(int socket, pid_t pid) noexcept {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  // The kernel makes this descriptor close-on-exec.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd) {
    return core::FileHandle(pidfd);
  }
  if (errno != ENOPROTOOPT || pid <= 0) return {};
  // Older kernels: the pid may have been reused since connect; the check
  // through /proc below still ties what we examine to this pidfd's process.
  // pidfd_open always sets close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? core::FileHandle(static_cast<int>(fd)) : core::FileHandle();
}

bool processIsAlive(int pidfd) noexcept {
  // A pidfd turns readable once its process has exited. Polling it needs no
  // right over the process, unlike sending it signal 0, which for a peer of
  // another uid would need CAP_KILL (a right the service does not hold).
  pollfd entry{pidfd, POLLIN, 0};
  return core::retryOnInterrupt([&] { return ::poll(&entry, 1, 0); }) == 0;
}

}  // namespace trust
