#include "spawn/internal/SpawnCore.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/HelperError.h"

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace SpawnSupport::internal {

char* const* CStringArray::terminated() {
  pointers_.clear();
  pointers_.reserve(strings_.size() + 1);
  for (std::string& text : strings_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
  return pointers_.data();
}

std::string errorText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r: returns either buffer or a static text.
  return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

namespace {

[[nodiscard]] core::HelperError spawnFailure(const std::string& executablePath, int errorNumber) {
  return core::HelperError::spawn("posix_spawn(" + executablePath + ") failed: " + errorText(errorNumber));
}

// System calls made directly: the result, or -errno. The child shares the
// starter's memory and thread pointer, so it must not write errno, which is
// the starting thread's. Where no direct form is written here, syscall(3)
// stands in; it writes errno only when a call fails, which in the child
// happens on its way to report a failure.
#define QUORBI_CHILD [[gnu::always_inline]] inline __attribute__((no_sanitize("address", "undefined")))

QUORBI_CHILD long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory", "cc");
  return x0;
#else
  const long result = ::syscall(number, a, b, c, d, e);
  return result == -1 ? -errno : result;
#endif
}

// The values of the go word.
constexpr int kWait = 0;
constexpr int kExecute = 1;
constexpr int kEnd = 2;

// The child's exit status when it ends without executing: told to, or its
// starter is gone. Nobody reads it; it only must not look like a sidecar's.
constexpr int kEndedStatus = 126;
constexpr int kFailedStatus = 127;

// What the child reads and the words it shares with its starter. Written
// before the child exists and not changed after, but for the three words.
struct Plan {
  const char* path = nullptr;
  int executableFd = -1;
  int stdioFd = -1;
  const char* standardError = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::uint64_t mask = 0;  // the starting thread's mask of signals 1 to 64, as the kernel takes it
  long starter = 0;        // the starting process's pid
  int go = kWait;          // set by the starter
  int error = 0;           // set by the child before it ends on a failure
  pid_t alive = 1;         // cleared by the kernel once the child has executed or exited
};

// A kernel sigaction, whatever its layout: the handler comes first, and
// all zeros is the default action with no flags and an empty mask.
// (Zeroed once, in read-only memory: the child must not call memset.)
struct KernelSigaction {
  unsigned long handler;
  unsigned long rest[7];
};
constexpr KernelSigaction kDefaultAction{};

constexpr long kKernelSigsetSize = 8;

QUORBI_CHILD void futexWait(int* word, int value) {
  (void)sys(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT, value, 0);
}

[[noreturn]] QUORBI_CHILD void endChild(int status) {
  for (;;) (void)sys(SYS_exit_group, status);
}

[[noreturn]] QUORBI_CHILD void failChild(Plan* plan, long negativeError) {
  __atomic_store_n(&plan->error, static_cast<int>(-negativeError), __ATOMIC_RELEASE);
  endChild(kFailedStatus);
}

// Closes every descriptor above 2 but keep (which may be -1), through
// /proc/self/fd where close_range is missing (before Linux 5.9).
QUORBI_CHILD long closeAbove2Except(int keep) {
  long result = 0;
  if (keep > 3) result = sys(SYS_close_range, 3, keep - 1, 0);
  if (result == 0) result = sys(SYS_close_range, keep >= 3 ? keep + 1 : 3, ~0U, 0);
  if (result != -ENOSYS) return result;
  const long directory =
      sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory < 0) return directory;
  alignas(8) char entries[1024];
  for (bool closedAny = true; closedAny;) {
    closedAny = false;
    if (long seek = sys(SYS_lseek, directory, 0, SEEK_SET); seek < 0) return seek;
    for (;;) {
      const long length = sys(SYS_getdents64, directory, reinterpret_cast<long>(entries), sizeof entries);
      if (length < 0) return length;
      if (length == 0) break;
      for (long offset = 0; offset < length;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short recordLength = 0;
        __builtin_memcpy(&recordLength, entries + offset + 16, sizeof recordLength);
        const char* name = entries + offset + 19;
        long fd = name[0] == '\0' ? -1 : 0;
        for (; *name != '\0'; ++name) fd = (*name >= '0' && *name <= '9' && fd >= 0) ? fd * 10 + (*name - '0') : -1;
        if (fd > 2 && fd != keep && fd != directory) {
          (void)sys(SYS_close, fd);
          closedAny = true;
        }
        offset += recordLength;
      }
    }
  }
  (void)sys(SYS_close, directory);
  return 0;
}

// The child, from its creation to its exec. It starts with every signal
// blocked, on a stack of its own in the starter's memory.
__attribute__((no_sanitize("address", "undefined"))) int runChild(void* argument) {
  Plan* plan = static_cast<Plan*>(argument);
  // Should the starter die while the child waits, the child goes with it.
  (void)sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (sys(SYS_getppid) != plan->starter) endChild(kEndedStatus);

  // Every handler back to the default: a handler of the starter's must
  // never run here, nor survive as anything but the default.
  for (long signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction current;
    if (sys(SYS_rt_sigaction, signal, 0, reinterpret_cast<long>(&current), kKernelSigsetSize) != 0) continue;
    if (current.handler == reinterpret_cast<unsigned long>(SIG_DFL) ||
        current.handler == reinterpret_cast<unsigned long>(SIG_IGN)) {
      continue;
    }
    (void)sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&kDefaultAction), 0, kKernelSigsetSize);
  }

  // The descriptor table. The executable moves above 2 first, so that
  // nothing below replaces it; then 0 and 1 (a descriptor already on its
  // own number only loses close-on-exec, which is what keeps a child end
  // that is itself 0 or 1), nothing above 2 but the executable, which is
  // close-on-exec and so goes with the exec, and 2. Each step is checked:
  // a failed one ends the child with its error rather than start a
  // privileged program with the wrong table.
  int executable = plan->executableFd;
  if (executable >= 0 && executable <= 2) {
    const long moved = sys(SYS_fcntl, executable, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) failChild(plan, moved);
    executable = static_cast<int>(moved);
  }
  const int stdio = plan->stdioFd;
  if (stdio >= 0) {
    for (int target : {STDIN_FILENO, STDOUT_FILENO}) {
      const long result = stdio == target ? sys(SYS_fcntl, target, F_SETFD, 0) : sys(SYS_dup3, stdio, target, 0);
      if (result < 0) failChild(plan, result);
    }
  }
  if (stdio < 0) {
    (void)sys(SYS_close, STDIN_FILENO);
    (void)sys(SYS_close, STDOUT_FILENO);
  }
  if (long result = closeAbove2Except(executable); result < 0) failChild(plan, result);
  // Opened last, when the closes have made room for it even in a table
  // that was full.
  const long opened = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(plan->standardError), O_WRONLY, 0);
  if (opened < 0) failChild(plan, opened);
  if (opened != STDERR_FILENO) {
    if (long result = sys(SYS_dup3, opened, STDERR_FILENO, 0); result < 0) failChild(plan, result);
    (void)sys(SYS_close, opened);
  }

  // The starter's own mask, and then the wait, in which the child can be
  // signalled like any other process.
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&plan->mask), 0, kKernelSigsetSize);
  int go = kWait;
  while ((go = __atomic_load_n(&plan->go, __ATOMIC_ACQUIRE)) == kWait) futexWait(&plan->go, kWait);
  if (go != kExecute) endChild(kEndedStatus);

  // The death signal would pass to the sidecar and end it with the thread
  // that started it.
  (void)sys(SYS_prctl, PR_SET_PDEATHSIG, 0);
  const long result =
      executable >= 0
          ? sys(SYS_execveat, executable, reinterpret_cast<long>(""), reinterpret_cast<long>(plan->argv),
                reinterpret_cast<long>(plan->envp), AT_EMPTY_PATH)
          : sys(SYS_execveat, AT_FDCWD, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
                reinterpret_cast<long>(plan->envp), 0);
  failChild(plan, result);
}

