#include "ipc/Listener.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Threads.h"
#include "ipc/internal/ConnectionDriver.h"
#include "ipc/internal/Socket.h"
#include "ipc/internal/StartupSystemd.h"
#include "quorbi/BuildSettings.h"
#include "trust/Admission.h"

namespace ipc {

struct Listener::State {
  Listener* owner = nullptr;
  core::FileHandle listeningSocket;
  // Wakes the accept loop: stop(), or a connection ending while accepting
  // pauses for lack of descriptors.
  core::FileHandle wake;
  ConnectionLimits limits;

  // Set before resume(), read-only afterwards.
  ListenerDelegate* delegate = nullptr;

  std::atomic<bool> stopping{false};

  // Connection accounting, per person (trust/internal/Person.h). Counts are taken
  // on the accept thread before a connection thread exists and given back
  // as that thread's very last act.
  mutable std::mutex mutex;
  std::condition_variable allClosed;
  std::unordered_map<uid_t, std::size_t> perPerson;
  std::size_t total = 0;
  // The most connections open at once since memory was last trimmed.
  std::size_t peak = 0;
  // Connections still being served, so the destructor and a stop can end
  // them (the gate tells whether one is in a request), and an idle one can
  // be closed to make room for another person's.
  struct OpenConnection {
    int fd;
    uid_t person;
    ConnectionActivity* activity;  // the connection's, valid while listed
    RequestGate* gate;             // likewise
  };
  std::unordered_map<std::uint64_t, OpenConnection> open;
  // Connections closed to make room whose threads have not ended yet: still
  // in total, no longer in their persons' counts nor in the total bound.
  std::size_t leaving = 0;
  std::uint64_t nextId = 0;
  bool closing = false;
  // A stop is under way: connections read no new request.
  bool draining = false;

  // Peer trust: admission by turns, then the vetting of each peer (the
  // requirement, the peer check and the client group are set on it); made
  // with the limits.
  std::unique_ptr<trust::Admission> admission;

