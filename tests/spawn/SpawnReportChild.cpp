// The child that the spawn tests start. It takes its role from the last
// component of its argument 0 (the tests start it through symbolic links), so
// that its arguments stay entirely the test's:
//
//   report  writes what it received to "<directory of argument 0>/<pid>.report":
//           its arguments, its environment, its open descriptors, its signal
//           mask and ignored set, how SIGCHLD is set up, and whether
//           descriptors 0 and 1 can be read and written; then writes "<pid>\n"
//           to descriptor 1 if that is open.
//   echo    reads one line from descriptor 0, writes "echo:" and the line to
//           descriptor 1 and "noise" to descriptor 2.
//   exit    exits at once.
//
// Records are NUL-terminated, since no argument or environment entry can
// hold a NUL.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Io.h"
#include "support/OpenDescriptors.h"

namespace {

void record(std::string& report, const std::string& text) {
  report += text;
  report.push_back('\0');
}

bool writeAll(int fd, const std::string& text) {
  return core::writeAll(fd, text.data(), text.size()).ok();
}

// Before anything else opens a descriptor of its own.
void recordDescriptors(std::string& report) {
  const auto table = quorbi::testing::descriptorTable();
  if (!table) {
    record(report, "error=opendir");
    return;
  }
  for (const auto& [fd, target] : *table) {
    const int statusFlags = ::fcntl(fd, F_GETFL);
    const char* access = (statusFlags & O_ACCMODE) == O_RDONLY   ? "r"
                         : (statusFlags & O_ACCMODE) == O_WRONLY ? "w"
                                                                 : "rw";
    record(report, "fd=" + std::to_string(fd) + ":" + access + ":" + target);
  }
}

void recordSignals(std::string& report) {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) {
    record(report, "error=status");
    return;
  }
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("SigBlk:", 0) == 0) record(report, "sigblk=" + text.substr(text.find_first_not_of(" \t", 7)));
    if (text.rfind("SigIgn:", 0) == 0) record(report, "sigign=" + text.substr(text.find_first_not_of(" \t", 7)));
  }
  std::fclose(status);
  struct sigaction action {};
  ::sigaction(SIGCHLD, nullptr, &action);
  record(report, std::string("sigchld=") + (action.sa_handler == SIG_IGN ? "ignore" : "default") +
                     ((action.sa_flags & SA_NOCLDWAIT) != 0 ? ":nocldwait" : ""));
}

// A zero-length transfer tells an open descriptor from a closed one without
// blocking on it.
std::string probe(ssize_t result) { return result < 0 ? std::strerror(errno) : "ok"; }

int report(int argc, char** argv) {
  std::string report;
  recordDescriptors(report);
  for (int i = 0; i < argc; ++i) record(report, std::string("arg=") + argv[i]);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) record(report, std::string("env=") + *entry);
  recordSignals(report);
  char byte = 0;
  record(report, "read0=" + probe(::read(STDIN_FILENO, &byte, 0)));
  record(report, "write1=" + probe(::write(STDOUT_FILENO, &byte, 0)));
  record(report, "end");

  std::string path(argv[0]);
  path = path.substr(0, path.rfind('/') + 1) + std::to_string(::getpid()) + ".report";
  const std::string partial = path + ".partial";
  int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || !writeAll(out, report) || ::close(out) != 0) return 3;
  // Renamed into place so that a reader never sees half a report.
  if (::rename(partial.c_str(), path.c_str()) != 0) return 3;
  if (::fcntl(STDOUT_FILENO, F_GETFD) >= 0 && !writeAll(STDOUT_FILENO, std::to_string(::getpid()) + "\n")) return 4;
  return 0;
}

int echo() {
  std::string line;
  char byte = 0;
  while (line.empty() || line.back() != '\n') {
    const ssize_t n = core::retryOnInterrupt([&] { return ::read(STDIN_FILENO, &byte, 1); });
    if (n <= 0) break;
    line.push_back(byte);
  }
  if (!writeAll(STDERR_FILENO, "noise")) return 5;
  return writeAll(STDOUT_FILENO, "echo:" + line) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  std::string role(argv[0]);
  role = role.substr(role.rfind('/') + 1);
  if (role == "report") return report(argc, argv);
  if (role == "echo") return echo();
  if (role == "exit") return 0;
  return 2;
}