#undef QUORBI_CHILD

// The child's stack. It runs little more than system calls; the lowest page
// is a guard.
constexpr std::size_t kChildStackSize = 64 * 1024;
constexpr std::size_t kGuardSize = 4096;

void* mapStack(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  if (::mprotect(mapped, kGuardSize, PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(mapped, size);
    errno = error;
    return nullptr;
  }
  return mapped;
}

// Child stacks, kept for the next child once their own is done with them.
// Mapping a fresh stack for every child puts a map, the guard's change of
// protection (which splits the mapping), the first touch of its pages and an
// unmap (whose TLB flush reaches every CPU the helper's threads ran on) on
// every launch's path. A stack is given back only once the kernel has
// cleared its child's alive word, that is once the child has executed or
// exited, after which nothing runs on it any more. At most kKeptStacks are
// kept, which is more than the launches that overlap in practice; any beyond
// are mapped and unmapped as before. Only stacks of the real mapStack are
// kept, so a SpawnCalls table that makes mapStack fail still fails.
class KeptStacks {
 public:
  static KeptStacks& instance() noexcept {
    static KeptStacks kept;
    return kept;
  }

  void* take(void* (*map)(std::size_t)) noexcept {
    if (map == mapStack) {
      const std::lock_guard lock(mutex_);
      if (count_ > 0) return stacks_[--count_];
    }
    return map(kChildStackSize);
  }

  void giveBack(void* stack, bool keep) noexcept {
    if (keep) {
      const std::lock_guard lock(mutex_);
      if (count_ < kKeptStacks) {
        stacks_[count_++] = stack;
        return;
      }
    }
    ::munmap(stack, kChildStackSize);
  }

 private:
  static constexpr std::size_t kKeptStacks = 8;
  std::mutex mutex_;
  void* stacks_[kKeptStacks] = {};
  std::size_t count_ = 0;
};

int cloneChild(int (*run)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid, void* tls,
               pid_t* childTid) {
  return ::clone(run, stackTop, flags, argument, parentTid, tls, childTid);
}

[[nodiscard]] bool holdsNul(const std::string& text) noexcept { return text.find('\0') != std::string::npos; }

}  // namespace

