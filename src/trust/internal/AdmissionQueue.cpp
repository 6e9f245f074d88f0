#include "trust/internal/AdmissionQueue.h"

#include <utility>

namespace trust::internal {

// Invariants: a uid has an entry in uids_ while it has sockets waiting or a
// worker holds it; its turn node is in turns_ exactly while it has sockets
// waiting and no worker holds it.

AdmissionQueue::Added AdmissionQueue::add(Entry entry) noexcept {
  const uid_t uid = entry.credentials.uid;
  Added added{false, true, false};
  {
    std::lock_guard lock(mutex_);
    added.room = count_ < total_;
    if (closed_) return added;
    try {
      const auto [it, inserted] = uids_.try_emplace(uid);
      Uid& mine = it->second;
      try {
        if (inserted) mine.turn.push_back(uid);
        if (mine.queue.size() >= perUid_) {
          if (mine.queue.empty() && !mine.held) uids_.erase(it);
          return added;
        }
        mine.queue.push_back(std::move(entry));
      } catch (...) {
        if (mine.queue.empty() && !mine.held) uids_.erase(it);
        return added;
      }
      if (!mine.held && mine.queue.size() == 1) turns_.splice(turns_.end(), mine.turn, mine.turn.begin());
    } catch (...) {
      return added;  // no memory for the uid's entry: the socket closes
    }
    ++count_;
    added.queued = true;
    added.room = count_ < total_;
    // Waiting workers take sockets in turn; one of them is free for this
    // one when more wait than there are sockets ahead of it in the round.
    added.idle = idle_ >= turns_.size();
  }
  ready_.notify_one();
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
  const uid_t uid = turns_.front();
  Uid& mine = uids_.find(uid)->second;  // present while in turn
  mine.turn.splice(mine.turn.begin(), turns_, turns_.begin());
  mine.held = true;
  const bool wasFull = count_ >= total_;
  Entry entry = std::move(mine.queue.front());
  mine.queue.pop_front();
  --count_;
  return Taken{std::move(entry), wasFull};
}

void AdmissionQueue::finished(uid_t uid) noexcept {
  {
    std::lock_guard lock(mutex_);
    const auto it = uids_.find(uid);
    if (it == uids_.end()) return;  // closed meanwhile
    Uid& mine = it->second;
    mine.held = false;
    if (mine.queue.empty()) {
      uids_.erase(it);
      return;
    }
    // Back of the round: every other waiting uid goes before this one's next.
    turns_.splice(turns_.end(), mine.turn, mine.turn.begin());
  }
  ready_.notify_one();
}

void AdmissionQueue::close() noexcept {
  std::unordered_map<uid_t, Uid> unadmitted;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    unadmitted.swap(uids_);
    turns_.clear();
    count_ = 0;
  }
  ready_.notify_all();
  // The sockets still waiting close here, unread, outside the lock.
}

void AdmissionQueue::reopen() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

std::size_t AdmissionQueue::waiting(uid_t uid) const noexcept {
  std::lock_guard lock(mutex_);
  const auto it = uids_.find(uid);
  return it == uids_.end() ? 0 : it->second.queue.size();
}

}  // namespace trust::internal
