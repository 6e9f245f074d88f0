// Serves one configured connection: reads messages, checks them, calls the
// exported object and writes its replies, one request after another, until
// the peer hangs up or breaks the protocol. Runs on the connection's own
// thread and never throws.
#pragma once

#include <atomic>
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

// Decides, between a connection's serve loop and a stop that has run out of
// time, which of them goes first: the loop may begin serving a request it
// has read only while the stop has not ended the connection, and the stop
// ends only a connection that is not in the middle of a request, so that a
// request once begun (a launch that starts a sidecar) always gets its reply
// sent.
class RequestGate {
 public:
  // Before a request is served: false when the connection has been ended.
  [[nodiscard]] bool begin() noexcept {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, kServing);
  }
  // After its reply has been sent.
  void end() noexcept { state_.store(kWaiting); }
  // From the stop: true when the connection was between requests and now
  // may serve none; false while a request is being served.
  [[nodiscard]] bool close() noexcept {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, kClosed) || expected == kClosed;
  }

 private:
  static constexpr int kWaiting = 0;
  static constexpr int kServing = 1;
  static constexpr int kClosed = 2;
  std::atomic<int> state_{kWaiting};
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

  // Returns when the connection is to be closed, or when gate says it has
  // been ended before a request could begin.
  static void serve(Connection& connection, const ReadTimes& times, RequestGate& gate) noexcept;
};

}  // namespace ipc
