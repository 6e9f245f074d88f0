// Peer trust as the transport sees it: the one object a listener hands each
// accepted socket to, and asks again, on the connection's own thread,
// whether the peer may be served.
//
// Admission comes first and is cheap. The accepting thread accepts, reads a
// peer's credentials and tells its person (internal/Person.h: a pidfd and
// the peer's user namespace, a few system calls);
// offer() refuses a peer without the client group or whose person cannot be
// told, and otherwise queues the socket under its person
// (internal/AdmissionQueue.h). A small pool of workers takes the persons in
// turn and hands each socket to the transport's Admit, which applies its
// connection caps and starts the connection. The accepting thread never
// stops for a full queue: a socket added to it sheds the newest one of the
// person with the most waiting. So one person churning connections, under
// however many uids, cannot keep another's waiting in the kernel's listen
// queue, which serves all users first come first served, nor behind its
// own. While connections come one at a time, offer() admits on the offering
// thread itself and no worker runs.
//
// Vetting follows on the connection's thread, before any of the peer's
// bytes is read (vet()): a pidfd that pins its process, that process's
// executable opened through /proc, that open file checked by the peer check
// against the connection requirement, and the running process itself
// (non-dumpable, untraced, mapping only trusted code;
// RunningClient.h). Checks share fair places among persons
// (internal/CheckScheduler.h) and are given up at their deadline.
//
// Configuration (requirement, peer check, client group) happens before the
// first offer() and is read-only afterwards. Without a peer check every
// peer is refused. Nothing here logs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/FileHandle.h"
#include "trust/Peer.h"

namespace trust {

namespace internal {
class AdmissionQueue;
class AdmissionWorkers;
class CheckScheduler;
class PeerPersons;
}  // namespace internal

// A peer whose person is known, handed to the transport with its socket.
struct AdmittedPeer {
  core::FileHandle socket;
  PeerCredentials credentials;
  uid_t person;
  std::chrono::steady_clock::time_point accepted;
};

class Admission {
 public:
  // Takes an admitted peer in, or closes its socket (by letting it go) when
  // the transport's caps say no. Runs on an admission worker or on the
  // thread that called offer(); must not throw.
  using Admit = std::function<void(AdmittedPeer peer)>;

  // perPerson and total bound the sockets waiting (per person and in all) as
  // the transport's connection caps bound its connections; checkTimeout is
  // the time each peer check is given.
  Admission(std::size_t perPerson, std::size_t total, std::chrono::milliseconds checkTimeout);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  void setRequirement(std::string requirement);
  void setPeerCheck(PeerCheck check);
  // Also demands that the peer's effective group at connect (SO_PEERCRED)
  // is group; a peer without it is closed in offer(), before anything else.
  void setRequiredClientGroup(gid_t group) noexcept;

  // Admission runs while an Open lives: offer() may be called, and workers
  // are started as sockets queue up. Its end joins the workers and closes
  // the sockets still waiting, unread. One at a time; admit is called only
  // while it lives.
  class Open {
   public:
    Open(Admission& admission, Admit admit);
    ~Open();
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    Admission& admission_;
  };

  // One accepted socket and its credentials (SO_PEERCRED), from the
  // accepting thread. behindAnother: the socket was found waiting behind
  // another one of the same wake-up, which is what starts the first worker.
  // Always takes the socket: queued, admitted, or closed unread.
  void offer(core::FileHandle socket, const PeerCredentials& credentials, bool behindAnother) noexcept;

  // What offer() remembers of peers' user namespaces, it holds only while
  // peers of them come (internal/Person.h). From the accepting thread, when
  // it would otherwise wait: gives up what has gone unused and tells when to
  // call again (nothing: not before the next offer()).
  std::optional<std::chrono::steady_clock::time_point> forgetStale() noexcept;

  // The vetting of an admitted peer, on the connection's thread. True only
  // when every step succeeds; any failure (the peer exited, /proc
  // unreadable, no check configured, the check failing, throwing or
  // running past its time, a running process that fails a rule) is false.
  // On success pidfd holds the pidfd that pins the vetted process, for
  // comparing the writer of every later message; on failure it is left
  // untouched. Reads nothing from the socket.
  [[nodiscard]] bool vet(int socket, const PeerCredentials& credentials, uid_t person,
                         core::FileHandle& pidfd) const noexcept;

 private:
  friend class internal::AdmissionWorkers;
  void admit(AdmittedPeer peer) noexcept;

  std::chrono::milliseconds checkTimeout_;
  std::string requirement_;
  PeerCheck check_;
  std::optional<gid_t> clientGroup_;
  // The places for peer checks, taken in turn by persons. Shared with the
  // threads of checks given up, which may outlive the admission.
  std::shared_ptr<internal::CheckScheduler> checks_;
  std::unique_ptr<internal::AdmissionQueue> queue_;
  // Tells the persons of offered peers; used by offer() alone.
  std::unique_ptr<internal::PeerPersons> persons_;
  // Set while an Open lives.
  Admit admit_;
  // Declared last: destroyed first, joining any worker still running.
  std::unique_ptr<internal::AdmissionWorkers> workers_;
};

}  // namespace trust
