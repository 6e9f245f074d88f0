#include "ipc/Listener.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "ipc/internal/AdmissionQueue.h"
#include "ipc/internal/CheckScheduler.h"
#include "ipc/internal/ConnectionDriver.h"
#include "ipc/internal/PeerVetting.h"
#include "ipc/internal/Person.h"
#include "ipc/internal/Socket.h"
#include "ipc/internal/StartupSystemd.h"
#include "ipc/internal/Threads.h"
#include "quorbi/BuildSettings.h"

namespace ipc {

struct Listener::State {
  Listener* owner = nullptr;
  FileHandle listeningSocket;
  // Wakes the accept loop: stop(), or a connection ending while accepting
  // pauses for lack of descriptors.
  FileHandle wake;
  ConnectionLimits limits;

  // Set before resume(), read-only afterwards.
  ListenerDelegate* delegate = nullptr;
  std::string requirement;
  PeerCheck check;
  std::optional<gid_t> clientGroup;

  std::atomic<bool> stopping{false};

  // The places for peer checks, taken in turn by persons. Shared with the
  // threads of checks given up, which may outlive the listener.
  std::shared_ptr<internal::CheckScheduler> checks = std::make_shared<internal::CheckScheduler>(
      limits::kConcurrentPeerChecks, limits::kPeerChecksPerPerson, limits::kAbandonedChecksPerPerson);

  // Connection accounting, per person (internal/Person.h). Counts are taken
  // on the accept thread before a connection thread exists and given back
  // as that thread's very last act.
  mutable std::mutex mutex;
  std::condition_variable allClosed;
  std::unordered_map<uid_t, std::size_t> perPerson;
  std::size_t total = 0;
  // The most connections open at once since memory was last trimmed.
  std::size_t peak = 0;
  // Sockets of connections still being served, so the destructor can end them.
  std::unordered_map<std::uint64_t, int> open;
  std::uint64_t nextId = 0;
  bool closing = false;

  // Accepted sockets waiting for a worker of the admission pool, bounded
  // by the connection caps; made with the limits.
  std::unique_ptr<internal::AdmissionQueue> admission;

