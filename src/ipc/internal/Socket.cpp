#include "ipc/internal/Socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <systemd/sd-daemon.h>

#include "ipc/internal/StartupSystemd.h"
#include "protocol/Transport.h"

// Newer than the kernel headers of Debian 12; the value is the kernel's ABI.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace ipc::internal {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

sockaddr_un addressFor(const std::string& path) {
  const auto address = path.find('\0') == std::string::npos ? protocol::unixAddress(path) : std::nullopt;
  if (!address) {
    errno = ENAMETOOLONG;
    fail("socket path");
  }
  return *address;
}

// True when something accepts connections at the address. The probe does
// not block: a listener that is alive but behind on its backlog answers
// EAGAIN, which counts as listening, instead of stalling start-up.
bool someoneListens(const sockaddr_un& address) noexcept {
  core::FileHandle probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return true;  // cannot tell: do not touch the file
  return protocol::connectTo(probe.get(), address) == 0 || errno != ECONNREFUSED;
}

}  // namespace

ssize_t receiveFromVettedSender(int socket, char* data, std::size_t size, const VettedSender& sender) noexcept {
  std::optional<protocol::SenderCredentials> writer;
  const ssize_t n = protocol::receiveWithSender(socket, data, size, writer);
  if (n <= 0) return n;
  // Bytes queued before the option held carry no credentials (pid 0), and
  // a truncated control area may have lost them: both are refused. The
  // writer was alive when it wrote, after the vetted process connected; if
  // the vetted process still lives now, it was alive throughout, so no other
  // process can have held its pid meanwhile.
  if (!writer || writer->pid <= 0 || writer->pid != sender.pid || !processIsAlive(sender.pidfd)) {
    errno = EACCES;
    return -1;
  }
  return n;
}

bool setReceiveTimeout(int socket, std::chrono::milliseconds timeout) noexcept {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timeout);
  const timeval value{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::microseconds(timeout - seconds).count())};
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool boundReplies(int socket, std::chrono::milliseconds timeout, int sendBuffer) noexcept {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timeout);
  const timeval value{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::microseconds(timeout - seconds).count())};
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) == 0 &&
         ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

bool passCredentials(int socket) noexcept {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

void refuseIncomingDescriptors(int socket) noexcept {
  const int off = 0;
  // ENOPROTOOPT on kernels before 6.16; nothing else to do there.
  (void)::setsockopt(socket, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off);
}

std::optional<PeerCredentials> peerCredentials(int socket) noexcept {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::optional<std::vector<gid_t>> peerGroups(int socket) noexcept {
  try {
    // Most users are in a handful of groups; the kernel says how much room
    // a longer list needs (ERANGE), and the list cannot change meanwhile.
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
        groups.resize(length / sizeof(gid_t));
        return groups;
      }
      if (errno != ERANGE) return std::nullopt;
      groups.resize(length / sizeof(gid_t));
    }
  } catch (...) {
  }
  return std::nullopt;
}

core::FileHandle bindListeningSocket(const std::string& path) {
  const sockaddr_un address = addressFor(path);

  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string directory = path.substr(0, slash);
    if (::mkdir(directory.c_str(), 0755) == 0) {
      // The process umask must not narrow it: other users reach the socket through it.
      if (::chmod(directory.c_str(), 0755) != 0) fail("chmod");
    } else if (errno != EEXIST) {
      fail("mkdir");
    }
  }

  core::FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) fail("socket");
  auto tryBind = [&] {
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  if (!tryBind()) {
    if (errno != EADDRINUSE) fail("bind");
    // Replace only a socket that nobody serves: a regular file, or a live
    // helper's socket, stays untouched and start-up fails.
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || someoneListens(address)) {
      errno = EADDRINUSE;
      fail("bind");
    }
    if (::unlink(path.c_str()) != 0) fail("unlink");
    if (!tryBind()) fail("bind");
  }
  // Any local user may connect; who gets served is decided by vetting the peer.
  if (::chmod(path.c_str(), 0666) != 0) fail("chmod");
  if (::listen(socket.get(), SOMAXCONN) != 0) fail("listen");
  return socket;
}

core::FileHandle adoptActivatedSocket() {
  // Unsetting LISTEN_* keeps the variables from reaching any child.
  const int count = startupSystemd::listenFds(1);
  if (count < 0) {
    errno = -count;
    fail("sd_listen_fds");
  }
  if (count == 0) return {};
  if (count != 1) {
    errno = EINVAL;
    fail("sd_listen_fds: expected exactly one socket");
  }
  const int fd = SD_LISTEN_FDS_START;
  if (startupSystemd::isSocketUnix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    errno = ENOTSOCK;
    fail("sd_is_socket_unix: not a listening Unix stream socket");
  }
  core::FileHandle socket(fd);
  // systemd passes the descriptor inheritable; nothing of ours may leak it.
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) fail("fcntl");
  const int statusFlags = ::fcntl(fd, F_GETFL);
  if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != 0) fail("fcntl");
  return socket;
}

}  // namespace ipc::internal
