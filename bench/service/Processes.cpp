#include "Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Io.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

namespace {

// Takes the error as a value because the posix_spawn family returns its code instead of setting
// errno.
[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// A file that cannot be opened gives an empty string, which the polling callers treat as nothing
// there yet. Reading to the end also suits /proc files, whose reported size is 0.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string executableOf(pid_t pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int stderrFd) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) fail("posix_spawn_file_actions_init", rc);
  // The copies are made in this order in the child, so a stdoutFd of 0 would name stdinFd's file
  // by then. One source may serve several targets, as the null device does for the bus daemon.
  posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  std::vector<char*> cArgv;
  for (const std::string& a : argv) cArgv.push_back(const_cast<char*>(a.c_str()));
  cArgv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cArgv[0], &actions, nullptr, cArgv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("posix_spawn " + argv[0], rc);
  return pid;
}

int waitProcess(pid_t pid) {
  int status = 0;
  // Reaps the child, so call it once per pid. A failed wait and a death by signal both give -1.
  if (core::retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Pipe::Pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2", errno);
  read = ends[0];
  write = ends[1];
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

// Setting -1 makes a second close harmless, so an owner may close one end early and leave the rest
// to the destructor.
void Pipe::closeRead() {
  if (read >= 0) ::close(read);
  read = -1;
}

void Pipe::closeWrite() {
  if (write >= 0) ::close(write);
  write = -1;
}

bool readExactly(int fd, void* buffer, std::size_t length) { return core::readExactly(fd, buffer, length).ok(); }

namespace {

// A send without SIGPIPE where fd is a socket, else a plain write.
ssize_t sendOrWrite(int fd, const void* data, std::size_t size) noexcept {
  const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  return n < 0 && errno == ENOTSOCK ? ::write(fd, data, size) : n;
}

}  // namespace

bool writeAll(int fd, const void* buffer, std::size_t length) {
  return core::writeAll(fd, buffer, length, sendOrWrite).ok();
}

namespace {

// field includes the colon: "VmRSS:" matches a line such as "VmRSS:   5120 kB", and strtol skips
// the blanks and stops at the unit, giving 5120. A process that has gone leaves no text to match,
// which ends in the exception.
long statusField(pid_t pid, const std::string& field) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  throw std::runtime_error("no " + field + " for pid " + std::to_string(pid));
}

}  // namespace

long residentKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }

long peakResidentKiB(pid_t pid) { return statusField(pid, "VmHWM:"); }

long threadCount(pid_t pid) { return statusField(pid, "Threads:"); }

HelperProcess::HelperProcess(const std::string& helperExecutable, const std::string& socketPath,
                             const std::string& logPath) {
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Appending keeps earlier content, so logPath should not already hold a start line: the wait
  // below would accept it at once.
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nullFd < 0 || logFd < 0) fail("open " + logPath, errno);
  activatorPid_ = spawnProcess({"/usr/bin/systemd-socket-activate", "-l", socketPath, helperExecutable}, nullFd,
                               logFd, logFd);
  ::close(nullFd);
  ::close(logFd);

  using namespace std::chrono_literals;
  // The activator listens first; our first connection makes it exec the
  // helper, which is ready once its start line is in the log.
  int fd = -1;
  // Up to 500 tries 10 ms apart, about five seconds, with a new socket for each try.
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  if (fd < 0) throw std::runtime_error("the helper's socket did not appear: " + readText(logPath));
  ::close(fd);
  for (int i = 0; i < 500; ++i) {
    if (readText(logPath).find("quorbi-helper: starting") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  // Looks once more after the loop, which also catches a line written during the last sleep.
  if (readText(logPath).find("quorbi-helper: starting") == std::string::npos) {
    throw std::runtime_error("the helper did not start: " + readText(logPath));
  }
  // exec keeps the pid, so the activator's pid is the helper's if its executable link now names
  // the helper.
  helperPid_ = activatorPid_;
  if (executableOf(helperPid_).find("quorbi-helper") == std::string::npos) {
    // An activator that forks: the helper is its only child.
    const std::string children =
        readText("/proc/" + std::to_string(activatorPid_) + "/task/" + std::to_string(activatorPid_) + "/children");
    // The list is pids separated by spaces and strtol takes the first. An empty list gives 0,
    // which is rejected below.
    helperPid_ = static_cast<pid_t>(std::strtol(children.c_str(), nullptr, 10));
    if (helperPid_ <= 0) throw std::runtime_error("cannot find the helper's pid");
  }
}

HelperProcess::~HelperProcess() {
  if (activatorPid_ > 0) {
    ::kill(activatorPid_, SIGTERM);
    // A forked helper is signalled separately but not waited for, as it is the activator's child
    // and not ours.
    if (helperPid_ != activatorPid_) ::kill(helperPid_, SIGTERM);
    (void)waitProcess(activatorPid_);
  }
}

}  // namespace bench
