#include "trust/internal/AdmissionQueue.h"

#include <iterator>
#include <utility>

namespace trust::internal {

// Invariants: a person has an entry in persons_ while it has sockets waiting
// or a worker holds it; its turn node is in turns_ exactly while it has
// sockets waiting and no worker holds it; it is in byCount_, under the
// number of its sockets waiting, exactly while that number is not zero.

void AdmissionQueue::recountLocked(uid_t person, std::size_t from, std::size_t to) noexcept {
  auto node = byCount_.extract({from, person});
  if (node.empty() || to == 0) return;  // the node goes with this scope
  node.value().first = to;
  byCount_.insert(std::move(node));
}

AdmissionQueue::Added AdmissionQueue::add(Entry entry) noexcept {
  const uid_t person = entry.person;
  Added added{false, true, false};
  // Whether a waiting worker is woken: only when the socket puts its person
  // into the round and a worker waits. A socket of a person already in the
  // round or held by a worker is taken in that person's turn, by whichever
  // worker reaches it; waking another for it would only cost a context
  // switch per socket, the largest part of what a churning person makes the
  // accepting thread spend.
  bool wake = false;
  // A socket shed to make room; it closes after the lock is released.
  std::optional<Entry> shed;
  {
    std::lock_guard lock(mutex_);
    added.room = count_ < total_;
    if (closed_) return added;
    try {
      // Not a structured binding: clang 14 (the fuzz tree's) cannot capture one.
      const auto emplaced = persons_.try_emplace(person);
      const auto it = emplaced.first;
      const bool inserted = emplaced.second;
      Person& mine = it->second;
      const auto forget = [&] {
        if (mine.queue.empty() && !mine.held) persons_.erase(it);
      };
      try {
        if (inserted) mine.turn.push_back(person);
        if (mine.queue.size() >= perPerson_ || total_ == 0) {
          forget();
          return added;
        }
        if (count_ >= total_) {
          // Room is made at the expense of the person with the most
          // waiting; when that is this socket's own, this socket goes.
          const auto most = std::prev(byCount_.end());
          if (mine.queue.size() >= most->first) {
            forget();
            return added;
          }
          const uid_t theirId = most->second;
          Person& theirs = persons_.find(theirId)->second;
          shed.emplace(std::move(theirs.queue.back()));
          theirs.queue.pop_back();
          recountLocked(theirId, theirs.queue.size() + 1, theirs.queue.size());
          --count_;
          if (theirs.queue.empty() && !theirs.held) {
            theirs.turn.splice(theirs.turn.begin(), turns_, theirs.node);
            persons_.erase(theirId);
          }
        }
        mine.queue.push_back(std::move(entry));
        if (mine.queue.size() == 1) {
          try {
            byCount_.insert({1, person});
          } catch (...) {
            mine.queue.pop_back();
            throw;
          }
        } else {
          recountLocked(person, mine.queue.size() - 1, mine.queue.size());
        }
      } catch (...) {
        forget();
        return added;
      }
      if (inserted) mine.node = mine.turn.begin();
      if (!mine.held && mine.queue.size() == 1) {
        turns_.splice(turns_.end(), mine.turn, mine.node);
        wake = idle_ > 0;
      }
    } catch (...) {
      return added;  // no memory for the person's entry: the socket closes
    }
    ++count_;
    added.queued = true;
    added.room = count_ < total_;
    // Waiting workers take sockets in turn; one of them is free for this
    // one when more wait than there are sockets ahead of it in the round.
    added.idle = idle_ >= turns_.size();
  }
  if (wake) ready_.notify_one();
  return added;
}

bool AdmissionQueue::full() const noexcept {
  std::lock_guard lock(mutex_);
  return count_ >= total_;
}

std::optional<AdmissionQueue::Taken> AdmissionQueue::take() noexcept {
  std::unique_lock lock(mutex_);
  ++idle_;
  ready_.wait(lock, [&] { return closed_ || !turns_.empty(); });
  --idle_;
  if (closed_) return std::nullopt;
  const uid_t person = turns_.front();
  Person& mine = persons_.find(person)->second;  // present while in turn
  mine.turn.splice(mine.turn.begin(), turns_, mine.node);
  mine.held = true;
  const bool wasFull = count_ >= total_;
  Entry entry = std::move(mine.queue.front());
  mine.queue.pop_front();
  recountLocked(person, mine.queue.size() + 1, mine.queue.size());
  --count_;
  return Taken{std::move(entry), wasFull};
}

void AdmissionQueue::finished(uid_t person) noexcept {
  {
    std::lock_guard lock(mutex_);
    const auto it = persons_.find(person);
    if (it == persons_.end()) return;  // closed meanwhile
    Person& mine = it->second;
    mine.held = false;
    if (mine.queue.empty()) {
      persons_.erase(it);
      return;
    }
    // Back of the round: every other waiting person goes before this one's
    // next. No worker is woken for it: the caller takes next (see take()).
    turns_.splice(turns_.end(), mine.turn, mine.node);
  }
}

void AdmissionQueue::close() noexcept {
  std::unordered_map<uid_t, Person> unadmitted;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    unadmitted.swap(persons_);
    turns_.clear();
    byCount_.clear();
    count_ = 0;
  }
  ready_.notify_all();
  // The sockets still waiting close here, unread, outside the lock.
}

void AdmissionQueue::reopen() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

std::size_t AdmissionQueue::waiting(uid_t person) const noexcept {
  std::lock_guard lock(mutex_);
  const auto it = persons_.find(person);
  return it == persons_.end() ? 0 : it->second.queue.size();
}

}  // namespace trust::internal
