// The accepted sockets that wait to be admitted, and the order in which the
// admission workers take them.
//
// The accepting thread accepts a socket, reads its credentials (SO_PEERCRED)
// and its peer's person (Person.h), then queues it here under that person.
// Workers take the persons in turn, one socket per turn, and a person whose
// socket a worker is admitting is passed over until that worker is done:
// one person's sockets are admitted one at a time, in the order they
// connected, and however many sockets one person queues, under however many
// uids, a socket of another person waits for at most one admission of each
// person ahead of it in the round. The kernel's own listen queue, by
// contrast, serves every user first come first served, which is why the
// accepting thread never stops accepting for this queue.
//
// Bounds: a person may have as many sockets waiting as it may have
// connections, and the queue as many as the helper may have connections in
// all. A socket over its person's bound is refused (closed unread). Once the
// total bound is reached, each socket added sheds one: the newest socket of
// the person with the most waiting, which is the new socket itself when its
// own person has the most. A person with nothing waiting therefore always
// gets its socket queued, and only the persons with the most waiting lose
// any. A shed socket is closed unread, as a refused peer is. Thread-safe;
// nothing here throws. Workers are started as they are needed: add() tells
// whether one waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/FileHandle.h"
#include "trust/Peer.h"

namespace trust::internal {

class AdmissionQueue {
 public:
  struct Entry {
    core::FileHandle socket;
    PeerCredentials credentials;
    uid_t person;
    std::chrono::steady_clock::time_point accepted;
  };

  AdmissionQueue(std::size_t perPerson, std::size_t total) noexcept : perPerson_(perPerson), total_(total) {}
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;

  struct Added {
    bool queued;  // false: the socket was closed (its person's bound or the most waiting, closed queue, no memory)
    bool room;    // fewer sockets than the total bound wait now
    bool idle;    // a worker waits in take() for this socket
  };
  // Queues entry under its person, shedding one socket when the total bound
  // is reached.
  Added add(Entry entry) noexcept;

  // Whether as many sockets wait as the total bound allows (diagnostics).
  [[nodiscard]] bool full() const noexcept;

  struct Taken {
    Entry entry;
    bool wasFull;  // the queue was at its total bound before this was taken
  };
  // Waits for the next socket in turn and holds its person until finished()
  // is called with it. Nothing once the queue is closed.
  [[nodiscard]] std::optional<Taken> take() noexcept;
  // The worker is done with a socket of person: the person takes its place
  // at the back of the round if it has more waiting. Wakes no other worker,
  // so the caller is to call take() next (or close()): a person put back
  // in the round is otherwise taken only when another socket wakes a worker.
  void finished(uid_t person) noexcept;

  // Wakes every take() with nothing, refuses every add() from then on, and
  // closes the sockets still waiting, unread. reopen() undoes it.
  void close() noexcept;
  void reopen() noexcept;

  // For tests and diagnostics.
  [[nodiscard]] std::size_t waiting(uid_t person) const noexcept;

 private:
  struct Person {
    std::deque<Entry> queue;
    // The person's one node of turns_, kept here while it is out of the
    // round (a worker holds the person), so that putting it back never
    // allocates.
    std::list<uid_t> turn;
    // That node, wherever it is (a splice keeps it valid).
    std::list<uid_t>::iterator node;
    bool held = false;
  };
  // Persons with sockets waiting, by how many: the last has the most.
  using ByCount = std::set<std::pair<std::size_t, uid_t>>;

  // Moves person's place in byCount_ from its old count to its new one.
  void recountLocked(uid_t person, std::size_t from, std::size_t to) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  const std::size_t perPerson_;
  const std::size_t total_;
  std::unordered_map<uid_t, Person> persons_;
  // Persons with a socket waiting and no worker on them, in turn order.
  std::list<uid_t> turns_;
  ByCount byCount_;
  std::size_t count_ = 0;
  // Workers waiting in take().
  std::size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace trust::internal
