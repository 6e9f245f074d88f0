// The socket calls only the server makes, each wrapped once: the listening
// socket, the peer's credentials and process. Sending and receiving are the
// wire protocol's (protocol/Transport.h); the server receives with
// receiveClosingDescriptors, so any descriptor a peer attaches is closed on
// arrival (this helper takes none).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/FileHandle.h"
#include "trust/Peer.h"

namespace ipc::internal {

// The process vetted at connect, as each receive compares it: its pid in
// the helper's namespace and a pidfd that pins it (not owned).
struct VettedSender {
  pid_t pid;
  int pidfd;
};

// Receives like protocol::receiveClosingDescriptors, and returns -1 (errno
// EACCES) unless the kernel's credentials of these bytes name the vetted
// process while it is still alive: bytes another process wrote (a child
// that inherited the socket, a process it was passed to), or bytes without
// credentials, are refused before the caller sees any of them. The kernel
// never merges the bytes of two writers into one receive, and a pid seen
// while the vetted process still lives cannot belong to anyone else.
// Needs passCredentials on the socket.
[[nodiscard]] ssize_t receiveFromVettedSender(int socket, char* data, std::size_t size,
                                              const VettedSender& sender) noexcept;

// Bounds how long each blocking receive on socket waits (SO_RCVTIMEO): a
// receive that waits longer fails with EAGAIN. Zero waits for ever. Each
// receive waits afresh, so a caller with a deadline sets what is left of it
// again after a receive that returned early. False when the option cannot
// be set.
[[nodiscard]] bool setReceiveTimeout(int socket, std::chrono::milliseconds timeout) noexcept;

// Bounds what replies a peer does not read can hold: the socket's send
// buffer (SO_SNDBUF, which the kernel doubles for its bookkeeping) and how
// long one send may wait for room in it (SO_SNDTIMEO), after which the send
// fails with EAGAIN. False when either option cannot be set.
[[nodiscard]] bool boundReplies(int socket, std::chrono::milliseconds timeout, int sendBuffer) noexcept;

// Asks the kernel to attach the writer's credentials to every message
// (SO_PASSCRED). Set on the listening socket, it holds for the sockets
// accepted from it, bytes queued before the accept included. False when the
// option cannot be set.
[[nodiscard]] bool passCredentials(int socket) noexcept;

// Asks the kernel to refuse descriptors sent to this socket (SO_PASSRIGHTS,
// Linux 6.16 and later); kernels without the option are fine, since
// protocol::receiveClosingDescriptors closes whatever still arrives.
void refuseIncomingDescriptors(int socket) noexcept;

using trust::PeerCredentials;

// SO_PEERCRED: the peer's pid, effective uid and effective gid at connect time.
[[nodiscard]] std::optional<PeerCredentials> peerCredentials(int socket) noexcept;

// SO_PEERGROUPS: the peer's supplementary groups at connect time, in the
// same credentials as SO_PEERCRED's. Empty on failure.
[[nodiscard]] std::optional<std::vector<gid_t>> peerGroups(int socket) noexcept;

// The peer's process, pinned (trust/Peer.h).
using trust::peerPidfd;
using trust::processIsAlive;

// A listening Unix stream socket bound at path, created non-blocking and
// close-on-exec: the directory is made 0755 if missing, an existing socket
// file is replaced only when nobody accepts on it, and the socket file is
// made mode 0666. Throws std::system_error.
[[nodiscard]] core::FileHandle bindListeningSocket(const std::string& path);

// The one listening socket systemd passed, made close-on-exec and
// non-blocking; empty when none was passed. Throws std::system_error when
// more than one, or something other than a listening Unix stream socket,
// was passed.
[[nodiscard]] core::FileHandle adoptActivatedSocket();

}  // namespace ipc::internal
