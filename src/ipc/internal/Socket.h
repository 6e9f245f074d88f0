// The socket calls the transport makes, each wrapped once: EINTR retried,
// MSG_NOSIGNAL on every send, MSG_CMSG_CLOEXEC on every receive, and any
// descriptor a peer attaches closed on arrival (this helper takes none).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/FileHandle.h"

namespace ipc::internal {

// Receives up to size bytes. Descriptors that arrive with them are closed at
// once, however many there are. Returns the byte count, 0 at end of stream,
// -1 on error (errno set).
[[nodiscard]] ssize_t receiveClosingDescriptors(int socket, char* data, std::size_t size) noexcept;

// Sends all of bytes. When attached is a descriptor, it travels with the
// first byte (SCM_RIGHTS); the caller keeps ownership of it. Returns false
// when the peer has gone or the send failed.
[[nodiscard]] bool sendAll(int socket, std::string_view bytes, int attached = -1) noexcept;

// Asks the kernel to refuse descriptors sent to this socket (SO_PASSRIGHTS,
// Linux 6.16 and later); kernels without the option are fine, since
// receiveClosingDescriptors closes whatever still arrives.
void refuseIncomingDescriptors(int socket) noexcept;

struct PeerCredentials {
  pid_t pid;
  uid_t uid;
};

// SO_PEERCRED: the peer's pid and effective uid at connect time.
[[nodiscard]] std::optional<PeerCredentials> peerCredentials(int socket) noexcept;

// A pidfd for the connecting process: SO_PEERPIDFD (Linux 6.5 and later),
// else pidfd_open of the credentials' pid. Empty on failure.
[[nodiscard]] FileHandle peerPidfd(int socket, pid_t pid) noexcept;

// True when the process the pidfd refers to has not yet exited and been reaped.
[[nodiscard]] bool processIsAlive(int pidfd) noexcept;

// A listening Unix stream socket bound at path, created non-blocking and
// close-on-exec: the directory is made 0755 if missing, an existing socket
// file is replaced only when nobody accepts on it, and the socket file is
// made mode 0666. Throws std::system_error.
[[nodiscard]] FileHandle bindListeningSocket(const std::string& path);

// The one listening socket systemd passed, made close-on-exec and
// non-blocking; empty when none was passed. Throws std::system_error when
// more than one, or something other than a listening Unix stream socket,
// was passed.
[[nodiscard]] FileHandle adoptActivatedSocket();

}  // namespace ipc::internal
