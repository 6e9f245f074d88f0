#include "trust/internal/PeerVetting.h"

#include <fcntl.h>

#include <cstdio>
#include <utility>

#include "trust/RunningClient.h"

namespace trust::internal {

bool peerPassesVetting(int socket, const PeerCredentials& credentials, std::string_view requirement,
                       const PeerCheck& check, const CheckTerms& terms, core::FileHandle& vettedPidfd) noexcept {
  if (!check) return false;

  // The pidfd pins the connecting process: its pid cannot be reused while
  // we hold it and the process has not been reaped.
  core::FileHandle pidfd = peerPidfd(socket, credentials.pid);
  if (!pidfd) return false;

  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/%d", static_cast<int>(credentials.pid));
  core::FileHandle processDirectory(::open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!processDirectory) return false;

  // Checked after opening the directory: if the process is still alive now,
  // the pid was never reused, so the directory is the peer's own.
  if (!processIsAlive(pidfd.get())) return false;

  // The group the kernel recorded at connect shows an exec of the setgid
  // client; only AT_SECURE shows that the kernel started it securely, and
  // not a process that held the group already (a member, newgrp, a root
  // parent handing it over), for which the loader honoured LD_PRELOAD.
  if (terms.secureStart && !startedSecurely(processDirectory.get())) return false;

  // The open file is what gets checked, so a later rename or replacement of
  // the path cannot swap in another file. O_PATH: opening asks nothing of the
  // file's own file system, which may be one whose server never answers;
  // everything that does ask runs under the check's deadline.
  core::FileHandle executable(::openat(processDirectory.get(), "exe", O_PATH | O_CLOEXEC));
  if (!executable) return false;

  // The check reads what the peer chose (its /proc entries, its mapped
  // files, its executable) before anything in it is trusted; it waits for
  // one of the places shared fairly among persons, and is given up when it
  // overruns its time.
  if (!runPeerCheck(terms, pidfd.get(), std::move(processDirectory), std::move(executable), requirement, check)) {
    return false;
  }
  vettedPidfd = std::move(pidfd);
  return true;
}

bool peerPassesVetting(int socket, const PeerCredentials& credentials, std::string_view requirement,
                       const PeerCheck& check, const CheckTerms& terms) noexcept {
  core::FileHandle pidfd;
  return peerPassesVetting(socket, credentials, requirement, check, terms, pidfd);
}

}  // namespace trust::internal
