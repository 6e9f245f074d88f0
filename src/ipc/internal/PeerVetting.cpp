#include "ipc/internal/PeerVetting.h"

#include <fcntl.h>

#include <cstdio>
#include <semaphore>

#include "ipc/Limits.h"
#include "ipc/internal/Threads.h"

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
  static std::counting_semaphore<limits::kConcurrentPeerChecks>& places() noexcept {
    static std::counting_semaphore<limits::kConcurrentPeerChecks> semaphore(limits::kConcurrentPeerChecks);
    return semaphore;
  }
};

// One check, run on a thread that exists for it alone. A check allocates
// and frees a great deal (OpenSSL's parsing above all) and runs deep; on the
// connection's own thread, glibc's per-thread cache of freed blocks and the
// touched stack pages would stay with every idle connection for its whole
// life. A thread that ends gives its cached blocks back to the arena, and its
// stack goes to glibc's stack cache for the next check.
struct CheckRun {
  const PeerCheck& check;
  int executable;
  std::string_view requirement;
  bool passed = false;

  void run() noexcept {
    try {
      passed = check(executable, requirement) == PeerCheckOutcome::passed;
    } catch (...) {
      passed = false;
    }
  }
};

void* runCheck(void* argument) noexcept {
  static_cast<CheckRun*>(argument)->run();
  return nullptr;
}

bool runOnOwnThread(CheckRun& run) noexcept {
  pthread_t thread;
  if (!startThread(runCheck, &run, ThreadEnd::joined, thread)) return false;
  (void)::pthread_join(thread, nullptr);
  return true;
}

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
  CheckRun run{check, executable.get(), requirement};
  // Short of threads, the check runs right here rather than refusing a peer
  // that may well pass it.
  if (!runOnOwnThread(run)) run.run();
  return run.passed;
}

}  // namespace ipc::internal
