#include "spawn/internal/SpawnCore.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "core/HelperError.h"

namespace SpawnSupport::internal {

char* const* CStringArray::terminated() {
  pointers_.clear();
  pointers_.reserve(strings_.size() + 1);
  for (std::string& text : strings_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
  return pointers_.data();
}

std::string errorText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r: returns either buffer or a static text.
  return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

namespace {

[[nodiscard]] HelperError spawnFailure(const std::string& executablePath, int errorNumber) {
  return HelperError::spawn("posix_spawn(" + executablePath + ") failed: " + errorText(errorNumber));
}

// Owners for posix_spawn's two set-up objects; each is destroyed only if its
// init succeeded.
class FileActions {
 public:
  explicit FileActions(const SpawnCalls& calls) : status_(calls.fileActionsInit(&actions_)) {}
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (status_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int status_;
};

class Attributes {
 public:
  explicit Attributes(const SpawnCalls& calls) : status_(calls.attrInit(&attributes_)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (status_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int status_;
};

[[nodiscard]] bool holdsNul(const std::string& text) noexcept { return text.find('\0') != std::string::npos; }

}  // namespace

pid_t spawn(const std::string& executablePath, const std::vector<std::string>& arguments,
            std::optional<int> stdioFd, const SpawnCalls& calls) {
  // A C string ends at its first NUL, so the child would run with a shorter
  // path or argument than the one that was checked. Refuse instead.
  if (holdsNul(executablePath)) throw spawnFailure(executablePath, EINVAL);
  for (const std::string& argument : arguments) {
    if (holdsNul(argument)) throw spawnFailure(executablePath, EINVAL);
  }

  // The descriptor plan. glibc has no close-by-default spawn flag, so the file
  // actions themselves leave the child exactly 0, 1 and 2: the dup2 actions
  // run first (a dup2 onto its own number clears close-on-exec in the child,
  // so a child end that is itself 0 or 1 still survives), the open replaces
  // whatever 2 held, and the final closefrom removes everything above 2,
  // including the child end under its own number and any descriptor another
  // thread has just opened without close-on-exec. Each call is checked: a
  // missing action would start a privileged child with the wrong table.
  FileActions fileActions(calls);
  if (fileActions.status() != 0) throw spawnFailure(executablePath, fileActions.status());
  auto addAction = [&](int status) {
    if (status != 0) throw spawnFailure(executablePath, status);
  };
  if (stdioFd) {
    addAction(calls.addDup2(fileActions.get(), *stdioFd, STDIN_FILENO));
    addAction(calls.addDup2(fileActions.get(), *stdioFd, STDOUT_FILENO));
  }
  addAction(calls.addOpen(fileActions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  if (!stdioFd) {
    addAction(calls.addClose(fileActions.get(), STDIN_FILENO));
    addAction(calls.addClose(fileActions.get(), STDOUT_FILENO));
  }
  addAction(calls.addCloseFrom(fileActions.get(), STDERR_FILENO + 1));

  // Default attributes on purpose: the child keeps the helper's signal mask,
  // ignored signals, process group, session and ids.
  Attributes attributes(calls);
  if (attributes.status() != 0) throw spawnFailure(executablePath, attributes.status());

  CStringArray argv;
  argv.append(executablePath);
  for (const std::string& argument : arguments) argv.append(argument);
  CStringArray envp = makeEnvp();

  pid_t pid = -1;
  // posix_spawn reports its own error number (a failed exec included) and has
  // already reaped the failed child when it returns one; errno is not used.
  int status = calls.spawn(&pid, executablePath.c_str(), fileActions.get(), attributes.get(), argv.terminated(),
                           envp.terminated());
  if (status != 0) throw spawnFailure(executablePath, status);
  return pid;
}

}  // namespace SpawnSupport::internal
