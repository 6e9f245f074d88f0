// The Linux side of the locator: /proc/self/exe, realpath, stat, getcwd and
// glibc's copy of argv[0]. Everything else in the locator is lexical.
#include "bundle/internal/SystemCalls.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>

#include "bundle/internal/RunningProcess.h"

namespace BundleLocator::internal {

namespace {

// Starts small so that the growing path is the ordinary one, not a rarity.
constexpr std::size_t kInitialLinkBuffer = 256;

// What Linux appends to /proc/self/exe once the running file has been
// unlinked (deleted, or replaced by a rename over it).
constexpr std::string_view kDeletedMarker = " (deleted)";

struct FreeDeleter {
  void operator()(char* p) const noexcept { ::free(p); }
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path the kernel gives for a deleted executable carries the marker, yet
// the bundle is still the one the process was started from. The marker is
// only taken off when the path as read does not name the running file, so a
// file really called "x (deleted)" keeps its name.
std::string withoutDeletedMarker(std::string path) {
  if (!path.ends_with(kDeletedMarker)) return path;
  struct stat running {};
  struct stat named {};
  // stat follows the /proc magic link to the running file itself, which stays
  // reachable through it after its last name is gone.
  if (::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
      sameFile(running, named)) {
    return path;
  }
  path.resize(path.size() - kDeletedMarker.size());
  return path;
}

class SystemProcess final : public RunningProcess {
 public:
  [[nodiscard]] std::optional<std::string> executablePath() const override {
    core::SysResult<std::string> path = readSymlink("/proc/self/exe");
    if (!path) return std::nullopt;
    return withoutDeletedMarker(std::move(path).value());
  }

  [[nodiscard]] std::string firstArgument() const override {
    // glibc keeps argv[0] here from start-up on and never changes it (an
    // empty text when the process was started without arguments; null is
    // taken the same way, should another C library leave it so).
    const char* argument = program_invocation_name;
    return argument == nullptr ? std::string() : std::string(argument);
  }
};

}  // namespace

const RunningProcess& systemProcess() noexcept {
  static const SystemProcess process;
  return process;
}

core::SysResult<std::string> readSymlink(const std::string& path) {
  std::string buffer(kInitialLinkBuffer, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return core::lastError();
    const auto used = static_cast<std::size_t>(length);
    // readlink truncates silently; a full buffer may hold only a prefix.
    if (used < buffer.size()) {
      buffer.resize(used);
      return buffer;
    }
    if (buffer.size() > std::numeric_limits<std::size_t>::max() / 2) return core::SysError(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

core::SysResult<std::string> resolveSymlinks(const std::string& path) {
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return core::lastError();
  return std::string(resolved.get());
}

core::SysResult<void> fileExists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return core::SysError(EINVAL);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return core::lastError();
  return {};
}

core::SysResult<std::string> currentDirectory() {
  // glibc allocates a buffer as large as the path needs.
  const std::unique_ptr<char, FreeDeleter> directory(::getcwd(nullptr, 0));
  if (!directory) return core::lastError();
  if (directory.get()[0] != '/') return core::SysError(ENOENT);
  return std::string(directory.get());
}

}  // namespace BundleLocator::internal
