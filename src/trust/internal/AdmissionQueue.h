// The accepted sockets that wait to be admitted, and the order in which the
// admission workers take them.
//
// The accepting thread only accepts and reads a socket's credentials
// (SO_PEERCRED), then queues it here under the uid the kernel reports; the
// peer's person is not known yet. Workers take the uids in turn, one socket
// per turn, and a uid whose socket a worker is admitting is passed over
// until that worker is done: one uid's sockets are admitted one at a time,
// in the order they connected, and however many sockets one uid queues, a
// socket of another uid waits for at most one admission of each uid ahead
// of it in the round. The kernel's own listen queue, by contrast, serves
// every user first come first served.
//
// Bounds: a uid may have as many sockets waiting as a person may have
// connections, and the queue as many as the helper may have connections in
// all. A socket over the uid's bound is refused (closed unread); the total
// bound is reported to the accepting thread, which then accepts no more
// until a worker has taken a socket. Thread-safe; nothing here throws.
// Workers are started as they are needed: add() tells whether one waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/FileHandle.h"
#include "trust/Peer.h"

namespace trust::internal {

class AdmissionQueue {
 public:
  struct Entry {
    FileHandle socket;
    PeerCredentials credentials;
    std::chrono::steady_clock::time_point accepted;
  };

  AdmissionQueue(std::size_t perUid, std::size_t total) noexcept : perUid_(perUid), total_(total) {}
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;

  struct Added {
    bool queued;  // false: the socket was closed (its uid's bound, closed queue, no memory)
    bool room;    // fewer sockets than the total bound wait now
    bool idle;    // a worker waits in take() for this socket
  };
  // Queues entry under its credentials' uid.
  Added add(Entry entry) noexcept;

  // Whether as many sockets wait as the total bound allows.
  [[nodiscard]] bool full() const noexcept;

  struct Taken {
    Entry entry;
    bool wasFull;  // the queue was at its total bound before this was taken
  };
  // Waits for the next socket in turn and holds its uid until finished() is
  // called with it. Nothing once the queue is closed.
  [[nodiscard]] std::optional<Taken> take() noexcept;
  // The worker is done with a socket of uid: the uid takes its place at the
  // back of the round if it has more waiting.
  void finished(uid_t uid) noexcept;

  // Wakes every take() with nothing, refuses every add() from then on, and
  // closes the sockets still waiting, unread. reopen() undoes it.
  void close() noexcept;
  void reopen() noexcept;

  // For tests and diagnostics.
  [[nodiscard]] std::size_t waiting(uid_t uid) const noexcept;

 private:
  struct Uid {
    std::deque<Entry> queue;
    // The uid's one node of turns_, kept here while it is out of the round
    // (a worker holds the uid), so that putting it back never allocates.
    std::list<uid_t> turn;
    bool held = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  const std::size_t perUid_;
  const std::size_t total_;
  std::unordered_map<uid_t, Uid> uids_;
  // Uids with a socket waiting and no worker on them, in turn order.
  std::list<uid_t> turns_;
  std::size_t count_ = 0;
  // Workers waiting in take().
  std::size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace trust::internal
