// The places for running peer checks, shared fairly among persons.
//
// A check reads and hashes a file its peer chose, so the number running at
// once is bounded (limits::kConcurrentPeerChecks). Waiting checks queue per
// person, first come first served within a person, and persons take turns
// at every place that frees: however many checks one person queues, another
// person's check waits for at most one of them to finish. No person holds
// more than limits::peerChecksPerPerson() places, so a person whose checks
// are slow still leaves places free for the others.
//
// A check that overran its time and was given up may go on running on its
// thread (a read that never returns cannot be taken back). Its place is
// handed on, but it is counted as abandoned for its person until its thread
// ends, and a person with limits::kAbandonedChecksPerPerson abandoned checks
// gets no further place: its checks already waiting are refused at once,
// and so is every one it asks for until one of them ends. A person can
// therefore have at most kAbandonedChecksPerPerson - 1 + its places
// stuck checks (all its running checks can be given up together just below
// the bound): the threads, descriptors and memory stuck checks can hold are
// bounded per person.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace trust::internal {

class CheckScheduler {
 public:
  CheckScheduler(std::size_t places, std::size_t perPerson, std::size_t abandonedPerPerson) noexcept
      : free_(places), perPerson_(perPerson), abandonedPerPerson_(abandonedPerPerson) {}
  CheckScheduler(const CheckScheduler&) = delete;
  CheckScheduler& operator=(const CheckScheduler&) = delete;

  // Waits for a place for one of person's checks, in turn. False, at once,
  // when the person has too many abandoned checks or memory runs out, and
  // false while waiting once the person's abandoned checks reach the bound.
  [[nodiscard]] bool acquire(uid_t person) noexcept;
  // Gives the place back, to whoever's turn it is.
  void release(uid_t person) noexcept;

  // A check of person's that holds a place was given up: the place is
  // released and the check counted as abandoned until abandonedEnded().
  void abandon(uid_t person) noexcept;
  void abandonedEnded(uid_t person) noexcept;

  // For tests and diagnostics.
  [[nodiscard]] std::size_t running(uid_t person) const noexcept;
  [[nodiscard]] std::size_t waiting(uid_t person) const noexcept;

 private:
  struct Waiter {
    std::condition_variable granted;
    bool done = false;
    bool refused = false;  // done without a place: the person reached its abandoned bound
  };
  struct Person {
    std::deque<Waiter*> queue;
    std::size_t running = 0;
    std::size_t abandoned = 0;
  };

  void handOutLocked() noexcept;
  void forgetIfIdleLocked(uid_t person) noexcept;

  mutable std::mutex mutex_;
  std::size_t free_;
  const std::size_t perPerson_;
  const std::size_t abandonedPerPerson_;
  std::unordered_map<uid_t, Person> persons_;
  // Persons with a waiting check, in the order of their next turn. A list,
  // so that moving a person to the back never allocates.
  std::list<uid_t> turns_;
};

// Holds a place while it lives.
class HeldPlace {
 public:
  HeldPlace(CheckScheduler& scheduler, uid_t person) noexcept
      : scheduler_(scheduler), person_(person), held_(scheduler.acquire(person)) {}
  ~HeldPlace() {
    if (held_) scheduler_.release(person_);
  }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  [[nodiscard]] bool held() const noexcept { return held_; }
  // The check was given up: hands the place on and counts it abandoned.
  void abandon() noexcept {
    if (!held_) return;
    held_ = false;
    scheduler_.abandon(person_);
  }

 private:
  CheckScheduler& scheduler_;
  uid_t person_;
  bool held_;
};

}  // namespace trust::internal
