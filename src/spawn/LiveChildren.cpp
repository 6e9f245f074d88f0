#include "spawn/LiveChildren.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "core/HelperError.h"
#include "spawn/SidecarScope.h"
#include "spawn/internal/SpawnCore.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace SpawnSupport {

namespace {

// The epoll key of the wake-up descriptor; children's keys count up from 0.
constexpr std::uint64_t kWakeKey = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] core::HelperError refusedSpawn(const std::string& executablePath, int errorNumber) {
  return core::HelperError::spawn("posix_spawn(" + executablePath + ") failed: " + internal::errorText(errorNumber));
}

// A small file's text (at most 4 KiB), or nothing. No iostreams: the
// helper has no other use for them, and their set-up would stay resident.
std::optional<std::string> smallFile(const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The task budget of the helper's cgroup: the lowest pids.max from its own
// cgroup up to the root (cgroup v2, or v1's pids hierarchy). Nothing when
// none is set or none can be read.
std::optional<std::uint64_t> ownTaskBudget() noexcept {
  try {
    const auto membership = smallFile("/proc/self/cgroup");
    if (!membership) return std::nullopt;
    std::string root, path;
    for (std::size_t start = 0; start < membership->size();) {
      const std::size_t end = std::min(membership->find('\n', start), membership->size());
      const std::string line = membership->substr(start, end - start);
      start = end + 1;
      const auto first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (controllers.empty() || controllers == "pids") {
        root = controllers.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/pids";
        path = line.substr(second + 1);
        if (!controllers.empty()) break;  // v1's own pids hierarchy wins
      }
    }
    if (root.empty() || path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return std::nullopt;
    std::optional<std::uint64_t> lowest;
    for (;;) {
      // "max" (no limit) or anything else that is not a number counts as none.
      if (const auto text = smallFile(root + (path == "/" ? "" : path) + "/pids.max")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
        if (end != text->c_str() && (*end == '\n' || *end == '\0') && (!lowest || value < *lowest)) lowest = value;
      }
      if (path == "/") break;
      const auto slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return lowest;
  } catch (...) {
    return std::nullopt;
  }
}

// pidfd_open always makes its descriptor close-on-exec.
int openPidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::size_t limits::liveChildrenTotalFor(std::optional<std::uint64_t> taskBudget) noexcept {
  if (!taskBudget) return kLiveChildrenTotal;
  const std::uint64_t left = *taskBudget > kHelperTasks ? *taskBudget - kHelperTasks : 0;
  return std::max<std::size_t>(kLiveChildrenFloor, static_cast<std::size_t>(left / kTasksPerSidecar));
}

LiveChildren& LiveChildren::forHelper() {
  // Deliberately never destroyed: the watcher runs until the process ends,
  // and no destructor at exit may join it or close its descriptors under it.
  static LiveChildren* const instance =
      new LiveChildren(limits::kLiveChildrenPerUser, limits::liveChildrenTotalFor(ownTaskBudget()));
  return *instance;
}

LiveChildren::LiveChildren(std::size_t perUser, std::size_t total) : perUser_(perUser), total_(total) {}

LiveChildren::~LiveChildren() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (watcher_.joinable()) {
    wake();
    watcher_.join();
  }
}

bool LiveChildren::start() noexcept {
  std::lock_guard startLock(startMutex_);
  if (started_) return true;

  // A default action without SA_NOCLDWAIT keeps every exited child a zombie
  // until the watcher reaps it, so its pid stays its own until then. Exec
  // resets nothing here that a child would notice: default is what it gets.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);

  core::FileHandle epoll(::epoll_create1(EPOLL_CLOEXEC));
  core::FileHandle wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll || !wakeup) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wakeup.get(), &event) != 0) return false;
  epoll_ = std::move(epoll);
  wakeup_ = std::move(wakeup);
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    epoll_.reset();
    wakeup_.reset();
    return false;
  }
  started_ = true;
  return true;
}

