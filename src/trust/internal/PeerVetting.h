// Decides whether a connected peer may talk to the helper at all: the
// process that connected must still be the process examined, the executable
// it runs must pass the peer check against the requirement, and the running
// process must run only trusted code that nobody but root can change
// (RunningClient.h): non-dumpable, untraced, mapping only its executable
// and files only root can change, and, where the terms demand the secure
// start, started securely (AT_SECURE).
#pragma once

#include <string_view>

#include "core/FileHandle.h"
#include "trust/Peer.h"
#include "trust/internal/CheckRun.h"

namespace trust::internal {

// True only when every step succeeds; any failure (the peer exited, /proc
// unreadable, no check configured, the check failing, throwing or running
// past its time, see CheckRun.h, a running process that fails a rule) is
// false. On success pidfd holds the pidfd that pins the vetted process, for
// comparing the writer of every later message; on failure it is left
// untouched. Reads nothing from the socket and logs nothing.
[[nodiscard]] bool peerPassesVetting(int socket, const PeerCredentials& credentials, std::string_view requirement,
                                     const PeerCheck& check, const CheckTerms& terms, core::FileHandle& pidfd) noexcept;

// The same, for callers that keep no pidfd.
[[nodiscard]] bool peerPassesVetting(int socket, const PeerCredentials& credentials, std::string_view requirement,
                                     const PeerCheck& check, const CheckTerms& terms) noexcept;

}  // namespace trust::internal
