// quorbi-helperctl: asks the helper for its version or launches a sidecar.
//
//   quorbi-helperctl [--socket PATH] version
//   quorbi-helperctl [--socket PATH] launch [--bridge] ID [ARG...]
//
// "launch" prints the child's pid. With --bridge the pid goes to standard
// error instead, and standard input and output are joined to the returned
// socket until the sidecar closes it. Exit status: 0 done, 1 the helper
// refused or failed, 2 a usage error.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/Io.h"
#include "quorbi/HelperClient.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

int usage() {
  std::fputs(
      "usage: quorbi-helperctl [--socket PATH] version\n"
      "       quorbi-helperctl [--socket PATH] launch [--bridge] ID [ARG...]\n",
      stderr);
  return kUsage;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  return core::writeAll(fd, data, size, fd == STDOUT_FILENO ? core::plainWrite : core::sendWithoutSignal);
}

// Copies stdin to the socket (half-closing it at end of input) and the
// socket to stdout, until the socket reaches end of stream.
int bridge(int socket) {
  std::array<char, 64 * 1024> buffer;
  bool inputOpen = true;
  for (;;) {
    std::array<pollfd, 2> fds{{{socket, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("quorbi-helperctl: poll");
      return kFailure;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = core::retryOnInterrupt([&] { return ::read(socket, buffer.data(), buffer.size()); });
      if (n <= 0) return n == 0 ? 0 : kFailure;
      if (!writeAll(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n))) return kFailure;
    }
    if (inputOpen && fds[1].revents != 0) {
      const ssize_t n = core::retryOnInterrupt([&] { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); });
      if (n <= 0 || !writeAll(socket, buffer.data(), static_cast<std::size_t>(n))) {
        inputOpen = false;
        ::shutdown(socket, SHUT_WR);
      }
    }
  }
}

int run(std::vector<std::string_view> args) {
  std::string socketPath = QUORBI_SOCKET_PATH;
  std::size_t i = 0;
  if (i < args.size() && args[i] == "--socket") {
    if (i + 1 >= args.size()) return usage();
    socketPath = std::string(args[i + 1]);
    i += 2;
  }
  if (i >= args.size()) return usage();
  const std::string_view command = args[i++];

  if (command == "version") {
    if (i != args.size()) return usage();
    client::HelperClient helper(socketPath);
    std::printf("%s\n", helper.getVersion().c_str());
    return 0;
  }
  if (command != "launch") return usage();

  bool bridged = false;
  if (i < args.size() && args[i] == "--bridge") {
    bridged = true;
    ++i;
  }
  if (i >= args.size()) return usage();
  const std::string id(args[i++]);
  const std::vector<std::string> arguments(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  client::HelperClient helper(socketPath);
  client::LaunchResult result = helper.launchSidecar(id, arguments);
  if (result.errorText) {
    std::fprintf(stderr, "%s\n", result.errorText->c_str());
    return kFailure;
  }
  std::fprintf(bridged ? stderr : stdout, "%d\n", static_cast<int>(result.pid));
  if (!bridged) return 0;
  std::fflush(stderr);
  if (!result.fileHandle) {
    std::fputs("quorbi-helperctl: the sidecar has no socket to bridge\n", stderr);
    return kFailure;
  }
  return bridge(result.fileHandle->get());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    return run(std::move(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorbi-helperctl: %s\n", e.what());
    return kFailure;
  }
}