std::uint64_t LiveChildren::reserve(uid_t chargeUid, const std::string& executablePath) {
  // With no watcher nothing would ever give the place back: refuse, as
  // fork refuses when it cannot make what a process needs.
  if (!start()) throw refusedSpawn(executablePath, EAGAIN);
  std::lock_guard lock(mutex_);
  auto counted = perUid_.find(chargeUid);
  const std::size_t ofUser = counted == perUid_.end() ? 0 : counted->second;
  if (ofUser >= perUser_ || children_.size() >= total_) throw refusedSpawn(executablePath, EAGAIN);
  try {
    // Both entries exist before the child does, so nothing after a
    // successful spawn can fail for want of memory.
    return takePlace(chargeUid, true);
  } catch (const std::bad_alloc&) {
    throw refusedSpawn(executablePath, ENOMEM);
  }
}

std::uint64_t LiveChildren::takePlace(uid_t chargeUid, bool ours) {
  const std::uint64_t key = nextKey_;
  children_.try_emplace(key, Child{chargeUid, -1, core::FileHandle(), ours});
  try {
    ++perUid_[chargeUid];
  } catch (...) {
    children_.erase(key);
    throw;
  }
  ++nextKey_;
  return key;
}

void LiveChildren::adopt(std::uint64_t key, pid_t pid) noexcept {
  // The child cannot have been reaped yet (only the watcher reaps, and only
  // children with a pid), so this pidfd is the child's even if it exited.
  core::FileHandle pidfd(openPidfd(pid));
  std::lock_guard lock(mutex_);
  // Present: only the launching thread releases a place whose child has no
  // pid yet, and it is here instead.
  Child& child = children_.find(key)->second;
  child.pid = pid;
  if (pidfd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) == 0) {
      child.pidfd = std::move(pidfd);
      return;
    }
  }
  // No pidfd to wait on: the watcher polls this child instead.
  ++unpinned_;
  wake();
}

void LiveChildren::release(std::uint64_t key) noexcept {
  std::lock_guard lock(mutex_);
  auto found = children_.find(key);
  if (found == children_.end()) return;
  Child& child = found->second;
  if (child.pidfd) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, child.pidfd.get(), nullptr);
  } else if (child.pid >= 0) {
    --unpinned_;
  }
  auto counted = perUid_.find(child.chargeUid);
  if (counted != perUid_.end() && --counted->second == 0) perUid_.erase(counted);
  children_.erase(found);
}

bool LiveChildren::reapIfGone(std::uint64_t key) noexcept {
  pid_t pid = -1;
  bool ours = true;
  {
    std::lock_guard lock(mutex_);
    auto found = children_.find(key);
    if (found == children_.end()) return false;
    pid = found->second.pid;
    ours = found->second.ours;
  }
  if (pid < 0) return false;
  if (!ours) {
    // Another process's child, always pinned, and looked at only once its
    // pidfd became readable: it has exited. Waiting for its pid could take
    // a child of ours that has the number now.
    release(key);
    return true;
  }
  siginfo_t info{};
  const int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  if (result == 0 && info.si_pid == 0) return false;  // still running
  // ECHILD: not a child of ours any more, so gone all the same. Any other
  // error (EINTR) is tried again on the next wake-up.
  if (result != 0 && errno != ECHILD) return false;
  release(key);
  return true;
}

void LiveChildren::wake() const noexcept {
  const std::uint64_t one = 1;
  // A full counter already means a pending wake-up.
  (void)!::write(wakeup_.get(), &one, sizeof one);
}

void LiveChildren::watch() noexcept {
  epoll_event events[64];
  std::vector<std::uint64_t> unpinned;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (unpinned_ > 0) timeout = static_cast<int>(limits::kUnpinnedChildPoll.count());
    }
    const int ready = ::epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), timeout);
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t count;
        (void)!::read(wakeup_.get(), &count, sizeof count);
      } else {
        reapIfGone(key);
      }
    }
    try {
      unpinned.clear();
      {
        std::lock_guard lock(mutex_);
        if (unpinned_ == 0) continue;
        for (const auto& [key, child] : children_) {
          if (child.pid >= 0 && !child.pidfd) unpinned.push_back(key);
        }
      }
      for (std::uint64_t key : unpinned) reapIfGone(key);
    } catch (const std::bad_alloc&) {
      // Looked at on the next round.
    }
  }
}

