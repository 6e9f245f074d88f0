#include "spawn/PreparedBeside.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Threads.h"

namespace SpawnSupport {

namespace {

// The preparing thread and its one slot. The slot goes idle -> queued (a
// launch handed a child over) -> running (the thread took it) -> made (the
// child or its refusal is there) -> idle (the launch took it), or queued ->
// idle when the launch takes it back before the thread has begun.
class Preparer {
 public:
  struct Job {
    LiveChildren* children;
    uid_t chargeUid;
    PreparedChild::Stdio stdio;
    int executableFd;
    const std::string* executablePath;
    const std::vector<std::string>* arguments;
    sigset_t mask;
  };

  static Preparer& instance() noexcept {
    // Never destroyed: its thread runs until the process ends.
    static Preparer* const preparer = new Preparer();
    return *preparer;
  }

  // True when the thread has the job; false when it is busy or cannot be
  // started, and the caller makes the child itself.
  bool handOver(const Job& job) noexcept {
    std::lock_guard lock(mutex_);
    if (!started_) {
      pthread_t thread;
      if (!core::startThread(run, this, core::ThreadEnd::detached, thread)) return false;
      started_ = true;
    }
    if (state_ != State::idle) return false;
    job_ = job;
    state_ = State::queued;
    wake_.notify_one();
    return true;
  }

  // The handed-over child, or nothing when the thread had not begun it (it
  // is taken back, and the caller makes it itself).
  std::optional<PendingChild> takeBack() {
    std::unique_lock lock(mutex_);
    if (state_ == State::queued) {
      state_ = State::idle;
      return std::nullopt;
    }
    made_.wait(lock, [this] { return state_ == State::made; });
    state_ = State::idle;
    std::optional<PendingChild> child;
    if (child_) child.emplace(std::move(*child_));
    child_.reset();
    if (std::exception_ptr failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
    return child;
  }

 private:
  enum class State { idle, queued, running, made };

  static void* run(void* argument) {
    auto& self = *static_cast<Preparer*>(argument);
    std::unique_lock lock(self.mutex_);
    for (;;) {
      self.wake_.wait(lock, [&self] { return self.state_ == State::queued; });
      self.state_ = State::running;
      const Job job = self.job_;
      lock.unlock();
      // The child keeps the mask of the thread that makes it: the launching
      // thread's, as if that thread had made it.
      (void)::pthread_sigmask(SIG_SETMASK, &job.mask, nullptr);
      std::optional<PendingChild> child;
      std::exception_ptr failure;
      try {
        child.emplace(job.children->prepare(job.chargeUid, job.stdio, job.executableFd, *job.executablePath,
                                            *job.arguments));
      } catch (...) {  // want of memory only: prepare() keeps every refusal for execute()
        failure = std::current_exception();
      }
      lock.lock();
      self.child_.reset();
      if (child) self.child_.emplace(std::move(*child));
      self.failure_ = failure;
      self.state_ = State::made;
      self.made_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // the thread waits for a job
  std::condition_variable made_;  // a launch waits for its child
  bool started_ = false;
  State state_ = State::idle;
  Job job_{};
  std::optional<PendingChild> child_;
  std::exception_ptr failure_;
};

}  // namespace

PreparedBeside::PreparedBeside(LiveChildren& children, uid_t chargeUid, PreparedChild::Stdio stdio,
                               int executableFd, const std::string& executablePath,
                               const std::vector<std::string>& arguments)
    : children_(children),
      chargeUid_(chargeUid),
      stdio_(stdio),
      executable_(::fcntl(executableFd, F_DUPFD_CLOEXEC, 3)),
      executablePath_(executablePath),
      arguments_(arguments) {
  if (executable_) {
    Preparer::Job job{&children_, chargeUid_, stdio_, executable_.get(), &executablePath_, &arguments_, {}};
    (void)::pthread_sigmask(SIG_SETMASK, nullptr, &job.mask);
    handedOver_ = Preparer::instance().handOver(job);
  }
  // Not handed over: made here and now, beside the check as far as the
  // kernel lets it, from the caller's descriptor (open until this returns)
  // when there is no duplicate.
  if (!handedOver_) {
    const int fd = executable_ ? executable_.get() : executableFd;
    madeHere_.emplace(children_.prepare(chargeUid_, stdio_, fd, executablePath_, arguments_));
  }
}

PreparedBeside::~PreparedBeside() {
  if (handedOver_ && !finished_) {
    try {
      // Ended (and its place given back) as this goes out of scope.
      (void)Preparer::instance().takeBack();
    } catch (...) {
    }
  }
}

PendingChild PreparedBeside::finish() {
  finished_ = true;
  if (madeHere_) return std::move(*madeHere_);
  // Taken back before the preparing thread began it: made here, after the
  // check, from the duplicate.
  if (std::optional<PendingChild> child = Preparer::instance().takeBack()) return std::move(*child);
  return children_.prepare(chargeUid_, stdio_, executable_.get(), executablePath_, arguments_);
}

}  // namespace SpawnSupport
