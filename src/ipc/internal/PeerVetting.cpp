#include "ipc/internal/PeerVetting.h"

#include <fcntl.h>

#include <cstdio>
#include <semaphore>

#include "ipc/Limits.h"

namespace ipc::internal {

namespace {

// Holds one of the limited places for a running peer check while it lives.
class CheckSlot {
 public:
  CheckSlot() noexcept { places().acquire(); }
  ~CheckSlot() { places().release(); }
  CheckSlot(const CheckSlot&) = delete;
  CheckSlot& operator=(const CheckSlot&) = delete;

 private:
  static std::counting_semaphore<limits::concurrentPeerChecks>& places() noexcept {
    static std::counting_semaphore<limits::concurrentPeerChecks> semaphore(limits::concurrentPeerChecks);
    return semaphore;
  }
};

}  // namespace

bool peerPassesVetting(int socket, const PeerCredentials& credentials, std::string_view requirement,
                       const PeerCheck& check) noexcept {
  if (!check) return false;

  // The pidfd pins the connecting process: its pid cannot be reused while
  // we hold it and the process has not been reaped.
  const FileHandle pidfd = peerPidfd(socket, credentials.pid);
  if (!pidfd) return false;

  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/%d", static_cast<int>(credentials.pid));
  const FileHandle processDirectory(::open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!processDirectory) return false;

  // Checked after opening the directory: if the process is still alive now,
  // the pid was never reused, so the directory is the peer's own.
  if (!processIsAlive(pidfd.get())) return false;

  // The open file is what gets checked, so a later rename or replacement of
  // the path cannot swap in another file.
  const FileHandle executable(::openat(processDirectory.get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!executable) return false;

  // The check reads a file the peer chose (up to the signature block cap,
  // plus a read buffer) before anything in it is trusted; bounding how many
  // run at once bounds that memory however many connections one user opens.
  const CheckSlot slot;
  try {
    return check(executable.get(), requirement) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace ipc::internal
