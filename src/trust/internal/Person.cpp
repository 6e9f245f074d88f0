#include "trust/internal/Person.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/FileHandle.h"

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

}  // namespace

std::optional<uid_t> personOf(int processDirectory, uid_t kernelUid) noexcept {
  core::FileHandle current(::openat(processDirectory, "ns/user", O_RDONLY | O_CLOEXEC));
  if (!current) {
    // No namespace files at all: the kernel has no user namespaces, so the
    // peer shares the helper's and is its own person.
    if (errno == ENOENT && !ownNamespace()) return kernelUid;
    return std::nullopt;
  }
  const auto& own = ownNamespace();
  if (!own) return std::nullopt;
  auto id = idOf(current.get());
  if (!id) return std::nullopt;
  if (*id == *own) return kernelUid;

  // Up the chain until the parent is the helper's namespace: the namespace
  // reached is the outermost one below it, and its owner is the person.
  for (int depth = 0; depth < kMaxNamespaceDepth; ++depth) {
    core::FileHandle parent(::ioctl(current.get(), NS_GET_PARENT));
    if (!parent) {
      // EPERM: the parent lies outside the helper's view, so the peer's
      // namespace is not below the helper's at all (the helper runs in a
      // namespace of its own and the peer outside it). Its uid as the
      // kernel maps it for us is all there is to go by.
      if (errno == EPERM) return kernelUid;
      return std::nullopt;
    }
    id = idOf(parent.get());
    if (!id) return std::nullopt;
    if (*id == *own) {
      uid_t owner = 0;
      if (::ioctl(current.get(), NS_GET_OWNER_UID, &owner) != 0) return std::nullopt;
      return owner;
    }
    current = std::move(parent);
  }
  return std::nullopt;
}

std::optional<uid_t> peerPerson(int socket, const PeerCredentials& credentials) noexcept {
  // The same ties as the vetting's: the pidfd pins the process, and once the
  // directory is open a live pidfd proves the pid was not reused.
  const core::FileHandle pidfd = peerPidfd(socket, credentials.pid);
  if (!pidfd) return std::nullopt;
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/%d", static_cast<int>(credentials.pid));
  const core::FileHandle processDirectory(::open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!processDirectory || !processIsAlive(pidfd.get())) return std::nullopt;
  return personOf(processDirectory.get(), credentials.uid);
}

}  // namespace trust::internal
