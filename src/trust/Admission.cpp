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
      auto& entry = taken->entry;
      const uid_t person = entry.person;
      admission.admit(AdmittedPeer{std::move(entry.socket), entry.credentials, person, entry.accepted});
      admission.queue_->finished(person);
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
      checks_(std::make_shared<internal::CheckScheduler>(limits::kConcurrentPeerChecks, limits::peerChecksPerPerson(),
                                                         limits::kAbandonedChecksPerPerson)),
      queue_(std::make_unique<internal::AdmissionQueue>(perPerson, total)),
      persons_(std::make_unique<internal::PeerPersons>()),
      workers_(std::make_unique<internal::AdmissionWorkers>(*this)) {}

Admission::~Admission() = default;

void Admission::setRequirement(std::string requirement) { requirement_ = std::move(requirement); }

void Admission::setPeerCheck(PeerCheck check) { check_ = std::move(check); }

void Admission::setRequiredClientGroup(gid_t group) noexcept { clientGroup_ = group; }

Admission::Open::Open(Admission& admission, Admit admit) : admission_(admission) {
  admission_.admit_ = std::move(admit);
  admission_.workers_->open();
}

Admission::Open::~Open() {
  admission_.workers_->close();
  admission_.admit_ = nullptr;
}

// Hands the socket on. Runs on a worker (or, without one, on the offering
// thread).
void Admission::admit(AdmittedPeer peer) noexcept { admit_(std::move(peer)); }

// The first look at a socket just accepted, on the accepting thread: the
// client group, the peer's person, then a place in the admission queue
// under that person (internal/AdmissionQueue.h). The caps and the
// connection's thread wait for a worker, so that the accepting thread keeps
// the kernel's listen queue short however many peers churn: a peer waits in
// the helper, where persons take turns, and not in the kernel's queue,
// which serves all users first come first served. A full queue sheds from
// the person with the most waiting rather than stop the accepting.
void Admission::offer(core::FileHandle socket, const PeerCredentials& credentials, bool behindAnother) noexcept {
  const auto accepted = std::chrono::steady_clock::now();
  // The group the kernel recorded at connect: only a secure start of the
  // root-installed setgid client holds it, so nothing else gets further.
  if (clientGroup_ && credentials.gid != *clientGroup_) return;
  // A peer whose person cannot be told (gone already, or its namespaces
  // unreadable) is refused: charging it to its uid would hand out shares.
  const auto person = persons_->of(socket.get(), credentials, accepted);
  if (!person) return;
  // Until a second connection is found waiting behind a first, the offering
  // thread admits by itself and no worker runs.
  if (!workers_->running() && behindAnother) workers_->grow();
  if (!workers_->running()) {
    admit(AdmittedPeer{std::move(socket), credentials, *person, accepted});
    return;
  }
  const auto added = queue_->add({std::move(socket), credentials, *person, accepted});
  if (!added.idle) workers_->grow();
}

std::optional<std::chrono::steady_clock::time_point> Admission::forgetStale() noexcept {
  return persons_->forgetStale(std::chrono::steady_clock::now());
}

bool Admission::vet(int socket, const PeerCredentials& credentials, uid_t person, core::FileHandle& pidfd) const noexcept {
  const internal::CheckTerms terms{checks_, person, checkTimeout_, clientGroup_.has_value()};
  return internal::peerPassesVetting(socket, credentials, requirement_, check_, terms, pidfd);
}

}  // namespace trust
