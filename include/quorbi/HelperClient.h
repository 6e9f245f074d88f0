// The C++ client of quorbi-helper: connect to the helper's socket, ask for
// its version, ask for a sidecar launch.
//
// This header stands alone: it needs only the C++ standard library (C++17 or
// later), and every name it declares lives in namespace quorbi. Link the
// library with CMake (find_package(QuorbiHelper CONFIG REQUIRED), target
// Quorbi::HelperClient) or with pkg-config (quorbi-helper-client). The C
// interface, quorbi/helper_client.h, is a wrapper around this one.
//
// One HelperClient is one connection; calls on it run one after another and
// each waits for its reply. A HelperClient is not for use by two threads at
// once: give each thread its own, or serialise the calls. A failed launch is
// not an error here: it comes back as a LaunchResult whose errorText is set.
// Everything else that goes wrong throws HelperClientError, whose kind says
// what happened.
//
// The helper serves only a program signed under its team and started
// securely, and checks the running process as well (see the helper's
// protocol page, /usr/share/doc/quorbi-helper/protocol.md). When it turns a
// program away it closes the connection without a word; this library, which
// looks at its own process with the helper's rules just before connecting,
// reports that as Kind::refused, naming the first rule that look found
// broken and how to mend it, or else the likely causes and how to check
// them. The helper also closes a connection that sends no request within
// 60 s of being accepted; a client that waited longer than that before its
// first request is told so in the same error.
//
// What the helper demands of the calling process, and what this library
// does for it:
//   - The program is installed owned by root, group quorbi-client (the
//     helper's client group), mode 2711: install -o root -g quorbi-client
//     -m 2711 PROGRAM /usr/lib/APP/PROGRAM. The kernel then starts it
//     securely for every user (AT_SECURE; LD_PRELOAD and LD_AUDIT ignored;
//     non-dumpable from the start) with the group as its effective group,
//     and the helper demands both. The program must not change its
//     effective group before it connects. During development, install each
//     build so as root, or use a helper built with QUORBI_CLIENT_GROUP=OFF.
//   - A toolkit that refuses to run setgid (GTK) runs unprivileged and
//     starts a small client of the application's own, installed as above,
//     that asks only for what the application would ask and is never a
//     relay for whatever its caller sends (examples/narrow-client).
//   - Connecting makes the whole process non-dumpable (prctl
//     PR_SET_DUMPABLE 0), for good: the helper refuses a process that
//     another process of its user could attach to or write into. Core dumps
//     of the process are off from then on, and it must not make itself
//     dumpable again while connected.
//   - The process must be untraced, must run an executable signed under the
//     team, and may map code only from that executable and from files only
//     root can change (the system's libraries, this library where the
//     package installs it): a library its user could write (signed or not, a
//     plugin), code generated at run time or a patched code page gets the
//     connection closed.
//   - Only this process may write on the connection: a child that inherits
//     the socket, or a process it is passed to, gets the connection closed.
//     The socket is close-on-exec; a process that forks must not use it in
//     the child.
// Threads are fine: the connection belongs to the process, not the thread.
// What a same-user attacker can still do despite all this is in SECURITY.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef QUORBI_HELPER_CLIENT_API
#define QUORBI_HELPER_CLIENT_API __attribute__((visibility("default")))
#endif

namespace quorbi {

// The socket the helper listens on, as this library was built:
// "/run/quorbi-helper/io.quorbi.desktop.helper" for the packaged helper.
[[nodiscard]] QUORBI_HELPER_CLIENT_API const char* defaultSocketPath() noexcept;

// A move-only owner of one file descriptor, closed when the owner is
// destroyed or reset. release() hands the descriptor on to the caller. An
// empty owner holds -1.
class QUORBI_HELPER_CLIENT_API FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }
  ~FileHandle() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing; the caller now owns the descriptor.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor (if any) and takes ownership of fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The three values of a launch reply. A success carries no errorText; a
// failure carries no handle, pid -1 and the helper's error text (the same
// text the helper logs, such as "Unknown sidecar id: vpn").
struct LaunchResult {
  // For a sidecar with a socket (pcap): our end of the socket pair whose
  // other end is the sidecar's standard input and output. Close-on-exec.
  std::optional<FileHandle> fileHandle;
  std::int32_t pid = -1;  // -1 when no child was started
  std::optional<std::string> errorText;
};

class QUORBI_HELPER_CLIENT_API HelperClientError : public std::runtime_error {
 public:
  enum class Kind {
    // Connecting, sending or receiving failed. what() names the call and
    // the system's reason, and, when the helper had closed the connection
    // and connecting again failed, says so first.
    connection,
    // The helper closed the connection before its first reply, on the
    // request and on its one retry, without reading the request: it did not
    // accept this program, or closed the connection as idle because the
    // first request came too late. what() names the likely causes and the
    // check.
    refused,
    // The helper's answer is not a valid reply, or a request could not be
    // sent as one (a text that is not UTF-8, a request over the helper's
    // size limit).
    protocol,
    // The helper answered with a Varlink error; errorName() names it.
    remote,
    // The helper closed the connection after it had read this request and
    // before its reply (the connection's first request or a later one): it
    // was stopped or restarted.
    // Asking for the version again, on a new HelperClient, is safe; a
    // launch may already have started its sidecar, so whether to ask again
    // is the application's decision. (A request the helper closed the
    // connection on without taking it has already been asked again, once,
    // on a new connection: see HelperClient.)
    closed,
  };

  HelperClientError(Kind kind, const std::string& message, std::string errorName = {});
  HelperClientError(const HelperClientError&);
  HelperClientError& operator=(const HelperClientError&);
  ~HelperClientError() override;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The Varlink error name for Kind::remote, such as
  // "org.varlink.service.InvalidParameter"; empty otherwise.
  [[nodiscard]] const std::string& errorName() const noexcept { return errorName_; }

 private:
  Kind kind_;
  std::string errorName_;
};

class QUORBI_HELPER_CLIENT_API HelperClient {
 public:
  // Connects to the helper's socket. Throws HelperClientError (connection).
  explicit HelperClient(const std::string& socketPath = defaultSocketPath());
  // A moved-from client may only be destroyed or assigned to.
  HelperClient(HelperClient&&) noexcept;
  HelperClient& operator=(HelperClient&&) noexcept;
  ~HelperClient();

  // The helper's version, "1".
  [[nodiscard]] std::string getVersion();

  // Asks the helper to start the sidecar sidecarId ("pcap", "tun") with the
  // argument vector, passed unchanged.
  [[nodiscard]] LaunchResult launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments);

  // The connected socket, for options such as a receive timeout
  // (SO_RCVTIMEO). Reading or writing it directly breaks the connection's
  // message stream. A request may connect again (see below), and then this
  // is a new socket without those options.
  [[nodiscard]] int socket() const noexcept;

  // When the helper closes the connection without taking a request (it
  // was stopped or restarted between requests, and a connection made now
  // waits on its socket for the next helper; or it refused this program),
  // the request is sent once more on a new connection to the same socket.
  // "Without taking it" means the write found the connection closed or no
  // longer read (EPIPE, ECONNRESET), or the connection was reset with the
  // request unread; the helper acts only on a whole request it has read,
  // so nothing was done with it. Closed before any reply on the new
  // connection as well, the request fails as refused. A connection closed
  // after the helper read the request is never retried (Kind::closed).

 private:
  friend class HelperClientSeam;  // the tests' way in; not part of the interface
  struct Connection;
  struct Received;
  [[nodiscard]] Received exchange(std::string_view request);
  std::unique_ptr<Connection> connection_;
};

}  // namespace quorbi