PendingChild LiveChildren::prepare(uid_t chargeUid, PreparedChild::Stdio stdio, int executableFd,
                                   const std::string& executablePath, const std::vector<std::string>& arguments,
                                   bool atOnce) {
  PendingChild pending(this, 0);
  try {
    pending.key_ = reserve(chargeUid, executablePath);
    pending.chargeUid_ = chargeUid;
    pending.holdsPlace_ = true;
    // The place is taken first, so the child counts from its creation; the
    // watcher does not see it (its pid stays -1 here) until it has executed:
    // before that only this thread may reap it.
    pending.child_.emplace(PreparedChild::prepare(stdio, executableFd, executablePath, arguments, atOnce));
  } catch (const core::HelperError&) {
    pending.refusal_ = std::current_exception();
  }
  return pending;
}

PendingChild::PendingChild(PendingChild&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(other.key_),
      chargeUid_(other.chargeUid_),
      holdsPlace_(std::exchange(other.holdsPlace_, false)),
      child_(std::move(other.child_)),
      refusal_(std::move(other.refusal_)) {
  other.child_.reset();
}

PendingChild::~PendingChild() {
  child_.reset();  // ends and reaps a child that has not executed
  if (holdsPlace_) owner_->release(key_);
}

SocketpairChild PendingChild::execute() {
  if (refusal_) std::rethrow_exception(std::exchange(refusal_, nullptr));
  try {
    // In a unit of its own before any of its code runs, so that a stop or
    // restart of the service leaves it running (SidecarScope.h); where no
    // unit can be made it stays in the service's own group, as before.
    (void)SidecarScope::placeInOwnScope(child_->pid(), chargeUid_);
    SocketpairChild started = child_->execute();
    holdsPlace_ = false;
    owner_->adopt(key_, started.pid);
    return started;
  } catch (...) {
    // Only the child's execute throws, and then there is no child to count.
    child_.reset();
    if (std::exchange(holdsPlace_, false)) owner_->release(key_);
    throw;
  }
}

SocketpairChild LiveChildren::spawnWithSocketpair(uid_t chargeUid, const std::string& executablePath,
                                                  const std::vector<std::string>& arguments) {
  return prepare(chargeUid, PreparedChild::Stdio::socketpair, -1, executablePath, arguments, true).execute();
}

pid_t LiveChildren::spawn(uid_t chargeUid, const std::string& executablePath,
                          const std::vector<std::string>& arguments) {
  return prepare(chargeUid, PreparedChild::Stdio::none, -1, executablePath, arguments, true).execute().pid;
}

void LiveChildren::countRunning(uid_t chargeUid, core::FileHandle pidfd) noexcept {
  if (!pidfd || !start()) return;
  std::lock_guard lock(mutex_);
  // Watched under the key it is about to get (the lock keeps it free): one
  // that could not be watched would never be given back, so it is not
  // counted at all.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = nextKey_;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) != 0) return;
  try {
    Child& child = children_.at(takePlace(chargeUid, false));
    // Its pid is not ours to wait for; 0 only marks it as started.
    child.pid = 0;
    child.pidfd = std::move(pidfd);
  } catch (...) {
    // Out of memory: the sidecar goes uncounted.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pidfd.get(), nullptr);
  }
}

std::size_t LiveChildren::live(uid_t chargeUid) const {
  std::lock_guard lock(mutex_);
  auto counted = perUid_.find(chargeUid);
  return counted == perUid_.end() ? 0 : counted->second;
}

std::size_t LiveChildren::liveTotal() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

}  // namespace SpawnSupport
