// Fixtures of the spawn tests: a directory holding the report child under
// its role names, the parsed report of one child, and a few views of this
// process's own state (its descriptors, its children).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace SpawnTest {

// A fresh directory with "report", "echo" and "exit" (symbolic links to the
// report child), "not-executable" (a mode 0644 file) and "directory". Removed
// with everything in it when destroyed.
class ChildDirectory {
 public:
  ChildDirectory();

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  quorbi::testing::TempDir directory_;
  std::string path_;
};

struct Report {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::map<int, std::string> descriptors;  // number -> "access:target", access r, w or rw
  std::string signalMask;                  // SigBlk of /proc/<pid>/status
  std::string ignoredSignals;              // SigIgn
  std::string childSignal;                 // "default" or "ignore", then ":nocldwait" if set
  std::string readZero;                    // "ok" or the error text of a zero-length read of 0
  std::string writeOne;                    // the same for a zero-length write to 1
};

// The report a "report" child with this pid left in directory; nullopt (and
// a test failure) if there is none or it is incomplete.
[[nodiscard]] std::optional<Report> readReport(const ChildDirectory& directory, pid_t pid);

// Waits for the child and expects it to have exited with status 0.
void expectCleanExit(pid_t pid);

// Everything readable from fd until end-of-file; nullopt (and a test failure)
// if end-of-file has not come after a generous while, so that a leaked
// descriptor fails the test instead of hanging it.
[[nodiscard]] std::optional<std::string> readUntilEndOfFile(int fd);

// The descriptors open in this process.
[[nodiscard]] std::set<int> openDescriptors();

// This process's SigBlk and SigIgn lines from /proc/self/status.
[[nodiscard]] std::string ownStatusField(const std::string& name);

// Children of this process that still exist, zombies included.
[[nodiscard]] std::vector<pid_t> ownChildren();

// Runs body in a forked copy of this process and fails the calling test with
// every failure the body reports there. For what must not happen to the test
// process itself: closing its standard descriptors, changing SIGCHLD.
void runInSubprocess(const std::function<void()>& body);

}  // namespace SpawnTest
