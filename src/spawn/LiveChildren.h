// Sidecars alive at the moment, bounded per user and in total.
//
// Every sidecar is a root process that lives as long as its client keeps it
// (a packet-capture child lives while its socket is open), so without a
// bound one user could fill the machine's process table with root children.
// LiveChildren starts children through SpawnSupport and counts each one
// against the user it is charged to until it has exited: a launch over
// either bound fails before anything is started, exactly as a spawn the
// system refused for its own process limit would ("posix_spawn(<path>)
// failed: Resource temporarily unavailable").
//
// Knowing that a child is gone must not mean waiting for it on the launching
// thread: each child is pinned by a pidfd, and one watcher thread waits on all
// of them, reaps each child as it exits and releases its place. The pid
// cannot be reused in between, because the child stays a zombie until the
// watcher reaps it. Where no pidfd can be had (a kernel before 5.3, or no
// descriptor left) the watcher looks at that child with waitid(WNOHANG) a few
// times a second instead: its place is still released, only later. Every
// descriptor here is close-on-exec and none is ever named for a child, so a
// sidecar's descriptor table is the one SpawnSupport describes.
//
// The watcher reaps only the children started here; the helper starts no
// others. SIGCHLD is kept at its default action without SA_NOCLDWAIT, since
// a kernel that discards exiting children could hand a pid to a new process
// before its pidfd was taken.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/FileHandle.h"
#include "spawn/SpawnSupport.h"

namespace SpawnSupport {

namespace limits {

// A genuine client runs one capture and one tunnel per session, and a user
// rarely has more than a few sessions (several application windows, a
// sidecar still draining after a reconnect). 32 leaves room for all of that
// while one user can hold only a small share of the total.
inline constexpr std::size_t kLiveChildrenPerUser = 32;

// All users together, when the helper's task budget cannot be read (see
// below). With a few threads each, 256 sidecars stay far below the unit's
// TasksMax= beside the connection threads at their caps, and far below a
// system's pid_max; eight users at their own bound fit at once.
inline constexpr std::size_t kLiveChildrenTotal = 256;

// Live sidecars cannot be closed to make room, so their total only guards
// the helper's own tasks: it is whatever the service's task budget (its
// cgroup's pids.max, the unit's TasksMax=, the lowest on the way up) leaves
// beside the helper at its caps, at kTasksPerSidecar tasks each. The helper
// at its caps: a thread per connection and one per check (src/ipc/Limits.h,
// src/trust/Limits.h: 2 x 4096), the main thread, the admission workers, the
// reaper, and room for checks stuck on their reads (a few per person). That
// charges every sidecar to the budget for its whole life, as it is where a
// sidecar stays in the service's group (no systemd, or its scope could not
// be made); one in a scope of its own (SidecarScope.h) counts against the
// budget only while it is being launched, a single task.
inline constexpr std::size_t kHelperTasks = 8448;
inline constexpr std::size_t kTasksPerSidecar = 7;
// However small the budget, the total is never below this many persons'
// bounds, so that no one person can fill it and deny every other's launch.
// Where the budget leaves less, it is the budget, not this total, that a
// launch can meet first: a spawn or a thread over pids.max fails as the
// kernel refuses it ("Resource temporarily unavailable").
inline constexpr std::size_t kLiveChildrenFloorPersons = 4;
inline constexpr std::size_t kLiveChildrenFloor = kLiveChildrenFloorPersons * kLiveChildrenPerUser;
static_assert(kLiveChildrenFloor < kLiveChildrenTotal);
// The total for a task budget; kLiveChildrenTotal without one.
[[nodiscard]] std::size_t liveChildrenTotalFor(std::optional<std::uint64_t> taskBudget) noexcept;

// How often a child without a pidfd is looked at.
inline constexpr std::chrono::milliseconds kUnpinnedChildPoll{200};

}  // namespace limits

class LiveChildren;

// A child prepared by LiveChildren::prepare(), counted against its user from
// before it exists until it has exited. Whatever refused it (a bound, a
// child that could not be made) is raised only by execute(), so that a
// caller that still has a check to finish reports that check's failure
// first. Destroyed without execute(), it ends the child unexecuted, reaps
// it and gives its place back.
class PendingChild {
 public:
  PendingChild(PendingChild&& other) noexcept;
  PendingChild& operator=(PendingChild&&) = delete;
  ~PendingChild();

