#include "Attacks.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Processes.h"
#include "ipc/Limits.h"
#include "protocol/Limits.h"
#include "protocol/Wire.h"
#include "quorbi/HelperClient.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// Reads errno, so call it directly after the failing call, before anything can overwrite it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// A connected socket that has sent message (its NUL included), or -1.
int connectAndSend(const sockaddr_un& address, std::string_view message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // An empty message skips the write and leaves a silent connection. On failure the descriptor is
  // closed here, so the caller owns one only when the result is not -1.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (!message.empty() && !writeAll(fd, message.data(), message.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One short-lived client: a child that connects, sends message and exits,
// waited for. False when no child could be made.
bool forkOneClient(const sockaddr_un& address, std::string_view message) {
  const pid_t child = ::fork();
  if (child == 0) {
    (void)connectAndSend(address, message);
    ::_exit(0);
  }
  if (child < 0) return false;
  (void)waitProcess(child);
  return true;
}

// Never blocks: poll has a zero timeout, and a closed pipe counts as ready, so the read then
// returns 0. A real byte is consumed and means the input is still open.
bool inputEnded() {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  char byte;
  return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

void waitForEndOfInput() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

bool sayReady() { return writeAll(STDOUT_FILENO, "r", 1); }

}  // namespace

UserProcess::UserProcess(uid_t uid, const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  // Built before the fork, because growing a vector allocates memory and the child may make only
  // system calls.
  std::vector<char*> cArgv;
  for (const std::string& a : argv) cArgv.push_back(const_cast<char*>(a.c_str()));
  cArgv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  // Groups and gid are changed before the uid: once setuid has given up root, the process may no
  // longer change them. The dup2 copies lose close-on-exec, so just descriptors 0 and 1 of the two
  // pipes outlive execv.
  if (pid_ == 0) {
    // Only system calls from here: this process may have other threads.
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(127);
    }
    ::execv(cArgv[0], cArgv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

UserProcess::~UserProcess() { end(); }

bool UserProcess::waitReady() const {
  char byte;
  return readExactly(output_, &byte, 1);
}

// Closing the input comes first, as it is what makes the child stop; waiting before it would block
// for good. The fields go back to -1, so the destructor may follow an explicit call.
void UserProcess::end() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ > 0) (void)waitProcess(pid_);
  pid_ = -1;
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

std::string worstShapeMessage() {
  const std::string head = "{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"org.example\":";
  // Depth: the call object is the first level, the arrays all the others.
  const std::size_t arrays = protocol::kMaxCallDepth - 1;
  // Values: the call object, its two keys, the method's string, the arrays;
  // the rest are strings in the innermost array, filling the message.
  const std::size_t strings = protocol::kMaxCallValues - 4 - arrays;
  const std::size_t fixed = head.size() + 2 * arrays + 1;
  const std::size_t room = protocol::limits::kMessageSize - 1 - fixed;
  // Each string costs its two quotes and a comma (one comma fewer in all).
  const std::size_t length = (room + 1) / strings - 3;
  std::string message = head + std::string(arrays, '[');
  for (std::size_t i = 0; i < strings; ++i) {
    if (i > 0) message += ',';
    message += '"' + std::string(length, 'a' + static_cast<char>(i % 26)) + '"';
  }
  message += std::string(arrays, ']') + "}";
  // The last string takes what is left, to one byte under the limit.
  const std::size_t missing = protocol::limits::kMessageSize - 1 - message.size();
  message.insert(message.size() - arrays - 2, missing, 'z');
  return message;
}

int attackFloodMain(const std::string& socketPath, int count) {
  const sockaddr_un address = addressOf(socketPath);
  const std::string_view call = protocol::getVersionCall();
  std::vector<pollfd> sockets;
  // Stops at the first failed connection instead of spinning; the main loop tries again after its
  // next poll.
  auto refill = [&] {
    while (static_cast<int>(sockets.size()) < count) {
      const int fd = connectAndSend(address, call);
      if (fd < 0) return;
      sockets.push_back({fd, POLLIN, 0});
    }
  };
  refill();
  if (!sayReady()) return 1;
  while (!inputEnded()) {
    // The 50 ms limit keeps the end of input noticed and the refill retried even when no socket
    // has news.
    if (::poll(sockets.data(), sockets.size(), 50) < 0 && errno != EINTR) return 1;
    for (std::size_t i = 0; i < sockets.size();) {
      // Any event retires the socket, an answer as much as a hang-up. The last entry takes its
      // place and i stays put, so the moved entry is examined too.
      if (sockets[i].revents != 0) {
        ::close(sockets[i].fd);
        sockets[i] = sockets.back();
        sockets.pop_back();
      } else {
        ++i;
      }
    }
    refill();
  }
  return 0;
}

int attackExitMain(const std::string& socketPath) {
  const sockaddr_un address = addressOf(socketPath);
  const std::string_view call = protocol::getVersionCall();
  if (!sayReady()) return 1;
  while (!inputEnded()) {
    if (!forkOneClient(address, call)) return 1;
  }
  return 0;
}

int forkBurnMain(double fraction) {
  // Its own listener, in the abstract namespace, so that nothing is left on
  // disk; a backlog as the helper's, drained after every child.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The whole of sun_path is the name, as connectAndSend connects with it.
  std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "quorbi-bench-fork-burn-%d",
                static_cast<int>(::getpid()));
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, 16) != 0) {
    return 1;
  }
  const std::string_view call = protocol::getVersionCall();
  // This process's CPU and its reaped children's, in seconds.
  auto cpuSeconds = [] {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage usage{};
      ::getrusage(who, &usage);
      for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
        total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
      }
    }
    return total;
  };
  if (!sayReady()) return 1;
  // In periods of 10 ms: fork clients until the period's share of CPU is
  // spent, then sleep out the period.
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(10);
  const double share = std::chrono::duration<double>(kPeriod).count() * std::min(1.0, fraction);
  while (!inputEnded()) {
    const auto periodEnd = Clock::now() + kPeriod;
    const double spentAtStart = cpuSeconds();
    while (cpuSeconds() - spentAtStart < share && Clock::now() < periodEnd) {
      if (!forkOneClient(address, call)) return 1;
      for (int fd; (fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
    }
    std::this_thread::sleep_until(periodEnd);
  }
  return 0;
}

int attackShapesMain(const std::string& socketPath, int count) {
  // A signed client the helper serves, so its shapes reach the parser: the
  // helper serves no dumpable process.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 1;
  const sockaddr_un address = addressOf(socketPath);
  const std::string shape = worstShapeMessage();
  const std::string whole = shape + '\0';
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = connectAndSend(address, whole);
    if (fd < 0) continue;
    // Answered or closed; either way the helper parsed it.
    char byte = 1;
    while (byte != '\0' && ::read(fd, &byte, 1) == 1) {
    }
    // byte is NUL only after a complete reply. The second copy goes out without its NUL, so the
    // message stays unfinished while the socket is held.
    if (byte == '\0' && writeAll(fd, shape.data(), shape.size())) {
      sockets.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  if (!writeAll(STDOUT_FILENO, "r", 1)) return 1;
  // Sent after the ready byte as a raw int in native byte order; it can be below count, as failed
  // connections are skipped.
  const int held = static_cast<int>(sockets.size());
  if (!writeAll(STDOUT_FILENO, &held, sizeof held)) return 1;
  waitForEndOfInput();
  for (const int fd : sockets) ::close(fd);
  return 0;
}

int attackPcapMain(const std::string& socketPath) {
  const std::vector<std::string> arguments = {std::to_string(::getpid())};
  quorbi::HelperClient connection(socketPath);
  std::vector<quorbi::FileHandle> sidecars;
  if (!sayReady()) return 1;
  while (!inputEnded()) {
    quorbi::LaunchResult result = connection.launchSidecar("pcap", arguments);
    // Keeping the handle is what holds the sidecar's connection open; a launch without one is
    // dropped and the loop asks again.
    if (result.fileHandle) sidecars.push_back(std::move(*result.fileHandle));
  }
  return 0;
}

}  // namespace bench
