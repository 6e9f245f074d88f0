// The private core of SpawnSupport, visible to its tests.
//
// spawn() turns one request into posix_spawn's file actions, attributes,
// argument and environment vectors, and owns every copy it makes until the
// call returns. The system calls it makes for the set-up go through a
// SpawnCalls table, so that tests can make any one of them fail; production
// code always uses realSpawnCalls().
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace SpawnSupport::internal {

// A null-terminated array of C strings over owned copies, as execve wants
// them. The copies live as long as the array.
class CStringArray {
 public:
  void append(std::string text) { strings_.push_back(std::move(text)); }

  [[nodiscard]] const std::vector<std::string>& strings() const noexcept { return strings_; }

  // Pointers to the copies followed by a null pointer. Valid until the next
  // append() or the array's destruction.
  [[nodiscard]] char* const* terminated();

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// The PATH a child gets when the helper's environment has none.
inline constexpr const char* kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The child's environment: every "KEY=value" entry of environ in its own
// order, plus "PATH=" kDefaultPath when no key is exactly "PATH". A PATH that
// is present stays as it is, even empty. An entry without "=" has no key and
// no value (getenv can never find it), so it is left out. Cannot fail short
// of memory.
[[nodiscard]] CStringArray makeEnvp();

struct SpawnCalls {
  int (*fileActionsInit)(posix_spawn_file_actions_t*) = posix_spawn_file_actions_init;
  int (*addDup2)(posix_spawn_file_actions_t*, int, int) = posix_spawn_file_actions_adddup2;
  int (*addOpen)(posix_spawn_file_actions_t*, int, const char*, int, mode_t) = posix_spawn_file_actions_addopen;
  int (*addClose)(posix_spawn_file_actions_t*, int) = posix_spawn_file_actions_addclose;
  int (*addCloseFrom)(posix_spawn_file_actions_t*, int) = posix_spawn_file_actions_addclosefrom_np;
  int (*attrInit)(posix_spawnattr_t*) = posix_spawnattr_init;
  int (*spawn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
               char* const*, char* const*) = posix_spawn;
};

[[nodiscard]] inline const SpawnCalls& realSpawnCalls() noexcept {
  static constexpr SpawnCalls calls{};
  return calls;
}

// Starts executablePath with argument 0 = executablePath, then arguments.
// With stdioFd, that descriptor becomes the child's 0 and 1; without, 0 and 1
// are closed in the child. stdioFd itself stays open and owned by the caller.
// Throws HelperError::spawn("posix_spawn(<path>) failed: <strerror(e)>"),
// where e is the error number posix_spawn (or a set-up call) returned.
[[nodiscard]] pid_t spawn(const std::string& executablePath, const std::vector<std::string>& arguments,
                          std::optional<int> stdioFd, const SpawnCalls& calls = realSpawnCalls());

// The system's text for an error number; thread-safe, unlike strerror.
[[nodiscard]] std::string errorText(int errorNumber);

}  // namespace SpawnSupport::internal
