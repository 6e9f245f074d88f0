/*
 * Gives spawn tests a directory of runnable children and the means to check what those children
 * saw and left behind. A started child leaves a file named after its pid, which is parsed into a
 * Report once the child has been waited for. Descriptor and child listings are taken from the live
 * process, so a test can compare them before and after a spawn. Tests that alter process-wide
 * state run their body in a fork, whose failures come back to the parent as text over a pipe.
 */
#include "SpawnTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/Io.h"
#include "support/OpenDescriptors.h"

namespace SpawnTest {

namespace {

// Generous on purpose: it only turns a hang into a failure.
constexpr int kEndOfFileWaitMilliseconds = 30000;

// Forwards each failure of a forked test body to the parent.
class PipeReporter final : public testing::EmptyTestEventListener {
 public:
  explicit PipeReporter(int fd) : fd_(fd) {}
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string text = std::string(result.file_name() != nullptr ? result.file_name() : "?") + ":" +
                       std::to_string(result.line_number()) + ": " + result.message() + "\n";
    // Best effort: a lost line still leaves the exit status.
    if (::write(fd_, text.data(), text.size()) < 0) return;
  }

 private:
  int fd_;
};

}  // namespace

// All three names link to one program, so a child can be started under different names without
// separate binaries. The plain file has mode 0644 and the subdirectory 0755, which gives tests two
// targets that exist but cannot be executed.
ChildDirectory::ChildDirectory() : directory_(testing::TempDir(), 0700), path_(directory_.path().string()) {
  for (const char* role : {"report", "echo", "exit"}) {
    EXPECT_EQ(::symlink(QUORBI_SPAWN_REPORT_CHILD, (*this / role).c_str()), 0) << role;
  }
  std::ofstream(*this / "not-executable") << "#!/bin/sh\nexit 0\n";
  EXPECT_EQ(::chmod((*this / "not-executable").c_str(), 0644), 0);
  EXPECT_EQ(::mkdir((*this / "directory").c_str(), 0755), 0);
}

// Call this after the child has exited, since a file without its "end" record counts as a failure.
// Records end in NUL, so values may contain newlines.
std::optional<Report> readReport(const ChildDirectory& directory, pid_t pid) {
  std::ifstream in(directory / (std::to_string(pid) + ".report"), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no report from child " << pid;
    return std::nullopt;
  }
  Report report;
  bool complete = false;
  std::string record;
  while (std::getline(in, record, '\0')) {
    // Only the first '=' splits, so "env=D=a=b" gives key "env" and value "D=a=b".
    const auto equals = record.find('=');
    const std::string key = record.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : record.substr(equals + 1);
    if (key == "arg") {
      report.arguments.push_back(value);
    } else if (key == "env") {
      report.environment.push_back(value);
    } else if (key == "fd") {
      // Splits at the first colon only: "2:w:/dev/null" becomes descriptor 2 with "w:/dev/null".
      const auto colon = value.find(':');
      report.descriptors[std::atoi(value.substr(0, colon).c_str())] = value.substr(colon + 1);
    } else if (key == "sigblk") {
      report.signalMask = value;
    } else if (key == "sigign") {
      report.ignoredSignals = value;
    } else if (key == "sigchld") {
      report.childSignal = value;
    } else if (key == "read0") {
      report.readZero = value;
    } else if (key == "write1") {
      report.writeOne = value;
    } else if (key == "end") {
      complete = true;
    } else {
      ADD_FAILURE() << "child " << pid << " reported: " << record;
    }
  }
  if (!complete) {
    ADD_FAILURE() << "incomplete report from child " << pid;
    return std::nullopt;
  }
  return report;
}

// Reaps the child, so it can succeed only once per pid.
void expectCleanExit(pid_t pid) {
  int status = 0;
  const pid_t waited = core::retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
  ASSERT_EQ(waited, pid) << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status)) << "child " << pid << " status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
}

// End-of-file arrives only when every copy of the other end is closed, so a leaked copy shows up
// here as a timeout. The limit applies to each wait, not to the whole read.
std::optional<std::string> readUntilEndOfFile(int fd) {
  std::string data;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = core::retryOnInterrupt([&] { return ::poll(&entry, 1, kEndOfFileWaitMilliseconds); });
    if (ready <= 0) {
      ADD_FAILURE() << "no end-of-file on descriptor " << fd;
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = core::retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      ADD_FAILURE() << "read: " << std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::set<int> openDescriptors() {
  const auto table = quorbi::testing::descriptorTable();
  if (!table) {
    ADD_FAILURE() << "opendir: " << std::strerror(errno);
    return {};
  }
  std::set<int> numbers;
  for (const auto& entry : *table) numbers.insert(entry.first);
  return numbers;
}

std::string ownStatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  ADD_FAILURE() << "no " << name << " in /proc/self/status";
  return {};
}

// Scans /proc for processes whose parent is this one. Zombies are still listed there, so unreaped
// children count too.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) return children;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    // A process may vanish between the listing and this read; it is skipped.
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...", and comm may hold spaces and parentheses.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    // For "12 (a) b) S 7" the text after the last ')' is " S 7", giving state S and parent 7.
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) children.push_back(std::atoi(name.c_str()));
  }
  ::closedir(directory);
  return children;
}

// Changes the body makes to descriptors, limits or signal settings end with the fork.
// Close-on-exec keeps programs the body executes from holding the pipe open.
void runInSubprocess(const std::function<void()>& body) {
  int failures[2];
  ASSERT_EQ(::pipe2(failures, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    ::close(failures[0]);
    // The listener list takes ownership of the reporter.
    testing::UnitTest::GetInstance()->listeners().Append(new PipeReporter(failures[1]));
    body();
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(failures[1]);
  // Drained before waiting, because a subprocess with more output than the pipe holds would block
  // and never exit. The parent's write end must already be closed, or end-of-file would not come.
  std::optional<std::string> reported = readUntilEndOfFile(failures[0]);
  ::close(failures[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "subprocess status " << status;
  if (reported && !reported->empty()) ADD_FAILURE() << "in the subprocess:\n" << *reported;
}

}  // namespace SpawnTest
