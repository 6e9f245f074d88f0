// Messages over the helper's Unix stream socket, for both ends: the socket
// address, connecting, sending all of a message with at most one attached
// descriptor, and the one receive path. Every call is wrapped once: EINTR
// retried, MSG_NOSIGNAL on every send, MSG_CMSG_CLOEXEC on every receive.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileHandle.h"

namespace protocol {

// The address of a socket at path; nothing when path is empty or too long
// for sun_path.
[[nodiscard]] std::optional<sockaddr_un> unixAddress(const std::string& path) noexcept;

// connect(2) to address; 0, or -1 with errno set.
[[nodiscard]] int connectTo(int socket, const sockaddr_un& address) noexcept;

// Sends all of bytes. When attached is a descriptor, it travels with the
// first byte (SCM_RIGHTS); the caller keeps ownership of it. Returns false
// when the peer has gone or the send failed.
[[nodiscard]] bool sendAll(int socket, std::string_view bytes, int attached = -1) noexcept;

// The same with any number of descriptors (up to what one message carries).
[[nodiscard]] bool sendAll(int socket, std::string_view bytes, std::span<const int> attached) noexcept;

// Receives up to size bytes: every receive of either end goes through
// here. Descriptors that arrive with the bytes (as many as one message can
// carry) are appended to descriptors, or closed at once when descriptors is
// null. messageFlags, when given, receives recvmsg's msg_flags. Returns the
// byte count, 0 at end of stream, -1 on error (errno set).
[[nodiscard]] ssize_t receive(int socket, char* data, std::size_t size, std::vector<core::FileHandle>* descriptors,
                              int* messageFlags = nullptr) noexcept;

// The writer of received bytes as the kernel reports it (SO_PASSCRED on the
// receiving socket): its process id in the receiver's namespace, uid, gid.
struct SenderCredentials {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

// receive() on a socket that passes credentials, closing any descriptor
// that arrives: sender is set to the writer of these bytes, or left empty
// when none came or the control data was cut short. The kernel never
// returns the bytes of two writers from one call.
[[nodiscard]] ssize_t receiveWithSender(int socket, char* data, std::size_t size,
                                        std::optional<SenderCredentials>& sender) noexcept;

// receive() for a reader that takes no descriptors: whatever arrives is closed.
[[nodiscard]] inline ssize_t receiveClosingDescriptors(int socket, char* data, std::size_t size) noexcept {
  return receive(socket, data, size, nullptr);
}

}  // namespace protocol
