#include "trust/Admission.h"

#include <pthread.h>

#include <array>
#include <utility>

#include "core/Threads.h"
#include "trust/Limits.h"
#include "trust/internal/AdmissionQueue.h"
#include "trust/internal/CheckScheduler.h"
#include "trust/internal/PeerVetting.h"
#include "trust/internal/Person.h"

namespace trust {

namespace internal {

// The workers that admit queued sockets, for as long as an Open lives: none
// while connections come one at a time (the offering thread then admits
// each itself, and an idle helper keeps no worker), the first once
// connections queue up, and more as sockets find every worker busy, up to
// limits::kAdmissionThreads. When none can be started, the offering thread
// admits by itself.
class AdmissionWorkers {
 public:
  explicit AdmissionWorkers(Admission& admission) noexcept : admission_(admission) {}
  ~AdmissionWorkers() { close(); }
  AdmissionWorkers(const AdmissionWorkers&) = delete;
  AdmissionWorkers& operator=(const AdmissionWorkers&) = delete;

  void open() noexcept { admission_.queue_->reopen(); }
  // Sockets still waiting were never admitted: they close unread.
  void close() noexcept {
    admission_.queue_->close();
    for (std::size_t i = 0; i < started_; ++i) ::pthread_join(workers_[i], nullptr);
    started_ = 0;
  }

  [[nodiscard]] bool running() const noexcept { return started_ > 0; }

  // One more worker, unless all are running or none can be started now.
  void grow() noexcept {
    if (started_ == workers_.size()) return;
    if (core::startThread(work, &admission_, core::ThreadEnd::joined, workers_[started_])) ++started_;
  }

 private:
  static void* work(void* argument) noexcept {
    Admission& admission = *static_cast<Admission*>(argument);
    while (auto taken = admission.queue_->take()) {
      // The accepting thread rests while the queue is full; this frees a place.
      if (taken->wasFull) admission.roomFreed_();
      const uid_t uid = taken->entry.credentials.uid;
      admission.admit(std::move(taken->entry.socket), taken->entry.credentials, taken->entry.accepted);
      admission.queue_->finished(uid);
    }
    return nullptr;
  }

  Admission& admission_;
  std::array<pthread_t, limits::kAdmissionThreads> workers_{};
  std::size_t started_ = 0;
};

}  // namespace internal

Admission::Admission(std::size_t perPerson, std::size_t total, std::chrono::milliseconds checkTimeout)
    : checkTimeout_(checkTimeout),
      checks_(std::make_shared<internal::CheckScheduler>(limits::kConcurrentPeerChecks, limits::kPeerChecksPerPerson,
                                                         limits::kAbandonedChecksPerPerson)),
      queue_(std::make_unique<internal::AdmissionQueue>(perPerson, total)),
      workers_(std::make_unique<internal::AdmissionWorkers>(*this)) {}

Admission::~Admission() = default;

void Admission::setRequirement(std::string requirement) { requirement_ = std::move(requirement); }

void Admission::setPeerCheck(PeerCheck check) { check_ = std::move(check); }

void Admission::setRequiredClientGroup(gid_t group) noexcept { clientGroup_ = group; }

Admission::Open::Open(Admission& admission, Admit admit, RoomFreed roomFreed) : admission_(admission) {
  admission_.admit_ = std::move(admit);
  admission_.roomFreed_ = std::move(roomFreed);
  admission_.workers_->open();
}

Admission::Open::~Open() {
  admission_.workers_->close();
  admission_.admit_ = nullptr;
  admission_.roomFreed_ = nullptr;
}

// Tells the peer's person, then hands the socket on; the socket closes right
// here when the person cannot be told. Runs on a worker (or, without one, on
// the offering thread).
void Admission::admit(FileHandle socket, const PeerCredentials& credentials,
                      std::chrono::steady_clock::time_point accepted) noexcept {
  // A peer whose person cannot be told (gone already, or its namespaces
  // unreadable) is refused: charging it to its uid would hand out shares.
  const auto person = internal::peerPerson(socket.get(), credentials);
  if (!person) return;
  admit_(AdmittedPeer{std::move(socket), credentials, *person, accepted});
}

// The first look at a socket just accepted, all the accepting thread does:
// the client group, then a place in the admission queue under its uid
// (internal/AdmissionQueue.h). The person's namespaces, the caps and the
// connection's thread wait for a worker, so that the accepting thread keeps
// the kernel's listen queue short however many peers churn: a peer waits in
// the helper, where uids take turns, and not in the kernel's queue, which
// serves all users first come first served. Once the queue is full, the
// caller accepts no more until a worker has taken a socket.
bool Admission::offer(FileHandle socket, const PeerCredentials& credentials, bool behindAnother) noexcept {
  const auto accepted = std::chrono::steady_clock::now();
  // The group the kernel recorded at connect: only a secure start of the
  // root-installed setgid client holds it, so nothing else gets further.
  const bool refused = clientGroup_ && credentials.gid != *clientGroup_;
  // Until a second connection is found waiting behind a first, the offering
  // thread admits by itself and no worker runs.
  if (!workers_->running() && behindAnother) workers_->grow();
  if (!workers_->running()) {
    if (!refused) admit(std::move(socket), credentials, accepted);
    return true;
  }
  if (refused) return true;
  const auto added = queue_->add({std::move(socket), credentials, accepted});
  if (!added.idle) workers_->grow();
  return added.room;
}

bool Admission::full() const noexcept { return workers_->running() && queue_->full(); }

bool Admission::vet(int socket, const PeerCredentials& credentials, uid_t person, FileHandle& pidfd) const noexcept {
  const internal::CheckTerms terms{checks_, person, checkTimeout_, clientGroup_.has_value()};
  return internal::peerPassesVetting(socket, credentials, requirement_, check_, terms, pidfd);
}

}  // namespace trust