  // As PreparedChild::execute(), or the refusal. At most once.
  [[nodiscard]] SocketpairChild execute();

 private:
  friend class LiveChildren;
  PendingChild(LiveChildren* owner, std::uint64_t key) noexcept : owner_(owner), key_(key) {}

  LiveChildren* owner_;
  std::uint64_t key_;
  uid_t chargeUid_ = 0;
  bool holdsPlace_ = false;
  std::optional<PreparedChild> child_;
  std::exception_ptr refusal_;
};

class LiveChildren {
 public:
  // The helper's one instance, with the bounds above; its watcher starts on
  // first use (see start()). Never destroyed: its thread serves until the
  // process ends.
  [[nodiscard]] static LiveChildren& forHelper();

  // An instance with its own bounds, for tests.
  LiveChildren(std::size_t perUser, std::size_t total);
  ~LiveChildren();
  LiveChildren(const LiveChildren&) = delete;
  LiveChildren& operator=(const LiveChildren&) = delete;

  // Puts SIGCHLD back to its default action without SA_NOCLDWAIT and starts
  // the watcher thread. Idempotent. Returns false when the thread, its epoll
  // instance or its wake-up descriptor cannot be made; a launch then tries
  // again and fails as a refused spawn until it succeeds.
  bool start() noexcept;

  // As SpawnSupport's functions of the same name, charged to chargeUid.
  // Over a bound, or with no watcher running, they fail with
  // "posix_spawn(<path>) failed: Resource temporarily unavailable" and
  // start nothing.
  [[nodiscard]] SocketpairChild spawnWithSocketpair(uid_t chargeUid, const std::string& executablePath,
                                                    const std::vector<std::string>& arguments);
  [[nodiscard]] pid_t spawn(uid_t chargeUid, const std::string& executablePath,
                            const std::vector<std::string>& arguments);

  // Counts a sidecar an earlier helper started, still running in a unit of
  // its own (SidecarScope.h), against chargeUid until pidfd says it has
  // exited; over the bounds too, since it runs. Not a child of this
  // process: nothing waits for it, its parent reaps it.
  void countRunning(uid_t chargeUid, core::FileHandle pidfd) noexcept;

  // A child of the executable open at executableFd (see PreparedChild),
  // charged to chargeUid from now on. Never fails but for want of memory:
  // a refusal waits in the result for its execute().
  [[nodiscard]] PendingChild prepare(uid_t chargeUid, PreparedChild::Stdio stdio, int executableFd,
                                     const std::string& executablePath, const std::vector<std::string>& arguments,
                                     bool atOnce = false);

  // Children counted now, for one user and for all.
  [[nodiscard]] std::size_t live(uid_t chargeUid) const;
  [[nodiscard]] std::size_t liveTotal() const;

 private:
  friend class PendingChild;
  struct Child {
    uid_t chargeUid;
    pid_t pid = -1;    // -1 while the spawn is under way
    core::FileHandle pidfd;  // empty when the child is looked at by polling
    bool ours = true;  // false: started by an earlier helper, never waited for
  };
  std::uint64_t reserve(uid_t chargeUid, const std::string& executablePath);
  // With mutex_ held: a place charged to chargeUid under a new key; throws
  // std::bad_alloc, and then takes nothing.
  std::uint64_t takePlace(uid_t chargeUid, bool ours);
  void adopt(std::uint64_t key, pid_t pid) noexcept;
  void release(std::uint64_t key) noexcept;
  void watch() noexcept;
  bool reapIfGone(std::uint64_t key) noexcept;
  void wake() const noexcept;

  const std::size_t perUser_;
  const std::size_t total_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Child> children_;  // guarded by mutex_
  std::map<uid_t, std::size_t> perUid_;      // guarded by mutex_
  std::uint64_t nextKey_ = 0;                // guarded by mutex_
  std::size_t unpinned_ = 0;                 // guarded by mutex_: children without a pidfd

  std::mutex startMutex_;
  bool started_ = false;  // guarded by startMutex_; set once
  core::FileHandle epoll_;
  core::FileHandle wakeup_;  // an eventfd: a new unpinned child, or the end of a test instance
  bool stopping_ = false;  // guarded by mutex_
  std::thread watcher_;
};

}  // namespace SpawnSupport
