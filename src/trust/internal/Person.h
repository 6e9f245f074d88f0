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

#include <optional>

#include "trust/Peer.h"

namespace trust::internal {

// The person of the process whose /proc directory is processDirectory (a
// directory the caller has tied to the peer, see peerPerson), given the
// peer's uid as the kernel reports it. Nothing when the namespace chain
// cannot be read: the caller refuses the peer rather than guess.
[[nodiscard]] std::optional<uid_t> personOf(int processDirectory, uid_t kernelUid) noexcept;

// The person of a connected peer: pins its process with a pidfd, opens its
// /proc directory, confirms the process is still the one that connected,
// then reads its namespaces. Nothing when the peer is gone or anything
// fails. A few system calls, made by a worker of the admission pool.
[[nodiscard]] std::optional<uid_t> peerPerson(int socket, const PeerCredentials& credentials) noexcept;

}  // namespace trust::internal
