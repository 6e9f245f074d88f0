// The bounds peer trust puts on what one local user can make the helper
// spend on judging its peers: signature checks and the admission workers.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace trust::limits {

// How many peer checks may read and hash at the same time. A check holds up
// to a signature block (1 MiB at most, its certificates bounded before they
// are parsed) and a read buffer; a handful per core keeps every core busy
// while bounding that memory, whatever the number of connections a user
// opens. Persons take turns at the places (internal/CheckScheduler.h).
inline constexpr std::size_t kConcurrentPeerChecks = 32;

// No person holds more than half the places: a person whose checks are slow
// (a large file on a slow disk, a file system that answers late) still
// leaves places free for everyone else.
inline constexpr std::size_t kPeerChecksPerPerson = kConcurrentPeerChecks / 2;

// Nor more than half the CPUs the helper may run on (at least one): checks
// are CPU work, and the kernel shares CPU time by thread, so another
// person's one check beside a person's many would get a CPU's share only
// 1/(many + 1) of the time. With half the CPUs at most, one person's checks
// leave the other half to everyone else's. Read once, at start.
[[nodiscard]] inline std::size_t peerChecksPerPerson() noexcept {
  cpu_set_t usable;
  std::size_t cpus = 2;
  if (::sched_getaffinity(0, sizeof usable, &usable) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&usable));
  return std::clamp<std::size_t>(cpus / 2, 1, kPeerChecksPerPerson);
}

// A genuine client is a few MiB and its check takes milliseconds; even a
// client of hundreds of MiB on a cold, busy disk is read well inside this.
// A check that is still running then is given up and its peer refused.
inline constexpr std::chrono::milliseconds kPeerCheckTimeout = std::chrono::seconds(30);

// A check given up may still be stuck on its thread, holding a descriptor,
// a stack and its buffers. A person with this many stuck checks gets no
// further check until one of them ends.
inline constexpr std::size_t kAbandonedChecksPerPerson = 4;

// The workers that admit accepted connections (the caps, the connection's
// thread) while the accepting thread only accepts and tells each peer's
// person. Each person is admitted by one worker at a time and persons take
// turns, so a peer of one person waits for at most one admission of each
// of the others that have connections waiting, never for the backlog of
// one who churns connections. Admission costs tens of microseconds, so a
// few workers keep up with any rate the rest of the helper can serve. They
// are started only once connections queue up.
inline constexpr std::size_t kAdmissionThreads = 4;

}  // namespace trust::limits
