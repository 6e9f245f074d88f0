// One peer check, run fairly and within its time.
//
// The check waits for a place (CheckScheduler), is skipped when the peer's
// process has exited meanwhile,
// and runs on a thread of its own under a deadline. Everything that touches
// the file the peer runs happens on that thread: the file system's type is
// read first, and a file on a FUSE file system is refused unread, since its
// reads are answered by a process of the user's choosing and may never
// return; only then is the file opened for reading and checked. A check
// still running at its deadline is given up: the peer is refused, the place
// handed on, and the thread left to end on its own, counted against its
// person (see CheckScheduler).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "core/FileHandle.h"
#include "trust/Peer.h"
#include "trust/internal/CheckScheduler.h"

namespace trust::internal {

struct CheckTerms {
  std::shared_ptr<CheckScheduler> scheduler;
  uid_t person;
  std::chrono::milliseconds timeout;
  // The peer must have been started securely (RunningClient.h).
  bool secureStart = false;
};

// executable is an O_PATH descriptor of the peer's executable: opening it
// so asks nothing of the file's own file system. processDirectory is the
// peer's pinned /proc directory, through which the running process is
// judged first (RunningClient.h), on the check's thread and under its
// deadline too; then the executable's signature. pidfd is the peer's, only
// looked at. True only when the checks ran, in time, and passed.
[[nodiscard]] bool runPeerCheck(const CheckTerms& terms, int pidfd, core::FileHandle processDirectory,
                                core::FileHandle executable, std::string_view requirement,
                                const PeerCheck& check) noexcept;

}  // namespace trust::internal
