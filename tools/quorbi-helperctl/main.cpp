// quorbi-helperctl: asks the helper for its version or launches a sidecar.
//
//   quorbi-helperctl [--socket PATH] version
//   quorbi-helperctl [--socket PATH] launch [--bridge] ID [ARG...]
//   quorbi-helperctl --help | --version
//
// "launch" prints the child's pid. With --bridge the pid goes to standard
// error instead, and standard input and output are joined to the returned
// socket until the sidecar closes it. Exit status: 0 done, 1 the helper
// refused or failed or could not be reached, 2 a usage error. The helper's
// error texts are printed as they come; every other message of the tool
// begins with its name.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/Io.h"
#include "core/SysResult.h"
#include "policy/SidecarAllowlist.h"
#include "quorbi/HelperClient.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kProgram = "quorbi-helperctl";
constexpr const char* kUsageText =
    "usage: quorbi-helperctl [--socket PATH] version\n"
    "       quorbi-helperctl [--socket PATH] launch [--bridge] ID [ARG...]\n"
    "       quorbi-helperctl --help | --version\n";
// The helper's description of an unknown-sidecar error begins with this.
constexpr std::string_view kUnknownSidecarPrefix = "Unknown sidecar id: ";

core::SysResult<void> writeAll(int fd, const char* data, std::size_t size) {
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
      std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
      return kFailure;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = core::retryOnInterrupt([&] { return ::read(socket, buffer.data(), buffer.size()); });
      if (n == 0) return 0;
      if (n < 0) {
        std::fprintf(stderr, "%s: cannot read the sidecar's socket: %s\n", kProgram, std::strerror(errno));
        return kFailure;
      }
      if (const core::SysResult<void> written = writeAll(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n));
          !written) {
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kProgram, std::strerror(written.error()));
        return kFailure;
      }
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

// The sidecar ids this tool knows, from the allowlist compiled into it: all
// of them, or only those whose launch returns a socket.
std::string sidecarIds(bool onlyWithSocket) {
  std::string ids;
  for (const SidecarAllowlist::Entry& entry : SidecarAllowlist::entries) {
    if (onlyWithSocket && entry.controlChannel != SidecarAllowlist::ControlChannel::socketpairStdio) continue;
    if (!ids.empty()) ids += ", ";
    ids += entry.id;
  }
  return ids;
}

// A command line the tool does not understand: the problem, then the usage.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

int help() {
  std::fputs(kUsageText, stdout);
  std::printf(
      "\n"
      "Asks the quorbi-helper daemon for its version or for the launch of a sidecar.\n"
      "\n"
      "Commands:\n"
      "  version              print the helper's version\n"
      "  launch ID [ARG...]   start the sidecar ID (%s) with the arguments ARG,\n"
      "                       passed exactly as given, and print its process id\n"
      "\n"
      "Options:\n"
      "  --socket PATH        the helper's socket (default %s)\n"
      "  --bridge             launch only: join standard input and output to the\n"
      "                       sidecar's socket (%s) and print the pid on standard error\n"
      "  -h, --help           print this help and exit\n"
      "  --version            print this tool's version and exit\n"
      "\n"
      "Exit status: 0 done; 1 the helper refused or failed the request, or could not\n"
      "be reached; 2 the command line was not understood.\n"
      "See quorbi-helperctl(1).\n",
      sidecarIds(false).c_str(), quorbi::defaultSocketPath(), sidecarIds(true).c_str());
  return 0;
}

int version() {
  std::printf("%s (quorbi-helper) %s\n", kProgram, QUORBI_HELPERCTL_VERSION);
  return 0;
}

// What standard output could not take is a failure, not a success.
int finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kProgram, std::strerror(errno));
    return kFailure;
  }
  return status;
}

int run(std::vector<std::string_view> args) {
  std::string socketPath = quorbi::defaultSocketPath();
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string_view option = args[i];
    if (option == "-h" || option == "--help") return help();
    if (option == "--version") return version();
    if (option == "--socket") {
      if (i + 1 >= args.size()) return usageError("option '--socket' needs a path");
      socketPath = std::string(args[++i]);
    } else if (option.starts_with("--socket=")) {
      socketPath = std::string(option.substr(std::string_view("--socket=").size()));
    } else if (option == "--") {
      ++i;
      break;
    } else {
      return usageError("unknown option '" + std::string(option) + "'");
    }
  }
  if (i >= args.size()) return usageError("no command given");
  const std::string_view command = args[i++];

  if (command == "version") {
    if (i != args.size()) return usageError("unexpected argument '" + std::string(args[i]) + "' after 'version'");
    quorbi::HelperClient helper(socketPath);
    std::printf("%s\n", helper.getVersion().c_str());
    return 0;
  }
  if (command != "launch") return usageError("unknown command '" + std::string(command) + "'");

  bool bridged = false;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string_view option = args[i];
    if (option == "-h" || option == "--help") return help();
    if (option == "--bridge") {
      bridged = true;
    } else if (option == "--") {
      ++i;
      break;
    } else {
      return usageError("unknown option '" + std::string(option) + "' for 'launch'");
    }
  }
  if (i >= args.size()) return usageError("'launch' needs a sidecar id");
  const std::string id(args[i++]);
  const std::vector<std::string> arguments(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  // A sidecar without a socket would be started and then left running with
  // nothing to bridge, so such a request is refused before it is sent. An id
  // this tool does not know goes to the helper, which has the last word.
  if (const auto entry = SidecarAllowlist::entry(id);
      bridged && entry && entry->controlChannel != SidecarAllowlist::ControlChannel::socketpairStdio) {
    std::fprintf(stderr, "%s: '--bridge' needs a sidecar with a socket, and %s has none (those with one: %s)\n",
                 kProgram, id.c_str(), sidecarIds(true).c_str());
    return kUsage;
  }

  quorbi::HelperClient helper(socketPath);
  quorbi::LaunchResult result = helper.launchSidecar(id, arguments);
  if (result.errorText) {
    // The helper's own error text, unchanged, as the helper logged it.
    std::fprintf(stderr, "%s\n", result.errorText->c_str());
    if (result.errorText->starts_with(kUnknownSidecarPrefix)) {
      std::fprintf(stderr, "%s: valid sidecar ids: %s\n", kProgram, sidecarIds(false).c_str());
    }
    return kFailure;
  }
  std::fprintf(bridged ? stderr : stdout, "%d\n", static_cast<int>(result.pid));
  if (!bridged) return 0;
  std::fflush(stderr);
  if (!result.fileHandle) {
    std::fprintf(stderr, "%s: the sidecar has no socket to bridge\n", kProgram);
    return kFailure;
  }
  return bridge(result.fileHandle->get());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    return finish(run(std::move(args)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorbi-helperctl: %s\n", e.what());
    return kFailure;
  }
}