  void signalWake() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

namespace {

struct ConnectionStart {
  std::shared_ptr<Listener::State> state;
  FileHandle socket;
  internal::PeerCredentials credentials;
  uid_t person;
  std::chrono::steady_clock::time_point accepted;
  std::uint64_t id;
};

void finishConnection(Listener::State& state, uid_t person) noexcept {
  bool trim = false;
  {
    std::lock_guard lock(state.mutex);
    --state.total;
    if (auto it = state.perPerson.find(person); it != state.perPerson.end() && --it->second == 0) {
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

  // Vetting reads nothing from the peer: a peer that fails never has a byte
  // of its parsed, and gets none back.
  const internal::CheckTerms terms{state.checks, start.person, state.limits.checkTimeout, state.clientGroup.has_value()};
  FileHandle pidfd;
  if (!internal::peerPassesVetting(fd, start.credentials, state.requirement, state.check, terms, pidfd)) return;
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
  ConnectionDriver::serve(connection, ReadTimes{start.accepted + state.limits.firstRequestTimeout,
                                                state.limits.messageTimeout});
}

void* connectionThread(void* argument) noexcept {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  const auto state = start->state;
  const uid_t person = start->person;
  {
    // Whatever happens inside, the socket is closed and the counts are
    // given back below, on every path.
    runConnection(*start);
    forgetSocket(*state, start->id);
    start.reset();  // closes the socket if the connection did not take it
  }
  finishConnection(*state, person);
  return nullptr;
}

bool startConnectionThread(std::unique_ptr<ConnectionStart>& start) noexcept {
  pthread_t thread;
  if (!internal::startThread(connectionThread, start.get(), internal::ThreadEnd::detached, thread)) return false;
  (void)start.release();  // the thread owns it now
  return true;
}

// Takes one accepted socket in, or closes it right here when a cap or a
// missing person says no: no thread is made for a refused peer. Runs on a
// worker of the admission pool (or, without one, on the accepting thread).
void admit(const std::shared_ptr<Listener::State>& state, FileHandle socket,
           const internal::PeerCredentials& credentials, std::chrono::steady_clock::time_point accepted) noexcept {
  // A peer whose person cannot be told (gone already, or its namespaces
  // unreadable) is refused: charging it to its uid would hand out shares.
  const auto person = internal::peerPerson(socket.get(), credentials);
  if (!person) return;

  std::unique_ptr<ConnectionStart> start;
  try {
    std::lock_guard lock(state->mutex);
    if (state->closing || state->total >= state->limits.total) return;
    auto& mine = state->perPerson[*person];
    if (mine >= state->limits.perPerson) {
      if (mine == 0) state->perPerson.erase(*person);
      return;
    }
    const std::uint64_t id = state->nextId++;
    state->open.emplace(id, socket.get());
    ++mine;
    ++state->total;
    state->peak = std::max(state->peak, state->total);
    start.reset(new ConnectionStart{state, std::move(socket), credentials, *person, accepted, id});
  } catch (...) {
    return;  // out of memory: the socket closes, the loop goes on
  }
  if (startConnectionThread(start)) return;
  forgetSocket(*state, start->id);
  start->socket.reset();
  start.reset();
  finishConnection(*state, *person);
}

// The peer's credentials (one getsockopt), or nothing when they cannot be
// read or the peer lacks the client group: the socket is then closed.
std::optional<internal::PeerCredentials> firstLook(const Listener::State& state, int socket) noexcept {
  const auto credentials = internal::peerCredentials(socket);
  if (!credentials) return std::nullopt;
  // The group the kernel recorded at connect: only a secure start of the
  // root-installed setgid client holds it, so nothing else gets further.
  if (state.clientGroup && credentials->gid != *state.clientGroup) return std::nullopt;
  return credentials;
}

// Admission on the accepting thread itself, while the pool has no worker.
void admitNow(const std::shared_ptr<Listener::State>& state, FileHandle socket) noexcept {
  const auto accepted = std::chrono::steady_clock::now();
  const auto credentials = firstLook(*state, socket.get());
  if (credentials) admit(state, std::move(socket), *credentials, accepted);
}

// The first look at a socket just accepted, all the accepting thread does:
// its credentials and the client group (firstLook), then a place in the
// admission queue under its uid (internal/AdmissionQueue.h). The person's
// namespaces, the caps and the connection's thread wait for a worker, so
// that the accepting thread keeps the kernel's listen queue short however
// many peers churn: a peer waits in the helper, where uids take turns, and
// not in the kernel's queue, which serves all users first come first
// served. Once the queue is full, the caller accepts no more until a
// worker has taken a socket.
internal::AdmissionQueue::Added admitLater(Listener::State& state, FileHandle socket) noexcept {
  const auto accepted = std::chrono::steady_clock::now();
  const auto credentials = firstLook(state, socket.get());
  if (!credentials) return {.queued = false, .room = true, .idle = true};
  return state.admission->add({std::move(socket), *credentials, accepted});
}

void* admissionWorker(void* argument) noexcept {
  const std::shared_ptr<Listener::State> state = *static_cast<std::shared_ptr<Listener::State>*>(argument);
  while (auto taken = state->admission->take()) {
    // The accepting thread rests while the queue is full; this frees a place.
    if (taken->wasFull) state->signalWake();
    const uid_t uid = taken->entry.credentials.uid;
    admit(state, std::move(taken->entry.socket), taken->entry.credentials, taken->entry.accepted);
    state->admission->finished(uid);
  }
  return nullptr;
}

// The workers that admit accepted sockets, for as long as the accept loop
// runs: none while connections come one at a time (the accepting thread
// then admits each itself, and an idle helper keeps no worker), the first
// once connections queue up, and more as sockets find every worker busy,
// up to limits::kAdmissionThreads. When none can be started, the accepting
// thread admits by itself.
class AdmissionPool {
 public:
  explicit AdmissionPool(std::shared_ptr<Listener::State>& state) noexcept : state_(state) {
    state_->admission->reopen();
  }
  // Sockets still waiting were never admitted: they close unread.
  ~AdmissionPool() {
    state_->admission->close();
    for (std::size_t i = 0; i < started_; ++i) ::pthread_join(workers_[i], nullptr);
  }
  AdmissionPool(const AdmissionPool&) = delete;
  AdmissionPool& operator=(const AdmissionPool&) = delete;

  [[nodiscard]] bool running() const noexcept { return started_ > 0; }

  // One more worker, unless all are running or none can be started now.
  void grow() noexcept {
    if (started_ == workers_.size()) return;
    if (internal::startThread(admissionWorker, &state_, internal::ThreadEnd::joined, workers_[started_])) ++started_;
  }

 private:
  std::shared_ptr<Listener::State>& state_;
  std::array<pthread_t, limits::kAdmissionThreads> workers_{};
  std::size_t started_ = 0;
};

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
  FileHandle socket = internal::adoptActivatedSocket();
  if (!socket) socket = internal::bindListeningSocket(QUORBI_SOCKET_PATH);
  adopt(std::move(socket), ConnectionLimits{});
}

Listener::Listener(std::string_view machServiceName, const std::string& socketPath,
                   ConnectionLimits connectionLimits) {
  (void)machServiceName;
  adopt(internal::bindListeningSocket(socketPath), connectionLimits);
}

void Listener::adopt(FileHandle listeningSocket, ConnectionLimits connectionLimits) {
  state_ = std::make_shared<State>();
  state_->owner = this;
  state_->limits = connectionLimits;
  state_->admission = std::make_unique<internal::AdmissionQueue>(connectionLimits.perPerson, connectionLimits.total);
  state_->listeningSocket = std::move(listeningSocket);
  // Refused on the listening socket too, so the connections it accepts
  // start out refusing descriptors (where the kernel has the option).
  internal::refuseIncomingDescriptors(state_->listeningSocket.get());
  // Every accepted socket then carries its writers' credentials from its
  // first byte, bytes queued before the accept included; whether the socket
  // was bound here or passed by systemd.
  if (!internal::passCredentials(state_->listeningSocket.get())) {
    throw std::system_error(errno, std::system_category(), "setsockopt SO_PASSCRED");
  }
  state_->wake = FileHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->wake) throw std::system_error(errno, std::system_category(), "eventfd");
}

Listener::~Listener() {
  if (!state_) return;
  stop();
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  for (const auto& [id, fd] : state_->open) ::shutdown(fd, SHUT_RDWR);
  state_->allClosed.wait(lock, [this] { return state_->total == 0; });
}

void Listener::setDelegate(ListenerDelegate* delegate) noexcept { state_->delegate = delegate; }

void Listener::setConnectionCodeSigningRequirement(std::string requirement) {
  state_->requirement = std::move(requirement);
}

void Listener::setPeerCheck(PeerCheck check) { state_->check = std::move(check); }

void Listener::setRequiredClientGroup(gid_t group) noexcept { state_->clientGroup = group; }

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

std::size_t Listener::connectionCount() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

void Listener::run() {
  const int listening = state_->listeningSocket.get();
  const int wake = state_->wake.get();
  AdmissionPool pool(state_);
  bool paused = false;
  bool waitingForRoom = false;
  while (!state_->stopping) {
    if (paused || waitingForRoom) {
      // Out of descriptors or memory, or as many sockets waiting as the
      // helper may have connections: rest until a connection ends, a worker
      // takes a socket or the pause is over, then try again; never spin.
      pollfd waiting{wake, POLLIN, 0};
      if (::poll(&waiting, 1, limits::kAcceptPauseMilliseconds) > 0) drain(wake);
      paused = false;
      waitingForRoom = pool.running() && state_->admission->full();
      continue;
    }
    pollfd fds[2] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if ((fds[1].revents & POLLIN) != 0) drain(wake);
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Until a second connection is found waiting behind a first, the
    // accepting thread admits by itself and the pool has no worker.
    bool firstOfThisWake = true;
    for (;;) {
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (!pool.running() && !std::exchange(firstOfThisWake, false)) pool.grow();
        if (!pool.running()) {
          admitNow(state_, FileHandle(fd));
          continue;
        }
        const auto added = admitLater(*state_, FileHandle(fd));
        if (!added.idle) pool.grow();
        if (added.room) continue;
        waitingForRoom = true;
        break;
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
