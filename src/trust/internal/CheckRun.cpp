#include "trust/internal/CheckRun.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/Io.h"
#include "core/Threads.h"
#include "trust/Peer.h"
#include "trust/RunningClient.h"

namespace trust::internal {

namespace {

// From linux/magic.h: "FUSE" in little-endian, for fuse and fuseblk alike.
constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;

// What the check's thread and the connection's thread share. The thread may
// outlive the connection (a check given up), so it holds everything it
// uses: the descriptor, copies of the check and the requirement, and the
// scheduler that counts it while it runs abandoned.
struct Job {
  std::shared_ptr<CheckScheduler> scheduler;
  uid_t person;
  core::FileHandle processDirectory;
  core::FileHandle executable;
  PeerCheck check;
  std::string requirement;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool passed = false;
  bool abandoned = false;

  // The requirement check of the open executable, refusing a FUSE file unread.
  bool signedUnderRequirement(int fd) const noexcept {
    // fstatfs reaches the file system (FUSE asks its server), which is why
    // this runs here, under the deadline.
    struct statfs fileSystem{};
    if (core::retryOnInterrupt([&] { return ::fstatfs(fd, &fileSystem); }) != 0) return false;
    if (fileSystem.f_type == kFuseSuperMagic) return false;
    try {
      return check(fd, requirement) == PeerCheckOutcome::passed;
    } catch (...) {
      return false;
    }
  }

  bool runCheck() noexcept {
    struct statfs fileSystem{};
    if (core::retryOnInterrupt([&] { return ::fstatfs(executable.get(), &fileSystem); }) != 0) return false;
    if (fileSystem.f_type == kFuseSuperMagic) return false;
    // Reopened through our own descriptor, so the file read is exactly the
    // one pinned, never a path looked up again.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", executable.get());
    const core::FileHandle readable(core::retryOnInterrupt([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (!readable) return false;
    struct stat status{};
    if (::fstat(readable.get(), &status) != 0) return false;
    const FileIdentity executableFile{status.st_dev, status.st_ino};
    // The running process first: its checks are cheap next to hashing the
    // executable, and a peer that fails them costs no signature check.
    if (!runningClientIsTrusted(processDirectory.get(), executableFile)) return false;
    if (!signedUnderRequirement(readable.get())) return false;
    // The executable the process runs now is still the one checked, and it
    // is still non-dumpable: an exec during the checks would have judged one
    // program's mappings against another's file.
    struct stat now{};
    return ::fstatat(processDirectory.get(), "exe", &now, 0) == 0 &&
           FileIdentity{now.st_dev, now.st_ino} == executableFile && entriesBelongToRoot(processDirectory.get());
  }
};

void* runJob(void* argument) noexcept {
  // Whoever ends last frees the job: this thread's reference is released
  // when it returns.
  const std::shared_ptr<Job> job(std::move(*static_cast<std::shared_ptr<Job>*>(argument)));
  delete static_cast<std::shared_ptr<Job>*>(argument);
  const bool passed = job->runCheck();
  job->executable.reset();
  job->processDirectory.reset();
  std::lock_guard lock(job->mutex);
  job->done = true;
  job->passed = passed;
  if (job->abandoned) job->scheduler->abandonedEnded(job->person);
  job->finished.notify_all();
  return nullptr;
}

}  // namespace

bool runPeerCheck(const CheckTerms& terms, int pidfd, core::FileHandle processDirectory, core::FileHandle executable,
                  std::string_view requirement, const PeerCheck& check) noexcept {
  HeldPlace place(*terms.scheduler, terms.person);
  if (!place.held()) return false;
  // A peer whose process ended while it waited costs no check. (One that
  // only hung up is still checked: a request it sent before is served.)
  if (!processIsAlive(pidfd)) return false;

  std::shared_ptr<Job> job;
  std::shared_ptr<Job>* handOver = nullptr;
  try {
    job = std::make_shared<Job>();
    job->scheduler = terms.scheduler;
    job->person = terms.person;
    job->processDirectory = std::move(processDirectory);
    job->executable = std::move(executable);
    job->check = check;
    job->requirement = requirement;
    handOver = new std::shared_ptr<Job>(job);
  } catch (...) {
    return false;
  }

  // One check, on a thread that exists for it alone. A check allocates and
  // frees a great deal (OpenSSL's parsing above all) and runs deep; on the
  // connection's own thread, glibc's per-thread cache of freed blocks and
  // the touched stack pages would stay with every idle connection for its
  // whole life. A thread that ends gives its cached blocks back to the
  // arena, and its stack goes to glibc's stack cache for the next check.
  // Short of threads the peer is refused: a check without a thread of its
  // own could not be given up.
  pthread_t thread;
  if (!core::startThread(runJob, handOver, core::ThreadEnd::detached, thread)) {
    delete handOver;
    return false;
  }

  std::unique_lock lock(job->mutex);
  if (job->finished.wait_for(lock, terms.timeout, [&] { return job->done; })) return job->passed;
  job->abandoned = true;
  place.abandon();
  return false;
}

}  // namespace trust::internal
