// Who a peer's use of the helper is charged to.
//
// Every process of a user can run in a user namespace of that user's own
// making, under any of the subordinate uids the system gave it (useradd
// gives each account 65,536). Counted by the uid the kernel reports, such a
// user would have as many shares as it has uids. A peer is therefore
// charged to its person: the uid that owns the peer's outermost user
// namespace below the helper's own, or, for a peer in the helper's own
// namespace, its own uid. The person only counts shares; what a peer may
// launch is judged by the uid the kernel reports (SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/FileHandle.h"
#include "trust/Peer.h"

namespace trust::internal {

// The persons of connected peers, told on the accepting thread for every
// socket it accepts, so told cheaply: a few system calls, no allocation,
// and nothing read from /proc where the kernel hands out a process's user
// namespace through its pidfd (PIDFD_GET_USER_NAMESPACE, Linux 6.11).
//
// A peer in a namespace of its own costs a walk up the namespace chain the
// first time. Its answer is then remembered for that namespace, which is
// held open meanwhile: an open namespace cannot be freed, so its inode
// number cannot be given to another namespace, and its chain and owner
// never change, so the answer stays exact for as long as it is kept. At
// most kKnownNamespaces are kept, the least recently used given up first,
// and none longer than kKnownFor after its last peer: a helper that nobody
// churns at holds no namespace of anyone's. The helper's own namespace is
// held open too, which also spares the kernel making and freeing its file
// for every peer of the helper's own namespace.
//
// One thread at a time (the accepting thread).
class PeerPersons {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kKnownNamespaces = 16;
  static constexpr std::chrono::milliseconds kKnownFor{1000};

  // throughPidfd false: through /proc even where the kernel has the ioctl
  // (for tests of the older kernels' way).
  explicit PeerPersons(bool throughPidfd = true) noexcept;
  PeerPersons(const PeerPersons&) = delete;
  PeerPersons& operator=(const PeerPersons&) = delete;

  // The person of a connected peer: pins its process with a pidfd, takes
  // its user namespace through the pidfd (or, on older kernels, through its
  // /proc directory, confirmed to be the pinned process's), then the person
  // of that namespace. Nothing when the peer is gone or anything fails.
  // now: the time of the accept.
  [[nodiscard]] std::optional<uid_t> of(int socket, const PeerCredentials& credentials, Clock::time_point now) noexcept;

  // Gives up the namespaces not seen for kKnownFor, and tells when the next
  // one is due (nothing when none is held).
  std::optional<Clock::time_point> forgetStale(Clock::time_point now) noexcept;

  // For tests: how many namespaces are remembered now.
  [[nodiscard]] std::size_t known() const noexcept;

 private:
  struct Known {
    core::FileHandle ns;  // holds the namespace, and with it its inode number
    dev_t device = 0;
    ino_t inode = 0;
    uid_t person = 0;
    Clock::time_point seen{};  // its last peer's
  };
  // The peer's user namespace, opened; empty when the peer is gone or it
  // cannot be opened. noNamespaces: the kernel has none at all.
  core::FileHandle namespaceOf(int pidfd, pid_t pid, bool& noNamespaces) noexcept;

  core::FileHandle own_;
  std::array<Known, kKnownNamespaces> known_{};
  bool pidfdNamespaces_ = true;  // until the kernel says it has no such ioctl
};

}  // namespace trust::internal
