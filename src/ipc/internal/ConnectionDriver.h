// Serves one configured connection: reads messages, checks them, calls the
// exported object and writes its replies, one request after another, until
// the peer hangs up or breaks the protocol. Runs on the connection's own
// thread and never throws.
#pragma once

#include <chrono>

#include "ipc/Connection.h"

namespace ipc {

// How long the serve loop waits for a peer's bytes: the first request must
// be complete by firstRequestBy, and any later message, once begun, within
// messageTimeout. Between requests a connection may stay silent.
struct ReadTimes {
  std::chrono::steady_clock::time_point firstRequestBy;
  std::chrono::milliseconds messageTimeout;
};

class ConnectionDriver {
 public:
  // Makes a connection for the listener, before the delegate sees it.
  // senderPidfd pins the vetted process pid: every message must have been
  // written by it, or the connection closes unread (the socket must pass
  // credentials, internal::passCredentials).
  [[nodiscard]] static Connection make(FileHandle socket, uid_t uid, pid_t pid, gid_t gid, std::vector<gid_t> groups,
                                       uid_t person, FileHandle senderPidfd) noexcept {
    return Connection(std::move(socket), uid, pid, gid, std::move(groups), person, std::move(senderPidfd));
  }

  // Whether the delegate left the connection ready to serve.
  [[nodiscard]] static bool configured(const Connection& connection) noexcept;

  // Returns when the connection is to be closed.
  static void serve(Connection& connection, const ReadTimes& times) noexcept;
};

}  // namespace ipc