  void signalWake() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

namespace {

struct ConnectionStart {
  std::shared_ptr<Listener::State> state;
  core::FileHandle socket;
  internal::PeerCredentials credentials;
  uid_t person;
  std::chrono::steady_clock::time_point accepted;
  std::uint64_t id;
  RequestGate gate;
  ConnectionActivity activity;
};

// madeRoom: the connection was closed to make room, and its person's count
// was given back then.
void finishConnection(Listener::State& state, uid_t person, bool madeRoom = false) noexcept {
  bool trim = false;
  {
    std::lock_guard lock(state.mutex);
    --state.total;
    if (madeRoom) {
      --state.leaving;
    } else if (auto it = state.perPerson.find(person); it != state.perPerson.end() && --it->second == 0) {
      state.perPerson.erase(it);
    }
    if (state.total == 0 && state.peak >= limits::kTrimAfterConnections) {
      state.peak = 0;
      trim = true;
    }
  }
  state.allClosed.notify_all();
  state.signalWake();
  // After a burst the freed heap would otherwise stay with the process:
  // glibc returns only the top of each arena by itself.
  if (trim) (void)::malloc_trim(0);
}

void forgetSocket(Listener::State& state, std::uint64_t id) noexcept {
  std::lock_guard lock(state.mutex);
  state.open.erase(id);
}

// Unlists the socket before it is closed, so the listener's destructor never
// shuts down a descriptor number that has been reused.
struct SocketListing {
  Listener::State& state;
  std::uint64_t id;
  ~SocketListing() { forgetSocket(state, id); }
};

void runConnection(ConnectionStart& start) noexcept {
  auto& state = *start.state;
  const int fd = start.socket.get();
  internal::refuseIncomingDescriptors(fd);
  // Inherited from the listening socket already; set again so that a
  // connection whose messages could not be attributed is never served.
  if (!internal::passCredentials(fd)) return;
  // A peer that does not read its replies holds a small buffer for a while,
  // then loses the connection.
  if (!internal::boundReplies(fd, state.limits.replyTimeout, limits::kReplySendBuffer)) return;

  // Vetting reads nothing from the peer: a peer that fails never has a byte
  // of its parsed, and gets none back.
  core::FileHandle pidfd;
  if (!state.admission->vet(fd, start.credentials, start.person, pidfd)) return;
  if (state.delegate == nullptr) return;
  // The groups belong to the same credentials as the uid and gid; a peer
  // whose groups cannot be told is not served, since judging its requests
  // with fewer groups than it has could grant it what a group denies.
  std::optional<std::vector<gid_t>> groups = internal::peerGroups(fd);
  if (!groups) return;

  Connection connection = ConnectionDriver::make(std::move(start.socket), start.credentials.uid, start.credentials.pid,
                                                 start.credentials.gid, std::move(*groups), start.person,
                                                 std::move(pidfd));
  const SocketListing listing{state, start.id};  // destroyed before connection
  try {
    if (!state.delegate->shouldAcceptNewConnection(*state.owner, connection)) return;
  } catch (...) {
    return;
  }
  if (!ConnectionDriver::configured(connection)) return;
  ConnectionDriver::serve(connection,
                          ReadTimes{start.accepted + state.limits.firstRequestTimeout, state.limits.messageTimeout},
                          start.gate, start.activity);
}

void* connectionThread(void* argument) noexcept {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  const auto state = start->state;
  const uid_t person = start->person;
  bool madeRoom = false;
  {
    // Whatever happens inside, the socket is closed and the counts are
    // given back below, on every path.
    runConnection(*start);
    forgetSocket(*state, start->id);
    // Unlisted, it can no longer be closed to make room: this is final.
    madeRoom = start->activity.closed();
    start.reset();  // closes the socket if the connection did not take it
  }
  finishConnection(*state, person, madeRoom);
  return nullptr;
}

bool startConnectionThread(std::unique_ptr<ConnectionStart>& start) noexcept {
  pthread_t thread;
  if (!core::startThread(connectionThread, start.get(), core::ThreadEnd::detached, thread)) return false;
  (void)start.release();  // the thread owns it now
  return true;
}

// With every connection taken, room for a person holding fewer than its
// fair part (the total shared among the persons holding connections, itself
// included): the connection between requests of the person holding the
// most, the one idle longest, is closed as a refused peer is, no reply and
// no log line. A connection in the middle of a request is never closed, and
// the person closed is always above its fair part. False when there is no
// such room. Called with the mutex held.
bool makeRoomLocked(Listener::State& state, uid_t person) noexcept {
  const auto found = state.perPerson.find(person);
  const std::size_t mine = found == state.perPerson.end() ? 0 : found->second;
  const std::size_t persons = state.perPerson.size() + (mine == 0 ? 1 : 0);
  if (mine >= state.limits.total / persons) return false;
  // A connection going busy between the choice and the close is passed
  // over; a few tries, then the peer is refused like any other over the cap.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Listener::State::OpenConnection* chosen = nullptr;
    std::size_t chosenCount = 0;
    for (const auto& [id, connection] : state.open) {
      if (connection.person == person || !connection.activity->isIdle()) continue;
      const auto holding = state.perPerson.find(connection.person);
      const std::size_t count = holding == state.perPerson.end() ? 0 : holding->second;
      if (count <= mine + 1) continue;
      if (chosen == nullptr || count > chosenCount ||
          (count == chosenCount && connection.activity->idleSince() < chosen->activity->idleSince())) {
        chosen = &connection;
        chosenCount = count;
      }
    }
    if (chosen == nullptr) return false;
    if (!chosen->activity->close()) continue;
    // The reading side only: a request that had reached the socket still
    // gets its reply, and the peer can send no other.
    ::shutdown(chosen->fd, SHUT_RD);
    if (auto it = state.perPerson.find(chosen->person); it != state.perPerson.end() && --it->second == 0) {
      state.perPerson.erase(it);
    }
    ++state.leaving;
    return true;
  }
  return false;
}

// Takes one admitted peer in, or closes its socket right here when a cap
// says no: no thread is made for a refused peer. Runs on a worker of the
// admission pool (or, without one, on the accepting thread).
void admit(const std::shared_ptr<Listener::State>& state, trust::AdmittedPeer peer) noexcept {
  std::unique_ptr<ConnectionStart> start;
  try {
    std::lock_guard lock(state->mutex);
    if (state->closing) return;
    if (state->total - state->leaving >= state->limits.total && !makeRoomLocked(*state, peer.person)) return;
    auto& mine = state->perPerson[peer.person];
    if (mine >= state->limits.perPerson) {
      if (mine == 0) state->perPerson.erase(peer.person);
      return;
    }
    const std::uint64_t id = state->nextId++;
    state->open.emplace(id, Listener::State::OpenConnection{peer.socket.get(), peer.person, nullptr, nullptr});
    ++mine;
    ++state->total;
    state->peak = std::max(state->peak, state->total);
    start.reset(new ConnectionStart{state, std::move(peer.socket), peer.credentials, peer.person, peer.accepted, id,
                                    {}, {}});
    state->open.at(id).activity = &start->activity;
    state->open.at(id).gate = &start->gate;
    // Accepted before the stop, admitted after it: served like the rest.
    if (state->draining) ::shutdown(start->socket.get(), SHUT_RD);
  } catch (...) {
    return;  // out of memory: the socket closes, the loop goes on
  }
  if (startConnectionThread(start)) return;
  forgetSocket(*state, start->id);
  start->socket.reset();
  start.reset();
  finishConnection(*state, peer.person);
}

// Errors that concern only the connection being accepted.
bool transient(int error) noexcept {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM;
}

void drain(int fd) noexcept {
  std::uint64_t count;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace

Listener::Listener(std::string_view machServiceName) {
  (void)machServiceName;  // the socket path already carries the name
  core::FileHandle socket = internal::adoptActivatedSocket();
  if (!socket) socket = internal::bindListeningSocket(QUORBI_SOCKET_PATH);
  adopt(std::move(socket), ConnectionLimits{});
}

Listener::Listener(std::string_view machServiceName, const std::string& socketPath,
                   ConnectionLimits connectionLimits) {
  (void)machServiceName;
  adopt(internal::bindListeningSocket(socketPath), connectionLimits);
}

void Listener::adopt(core::FileHandle listeningSocket, ConnectionLimits connectionLimits) {
  state_ = std::make_shared<State>();
  state_->owner = this;
  state_->limits = connectionLimits;
  state_->admission = std::make_unique<trust::Admission>(connectionLimits.perPerson, connectionLimits.total,
                                                         connectionLimits.checkTimeout);
  state_->listeningSocket = std::move(listeningSocket);
  // The kernel's listen queue serves all users first come first served, so
  // it is kept short: connections wait in admission, where persons take
  // turns, and a connect finding the kernel's queue full sleeps until the
  // accepting thread has taken one. Set again on a socket systemd passes,
  // whatever its Backlog=; where that fails the socket keeps its own.
  (void)::listen(state_->listeningSocket.get(), limits::kListenBacklog);
  // Refused on the listening socket too, so the connections it accepts
  // start out refusing descriptors (where the kernel has the option).
  internal::refuseIncomingDescriptors(state_->listeningSocket.get());
  // Every accepted socket then carries its writers' credentials from its
  // first byte, bytes queued before the accept included; whether the socket
  // was bound here or passed by systemd.
  if (!internal::passCredentials(state_->listeningSocket.get())) {
    throw std::system_error(errno, std::system_category(), "setsockopt SO_PASSCRED");
  }
  state_->wake = core::FileHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->wake) throw std::system_error(errno, std::system_category(), "eventfd");
}

Listener::~Listener() {
  if (!state_) return;
  stop();
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  for (const auto& [id, connection] : state_->open) ::shutdown(connection.fd, SHUT_RDWR);
  state_->allClosed.wait(lock, [this] { return state_->total == 0; });
  // Closed now, not with the state, which a connection's thread may hold a
  // moment longer: a listener made next on the same path finds the socket
  // stale and takes its place.
  state_->listeningSocket.reset();
}

void Listener::setDelegate(ListenerDelegate* delegate) noexcept { state_->delegate = delegate; }

void Listener::setConnectionCodeSigningRequirement(std::string requirement) {
  state_->admission->setRequirement(std::move(requirement));
}

void Listener::setPeerCheck(PeerCheck check) { state_->admission->setPeerCheck(std::move(check)); }

void Listener::setRequiredClientGroup(gid_t group) noexcept { state_->admission->setRequiredClientGroup(group); }

void Listener::resume() {
  // Unsets NOTIFY_SOCKET as it reports: readiness is told once, and the
  // sidecars started later have no business talking to the service manager.
  (void)internal::startupSystemd::notify(1, "READY=1");
  // Nothing needs libsystemd after this.
  internal::startupSystemd::unload();
}

void Listener::stop() noexcept {
  state_->stopping = true;
  state_->signalWake();
}

bool Listener::drainConnections(std::chrono::milliseconds bound, std::chrono::milliseconds grace) noexcept {
  // Tells systemd the stop has begun (a no-op outside systemd).
  (void)internal::startupSystemd::notifyAgain("STOPPING=1");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(state_->mutex);
  state_->draining = true;
  // Shut for reading, a connection still reads what its peer had sent
  // (a request already on its way is served and answered), then finds the
  // end of its input and closes; a connection waiting for a request closes
  // at once. A peer that writes after this gets EPIPE: the request was
  // never taken, and its client may ask the next helper.
  for (const auto& [id, connection] : state_->open) ::shutdown(connection.fd, SHUT_RD);
  if (state_->allClosed.wait_until(lock, deadline, [this] { return state_->total == 0; })) return true;
  // Out of time: a connection between requests (still being vetted, or
  // holding part of a message) is ended; one in the middle of a request is
  // given grace to send its reply, and ended as soon as it has.
  const auto lastChance = std::chrono::steady_clock::now() + grace;
  do {
    for (const auto& [id, connection] : state_->open) {
      if (connection.gate->close()) ::shutdown(connection.fd, SHUT_RDWR);
    }
    if (state_->allClosed.wait_for(lock, limits::kStopPoll, [this] { return state_->total == 0; })) return true;
  } while (std::chrono::steady_clock::now() < lastChance);
  return false;
}

std::size_t Listener::connectionCount() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

void Listener::run() {
  const int listening = state_->listeningSocket.get();
  const int wake = state_->wake.get();
  // Admitted peers come back to admit().
  const trust::Admission::Open admission(
      *state_->admission, [state = state_](trust::AdmittedPeer peer) { admit(state, std::move(peer)); });
  bool paused = false;
  while (!state_->stopping) {
    if (paused) {
      // Out of descriptors or memory: rest until a connection ends or the
      // pause is over, then try again; never spin.
      pollfd waiting{wake, POLLIN, 0};
      if (::poll(&waiting, 1, limits::kAcceptPauseMilliseconds) > 0) drain(wake);
      paused = false;
      continue;
    }
    // Admission keeps what it learnt of recent peers only while they come.
    int timeout = -1;
    if (const auto due = state_->admission->forgetStale()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 60'000));
    }
    pollfd fds[2] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;  // EINTR
    if ((fds[1].revents & POLLIN) != 0) drain(wake);
    if ((fds[0].revents & POLLIN) == 0) continue;
    // A connection found waiting behind a first one of the same wake-up
    // is what makes admission start its first worker.
    bool firstOfThisWake = true;
    for (;;) {
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        core::FileHandle socket(fd);
        const bool behindAnother = !std::exchange(firstOfThisWake, false);
        // The peer's credentials (one getsockopt); a socket without them is
        // closed unread. Admission takes every socket, however many wait:
        // the kernel's listen queue, first come first served, never becomes
        // the line.
        const auto credentials = internal::peerCredentials(socket.get());
        if (!credentials) continue;
        state_->admission->offer(std::move(socket), *credentials, behindAnother);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (transient(errno)) continue;
      // Out of resources, or anything unforeseen: pause rather than spin.
      paused = true;
      break;
    }
  }
}

}  // namespace ipc
