// Decides whether a connected peer may talk to the helper at all: the
// process that connected must still be the process examined, and the
// executable it runs must pass the peer check against the requirement.
#pragma once

#include <string_view>

#include "ipc/Listener.h"
#include "ipc/internal/CheckRun.h"
#include "ipc/internal/Socket.h"

namespace ipc::internal {

// True only when every step succeeds; any failure (the peer exited, /proc
// unreadable, no check configured, the check failing, throwing or running
// past its time, see CheckRun.h) is false.
// Reads nothing from the socket and logs nothing.
[[nodiscard]] bool peerPassesVetting(int socket, const PeerCredentials& credentials, std::string_view requirement,
                                     const PeerCheck& check, const CheckTerms& terms) noexcept;

}  // namespace ipc::internal
