#include "trust/internal/CheckScheduler.h"

namespace trust::internal {

bool CheckScheduler::acquire(uid_t person) noexcept {
  std::unique_lock lock(mutex_);
  try {
    Person& mine = persons_[person];
    if (mine.abandoned >= abandonedPerPerson_) {
      forgetIfIdleLocked(person);
      return false;
    }
    // Straight in only when nobody of this person waits already, so a
    // person's own checks keep their order.
    if (free_ > 0 && mine.running < perPerson_ && mine.queue.empty()) {
      --free_;
      ++mine.running;
      return true;
    }
    Waiter waiter;
    mine.queue.push_back(&waiter);
    if (mine.queue.size() == 1) {
      try {
        turns_.push_back(person);
      } catch (...) {
        mine.queue.pop_back();
        throw;
      }
    }
    // A place may have been free all along (this person was at its share
    // or behind its own queue): hand out before waiting.
    handOutLocked();
    waiter.granted.wait(lock, [&] { return waiter.done; });
    return !waiter.refused;
  } catch (...) {
    forgetIfIdleLocked(person);
    return false;
  }
}

void CheckScheduler::release(uid_t person) noexcept {
  std::lock_guard lock(mutex_);
  if (auto it = persons_.find(person); it != persons_.end() && it->second.running > 0) --it->second.running;
  ++free_;
  handOutLocked();
  forgetIfIdleLocked(person);
}

void CheckScheduler::abandon(uid_t person) noexcept {
  std::lock_guard lock(mutex_);
  // The person's entry exists: it holds the place being given up.
  Person& mine = persons_[person];
  if (mine.running > 0) --mine.running;
  ++mine.abandoned;
  ++free_;
  // At its bound the person's waiting checks are refused too, not only the
  // ones it asks for later: none of them may become one more stuck thread.
  if (mine.abandoned >= abandonedPerPerson_ && !mine.queue.empty()) {
    for (Waiter* waiter : mine.queue) {
      waiter->done = true;
      waiter->refused = true;
      waiter->granted.notify_one();
    }
    mine.queue.clear();
    turns_.remove(person);
  }
  handOutLocked();
}

void CheckScheduler::abandonedEnded(uid_t person) noexcept {
  std::lock_guard lock(mutex_);
  if (auto it = persons_.find(person); it != persons_.end() && it->second.abandoned > 0) --it->second.abandoned;
  forgetIfIdleLocked(person);
}

void CheckScheduler::handOutLocked() noexcept {
  // Persons in turn order: the one at the front gets the place and goes to
  // the back if it still waits; one at its share keeps its place in the
  // round and is passed over until it has a place back.
  std::size_t passedOver = 0;
  while (free_ > 0 && passedOver < turns_.size()) {
    const uid_t person = turns_.front();
    const auto found = persons_.find(person);  // present while it waits
    Person& next = found->second;
    if (next.running >= perPerson_) {
      turns_.splice(turns_.end(), turns_, turns_.begin());
      ++passedOver;
      continue;
    }
    Waiter* waiter = next.queue.front();
    next.queue.pop_front();
    --free_;
    ++next.running;
    waiter->done = true;
    waiter->granted.notify_one();
    if (next.queue.empty()) {
      turns_.pop_front();
    } else {
      turns_.splice(turns_.end(), turns_, turns_.begin());
    }
    passedOver = 0;
  }
}

void CheckScheduler::forgetIfIdleLocked(uid_t person) noexcept {
  const auto it = persons_.find(person);
  if (it != persons_.end() && it->second.running == 0 && it->second.abandoned == 0 && it->second.queue.empty()) {
    persons_.erase(it);
  }
}

std::size_t CheckScheduler::running(uid_t person) const noexcept {
  std::lock_guard lock(mutex_);
  const auto it = persons_.find(person);
  return it == persons_.end() ? 0 : it->second.running;
}

std::size_t CheckScheduler::waiting(uid_t person) const noexcept {
  std::lock_guard lock(mutex_);
  const auto it = persons_.find(person);
  return it == persons_.end() ? 0 : it->second.queue.size();
}

}  // namespace trust::internal
