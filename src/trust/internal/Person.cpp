#include "trust/internal/Person.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

// Newer than the kernel headers of Debian 12; the value is the kernel's ABI
// (Linux 6.11 and later).
#ifndef PIDFD_GET_USER_NAMESPACE
#define PIDFD_GET_USER_NAMESPACE _IO(0xFF, 9)
#endif

namespace trust::internal {

namespace {

struct NamespaceId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NamespaceId&) const = default;
};

std::optional<NamespaceId> idOf(int fd) noexcept {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return NamespaceId{status.st_dev, status.st_ino};
}

// The helper's own user namespace, read once. Nothing when /proc has no
// namespace files (a kernel without user namespaces).
const std::optional<NamespaceId>& ownNamespace() noexcept {
  static const std::optional<NamespaceId> own = []() -> std::optional<NamespaceId> {
    const core::FileHandle self(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    return self ? idOf(self.get()) : std::nullopt;
  }();
  return own;
}

// The kernel nests user namespaces at most 32 deep; anything deeper is not
// a chain it made.
constexpr int kMaxNamespaceDepth = 33;

// The person of a peer in the user namespace peerNamespace is open on (not
// the helper's own), for a peer whose uid the kernel reports as kernelUid.
// owned: the person is the owner of a namespace below the helper's, an
// answer that depends on the namespace alone.
std::optional<uid_t> personBelow(int peerNamespace, const NamespaceId& own, uid_t kernelUid, bool& owned) noexcept {
  owned = false;
  // Up the chain until the parent is the helper's namespace: the namespace
  // reached is the outermost one below it, and its owner is the person.
  core::FileHandle walked;  // the namespace reached, once above the peer's own
  for (int depth = 0; depth < kMaxNamespaceDepth; ++depth) {
    const int current = walked ? walked.get() : peerNamespace;
    core::FileHandle parent(::ioctl(current, NS_GET_PARENT));
    if (!parent) {
      // EPERM: the parent lies outside the helper's view, so the peer's
      // namespace is not below the helper's at all (the helper runs in a
      // namespace of its own and the peer outside it). Its uid as the
      // kernel maps it for us is all there is to go by.
      if (errno == EPERM) return kernelUid;
      return std::nullopt;
    }
    const auto id = idOf(parent.get());
    if (!id) return std::nullopt;
    if (*id == own) {
      uid_t owner = 0;
      if (::ioctl(current, NS_GET_OWNER_UID, &owner) != 0) return std::nullopt;
      owned = true;
      return owner;
    }
    walked = std::move(parent);
  }
  return std::nullopt;
}

}  // namespace

PeerPersons::PeerPersons(bool throughPidfd) noexcept
    : own_(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC)), pidfdNamespaces_(throughPidfd) {}

core::FileHandle PeerPersons::namespaceOf(int pidfd, pid_t pid, bool& noNamespaces) noexcept {
  noNamespaces = false;
  if (pidfdNamespaces_) {
    // The namespace of the very process the pidfd pins, or ESRCH once it
    // has exited.
    core::FileHandle ns(::ioctl(pidfd, PIDFD_GET_USER_NAMESPACE, 0));
    if (ns) return ns;
    if (errno == ESRCH) return {};
    // No such ioctl (before Linux 6.11): /proc from now on. Any other
    // failure, /proc decides this peer, as it always did.
    if (errno == ENOTTY || errno == EINVAL) pidfdNamespaces_ = false;
  }
  // The same ties as the vetting's: once the directory is open, a live
  // pidfd proves the pid was not reused.
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/%d", static_cast<int>(pid));
  const core::FileHandle processDirectory(::open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!processDirectory || !processIsAlive(pidfd)) return {};
  core::FileHandle ns(::openat(processDirectory.get(), "ns/user", O_RDONLY | O_CLOEXEC));
  // No namespace files at all: the kernel has no user namespaces.
  if (!ns && errno == ENOENT && !ownNamespace()) noNamespaces = true;
  return ns;
}

std::optional<uid_t> PeerPersons::of(int socket, const PeerCredentials& credentials, Clock::time_point now) noexcept {
  const core::FileHandle pidfd = peerPidfd(socket, credentials.pid);
  if (!pidfd) return std::nullopt;
  bool noNamespaces = false;
  core::FileHandle ns = namespaceOf(pidfd.get(), credentials.pid, noNamespaces);
  // Without user namespaces the peer shares the helper's and is its own person.
  if (!ns) return noNamespaces ? std::optional<uid_t>(credentials.uid) : std::nullopt;
  const auto& own = ownNamespace();
  if (!own) return std::nullopt;
  const auto id = idOf(ns.get());
  if (!id) return std::nullopt;
  if (*id == *own) return credentials.uid;

  Known* spare = &known_.front();
  for (Known& known : known_) {
    if (known.ns && known.device == id->device && known.inode == id->inode) {
      known.seen = now;
      return known.person;
    }
    if (!known.ns || (spare->ns && known.seen < spare->seen)) spare = &known;
  }
  bool owned = false;
  const auto person = personBelow(ns.get(), *own, credentials.uid, owned);
  // Only an answer of the namespace alone is kept; the one that falls back
  // on the peer's uid is worked out again for every peer.
  if (person && owned) {
    *spare = Known{std::move(ns), id->device, id->inode, *person, now};
  }
  return person;
}

std::optional<PeerPersons::Clock::time_point> PeerPersons::forgetStale(Clock::time_point now) noexcept {
  std::optional<Clock::time_point> next;
  for (Known& known : known_) {
    if (!known.ns) continue;
    const auto due = known.seen + kKnownFor;
    if (due <= now) {
      known.ns.reset();
    } else if (!next || due < *next) {
      next = due;
    }
  }
  return next;
}

std::size_t PeerPersons::known() const noexcept {
  std::size_t count = 0;
  for (const Known& known : known_) count += known.ns ? 1U : 0U;
  return count;
}

}  // namespace trust::internal
