#include "protocol/Transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "core/Io.h"

namespace protocol {

namespace {

// Room for as many descriptors as one sendmsg can carry (SCM_MAX_FD), so
// none is dropped by truncation without us seeing it.
constexpr std::size_t kMaxDescriptorsPerMessage = 253;

// Hands every descriptor attached to message to descriptors, or closes it.
void takeAttached(msghdr& message, std::vector<core::FileHandle>* descriptors) noexcept {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      if (fd < 0) continue;
      core::FileHandle handle(fd);
      if (descriptors == nullptr) continue;  // closes here
      try {
        descriptors->push_back(std::move(handle));
      } catch (...) {
        // Out of memory: the descriptor closes rather than leaks.
      }
    }
  }
}

}  // namespace

std::optional<sockaddr_un> unixAddress(const std::string& path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int connectTo(int socket, const sockaddr_un& address) noexcept {
  return core::retryOnInterrupt(
      [&] { return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
}

namespace {

// The one recvmsg of both ends. With sender, room is left for the writer's
// credentials besides the descriptors, and they are handed back.
ssize_t receiveMessage(int socket, char* data, std::size_t size, std::vector<core::FileHandle>* descriptors,
                       int* messageFlags, std::optional<SenderCredentials>* sender) noexcept {
  alignas(cmsghdr)
      std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)> control;
  iovec vector{data, size};
  msghdr message{};
  const ssize_t n = core::retryOnInterrupt([&] {
    message = msghdr{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  });
  if (n >= 0) {
    takeAttached(message, descriptors);
    if (messageFlags != nullptr) *messageFlags = message.msg_flags;
    if (sender != nullptr) {
      sender->reset();
      // Cut-short control data may have lost the credentials that belong to
      // these bytes; none is then better than a guess.
      if ((message.msg_flags & MSG_CTRUNC) == 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len != CMSG_LEN(sizeof(ucred))) {
            continue;
          }
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          *sender = SenderCredentials{credentials.pid, credentials.uid, credentials.gid};
        }
      }
    }
  }
  return n;
}

}  // namespace

ssize_t receive(int socket, char* data, std::size_t size, std::vector<core::FileHandle>* descriptors,
                int* messageFlags) noexcept {
  return receiveMessage(socket, data, size, descriptors, messageFlags, nullptr);
}

ssize_t receiveWithSender(int socket, char* data, std::size_t size, std::optional<SenderCredentials>& sender) noexcept {
  return receiveMessage(socket, data, size, nullptr, nullptr, &sender);
}

bool sendAll(int socket, std::string_view bytes, std::span<const int> attached) noexcept {
  if (attached.size() > kMaxDescriptorsPerMessage) {
    errno = EINVAL;
    return false;
  }
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)> control;
  const std::size_t controlSize = CMSG_SPACE(sizeof(int) * attached.size());
  bool first = true;
  while (!bytes.empty()) {
    iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (first && !attached.empty()) {
      std::memset(control.data(), 0, controlSize);
      message.msg_control = control.data();
      message.msg_controllen = controlSize;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * attached.size());
      std::memcpy(CMSG_DATA(c), attached.data(), sizeof(int) * attached.size());
    }
    const ssize_t n = core::retryOnInterrupt([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); });
    if (n < 0) return false;
    first = false;  // the descriptors went with the first byte sent
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sendAll(int socket, std::string_view bytes, int attached) noexcept {
  return attached >= 0 ? sendAll(socket, bytes, std::span<const int>(&attached, 1))
                       : sendAll(socket, bytes, std::span<const int>());
}

}  // namespace protocol
