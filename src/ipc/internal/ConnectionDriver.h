// Serves one configured connection: reads messages, checks them, calls the
// exported object and writes its replies, one request after another, until
// the peer hangs up or breaks the protocol. Runs on the connection's own
// thread and never throws.
#pragma once

#include <atomic>
#include <chrono>

#include "ipc/Connection.h"

namespace ipc {

// Whether a connection is between requests, which is when the listener may
// close it to make room for another person's (and only then). The serve
// loop marks it idle before it waits for a new request with nothing
// buffered, and busy again as soon as bytes come; the listener's close
// succeeds only on an idle connection, in one atomic exchange with the
// serve loop's, so a request the serve loop has started is never cut off.
// The listener then shuts down the socket's reading side only: the peer can
// send nothing more, bytes that had reached the socket are still read and
// answered, and the next receive finds the end.
class ConnectionActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // Serve loop: waiting for a request, nothing buffered.
  void idle() noexcept {
    if (state_.load() != kBusy) return;
    idleSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    int expected = kBusy;
    (void)state_.compare_exchange_strong(expected, kIdle);
  }
  // Serve loop: bytes came. False when the connection was closed meanwhile.
  bool busy() noexcept {
    int expected = kIdle;
    return state_.compare_exchange_strong(expected, kBusy) || expected == kBusy;
  }
  // Listener: closes the connection if it is idle; false when it is not.
  [[nodiscard]] bool close() noexcept {
    int expected = kIdle;
    return state_.compare_exchange_strong(expected, kClosed);
  }
  [[nodiscard]] bool isIdle() const noexcept { return state_.load() == kIdle; }
  [[nodiscard]] bool closed() const noexcept { return state_.load() == kClosed; }
  [[nodiscard]] Clock::rep idleSince() const noexcept { return idleSince_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kBusy = 0, kIdle = 1, kClosed = 2;
  std::atomic<int> state_{kBusy};
  std::atomic<Clock::rep> idleSince_{0};
};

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
  [[nodiscard]] static Connection make(core::FileHandle socket, uid_t uid, pid_t pid, gid_t gid, std::vector<gid_t> groups,
                                       uid_t person, core::FileHandle senderPidfd) noexcept {
    return Connection(std::move(socket), uid, pid, gid, std::move(groups), person, std::move(senderPidfd));
  }

  // Whether the delegate left the connection ready to serve.
  [[nodiscard]] static bool configured(const Connection& connection) noexcept;

  // Returns when the connection is to be closed, or when gate says it has
  // been ended before a request could begin; once activity was closed while
  // it waited between requests, at the end of what had been sent.
  static void serve(Connection& connection, const ReadTimes& times, RequestGate& gate,
                    ConnectionActivity& activity) noexcept;
};

}  // namespace ipc
