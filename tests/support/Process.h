// Running a program to its end and collecting what it printed and how it
// exited, for tests that judge a tool from outside. Its standard input is a
// file holding the given text, and its output goes to files: the run ends
// when the program exits, whatever a process it left behind still holds.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

namespace quorbi::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                      // written to standard input, then closed
  std::optional<uid_t> uid;               // run under this uid (and its gid = uid)
  std::vector<gid_t> groups;              // with uid: its supplementary groups (none by default)
  std::vector<std::string> environment;   // empty: a minimal PATH only
  bool inheritEnvironment = false;        // instead: this process's own environment
  // Called in the child once its standard descriptors are in place, before
  // it changes uid and executes: system calls only, it runs after a fork.
  void (*inChild)() noexcept = nullptr;
};

// Runs argv[0] (a path, not looked up in PATH) with the arguments and waits
// for it. Exit status 126: the child could not be set up; 127: argv[0] could
// not be executed.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  if (argv.empty()) throw std::invalid_argument("runProcess: no program");
  const TempDir scratch;
  const std::string in = scratch.file("in"), out = scratch.file("out"), err = scratch.file("err");
  { std::ofstream(in, std::ios::binary) << options.input; }
  // Everything the child needs is made before the fork.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = options.environment;
  if (environment.empty()) environment.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  std::vector<char*> argumentPointers;
  for (std::string& argument : arguments) argumentPointers.push_back(argument.data());
  argumentPointers.push_back(nullptr);
  std::vector<char*> environmentPointers;
  for (std::string& entry : environment) environmentPointers.push_back(entry.data());
  environmentPointers.push_back(nullptr);
  char* const* childEnvironment = options.inheritEnvironment ? environ : environmentPointers.data();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Close-on-exec, so that the program gets these three as 0, 1 and 2 only.
    const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (inFd < 0 || outFd < 0 || errFd < 0) ::_exit(126);
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(126);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) ::_exit(126);  // dup2 onto itself keeps the flag
    }
    if (options.inChild != nullptr) options.inChild();
    if (options.uid) {
      if (::setgroups(options.groups.size(), options.groups.data()) != 0 || ::setgid(*options.uid) != 0 ||
          ::setuid(*options.uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(argumentPointers[0], argumentPointers.data(), childEnvironment);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  const auto contents = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
  };
  ProcessResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = contents(out);
  result.err = contents(err);
  return result;
}

}  // namespace quorbi::testing