const SpawnCalls& realSpawnCalls() noexcept {
  static constexpr SpawnCalls calls{mapStack, cloneChild, "/dev/null"};
  return calls;
}

struct ChildLaunch::State {
  std::string path;
  CStringArray argv;
  CStringArray envp;
  Plan plan;
  void* stack = nullptr;
  bool keepStack = false;  // the stack came from the real mapStack and may be kept
  pid_t pid = -1;
  bool pending = false;  // the child exists and has neither executed nor been reaped

  // Until the kernel has cleared plan.alive the child may still be using the
  // plan and its stack.
  void waitUntilDone() noexcept {
    pid_t alive;
    while ((alive = __atomic_load_n(&plan.alive, __ATOMIC_ACQUIRE)) != 0) {
      (void)::syscall(SYS_futex, &plan.alive, FUTEX_WAIT, alive, nullptr);
    }
    if (stack != nullptr) KeptStacks::instance().giveBack(stack, keepStack);
    stack = nullptr;
  }

  void tell(int go) noexcept {
    __atomic_store_n(&plan.go, go, __ATOMIC_RELEASE);
    (void)::syscall(SYS_futex, &plan.go, FUTEX_WAKE, 1);
  }

  void reap() noexcept {
    // The child is this thread's to reap: nothing else waits for a pid it
    // has not been given.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pending = false;
  }
};

ChildLaunch::ChildLaunch(const Executable& executable, const std::vector<std::string>& arguments,
                         std::optional<int> stdioFd, Timing timing, const SpawnCalls& calls)
    : state_(std::make_unique<State>()) {
  // A C string ends at its first NUL, so the child would run with a shorter
  // path or argument than the one that was checked. Refuse instead.
  if (holdsNul(executable.path)) throw spawnFailure(executable.path, EINVAL);
  for (const std::string& argument : arguments) {
    if (holdsNul(argument)) throw spawnFailure(executable.path, EINVAL);
  }
  State& state = *state_;
  state.path = executable.path;
  state.argv.append(executable.path);
  for (const std::string& argument : arguments) state.argv.append(argument);
  state.envp = makeEnvp();

  Plan& plan = state.plan;
  plan.path = state.path.c_str();
  plan.executableFd = executable.fd;
  plan.stdioFd = stdioFd.value_or(-1);
  plan.standardError = calls.standardError;
  plan.argv = state.argv.terminated();
  plan.envp = state.envp.terminated();
  plan.starter = ::getpid();
  if (timing == Timing::atOnce) plan.go = kExecute;

  state.stack = KeptStacks::instance().take(calls.mapStack);
  if (state.stack == nullptr) throw spawnFailure(executable.path, errno);
  state.keepStack = calls.mapStack == mapStack;

  // Every signal blocked, glibc's own included, so that no handler of this
  // process runs in the child before it has put them back to the default.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t saved = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, kKernelSigsetSize);
  plan.mask = saved;
  void* stackTop = static_cast<char*>(state.stack) + kChildStackSize;
  const pid_t pid =
      calls.clone(runChild, stackTop, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &plan, nullptr, nullptr, &plan.alive);
  const int cloneError = errno;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, kKernelSigsetSize);
  if (pid < 0) {
    KeptStacks::instance().giveBack(state.stack, state.keepStack);
    state.stack = nullptr;
    throw spawnFailure(executable.path, cloneError);
  }
  state.pid = pid;
  state.pending = true;
}

ChildLaunch::ChildLaunch(ChildLaunch&&) noexcept = default;

ChildLaunch::~ChildLaunch() { abandon(); }

pid_t ChildLaunch::pid() const noexcept { return state_ ? state_->pid : -1; }

pid_t ChildLaunch::execute() {
  State& state = *state_;
  state.tell(kExecute);
  state.waitUntilDone();
  // Written before the child ended, which the cleared word comes after.
  if (const int error = __atomic_load_n(&state.plan.error, __ATOMIC_ACQUIRE); error != 0) {
    state.reap();
    throw spawnFailure(state.path, error);
  }
  // Executed: the child is the sidecar now, the caller's to keep.
  state.pending = false;
  return state.pid;
}

void ChildLaunch::abandon() noexcept {
  if (!state_ || !state_->pending) return;
  state_->tell(kEnd);
  state_->waitUntilDone();
  state_->reap();
}

}  // namespace SpawnSupport::internal
