#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SpawnTestSupport.h"
#include "core/FileHandle.h"
#include "support/Eventually.h"
#include "support/OpenDescriptors.h"
#include "core/HelperError.h"
#include "spawn/LiveChildren.h"
#include "spawn/SpawnSupport.h"
#include "spawn/internal/SpawnCore.h"

using quorbi::testing::eventually;
using SpawnTest::ChildDirectory;
using SpawnTest::expectCleanExit;
using SpawnTest::openDescriptors;
using SpawnTest::readReport;
using SpawnTest::readUntilEndOfFile;

namespace {

const std::string kDefaultPathEntry = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

enum class Path { socketpair, plain };

const char* pathName(Path path) { return path == Path::socketpair ? "socketpair" : "plain"; }

// Starts executablePath on the given path; on the socket-pair path, expects
// the report child's "<pid>\n" on the handle and then end-of-file.
pid_t startReportChild(Path path, const std::string& executablePath, const std::vector<std::string>& arguments) {
  if (path == Path::plain) return SpawnSupport::spawn(executablePath, arguments);
  SpawnSupport::SocketpairChild child = SpawnSupport::spawnWithSocketpair(executablePath, arguments);
  EXPECT_EQ(readUntilEndOfFile(child.fileHandle.get()), std::to_string(child.pid) + "\n");
  return child.pid;
}

// Replaces environ for the lifetime of the object. A null entries list stands
// for environ itself being null, as clearenv() leaves it.
class EnvironmentOverride {
 public:
  explicit EnvironmentOverride(const std::optional<std::vector<std::string>>& entries) : saved_(environ) {
    if (!entries) {
      environ = nullptr;
      return;
    }
    storage_ = *entries;
    for (std::string& entry : storage_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  ~EnvironmentOverride() { environ = saved_; }
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

 private:
  char** saved_;
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// What every child must show on each path, whatever the spawning process held.
void expectDescriptorTable(Path path, const SpawnTest::Report& report) {
  if (path == Path::plain) {
    EXPECT_EQ(report.descriptors, (std::map<int, std::string>{{2, "w:/dev/null"}}));
    EXPECT_EQ(report.readZero, "Bad file descriptor");
    EXPECT_EQ(report.writeOne, "Bad file descriptor");
    return;
  }
  ASSERT_EQ(report.descriptors.size(), 3u) << testing::PrintToString(report.descriptors);
  ASSERT_EQ(report.descriptors.count(0), 1u);
  ASSERT_EQ(report.descriptors.count(1), 1u);
  EXPECT_EQ(report.descriptors.at(0).rfind("rw:socket:[", 0), 0u) << report.descriptors.at(0);
  EXPECT_EQ(report.descriptors.at(1), report.descriptors.at(0));
  EXPECT_EQ(report.descriptors.count(2) == 1 ? report.descriptors.at(2) : "", "w:/dev/null");
  EXPECT_EQ(report.readZero, "ok");
  EXPECT_EQ(report.writeOne, "ok");
}

std::uint64_t signalBit(int signalNumber) { return std::uint64_t{1} << (signalNumber - 1); }

// A descriptor the spawning process holds without close-on-exec, as a
// careless library might: only the spawn's own plan keeps it from a child.
core::FileHandle inheritableDescriptor() {
  core::FileHandle handle(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  EXPECT_TRUE(handle.valid()) << std::strerror(errno);
  return handle;
}

}  // namespace

TEST(SpawnSupport, ArgumentZeroIsTheFullPathAndArgumentsFollowUnchanged) {
  ChildDirectory directory;
  const std::string executable = directory / "report";
  const std::vector<std::vector<std::string>> rows = {
      {},
      {""},
      {"", ""},
      {"42"},
      {"a b", "--flag=1", "caf\xc3\xa9", "*", "$HOME", "line\nfeed", "report"},
  };
  for (const std::vector<std::string>& arguments : rows) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    pid_t pid = SpawnSupport::spawn(executable, arguments);
    expectCleanExit(pid);
    std::optional<SpawnTest::Report> report = readReport(directory, pid);
    ASSERT_TRUE(report);
    std::vector<std::string> expected = {executable};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(report->arguments, expected);
  }
}

TEST(SpawnSupport, EnvironmentIsPassedWholeWithPathAddedOnlyWhenMissing) {
  ChildDirectory directory;
  struct Row {
    const char* name;
    std::optional<std::vector<std::string>> environment;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"path absent", {{"A=1", "B=two words"}}, {"A=1", "B=two words", kDefaultPathEntry}},
      {"path present", {{"PATH=/opt/bin", "B=2"}}, {"PATH=/opt/bin", "B=2"}},
      {"path present and empty", {{"X=1", "PATH="}}, {"X=1", "PATH="}},
      {"empty environment", {{}}, {kDefaultPathEntry}},
      {"null environ", std::nullopt, {kDefaultPathEntry}},
      {"near misses are not PATH", {{"path=/lower", "PATHS=x", " PATH=y", "PATH =z"}},
       {"path=/lower", "PATHS=x", " PATH=y", "PATH =z", kDefaultPathEntry}},
      {"entries without = are left out", {{"NOEQUALS", "C=3", "PATH"}}, {"C=3", kDefaultPathEntry}},
      {"values keep every =", {{"D=a=b", "=empty-key", "E="}}, {"D=a=b", "=empty-key", "E=", kDefaultPathEntry}},
      {"repeated keys stay as given", {{"PATH=/a", "K=1", "PATH=/b", "K=2"}}, {"PATH=/a", "K=1", "PATH=/b", "K=2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pid_t pid = -1;
    {
      EnvironmentOverride environment(row.environment);
      EXPECT_EQ(SpawnSupport::internal::makeEnvp().strings(), row.expected);
      pid = SpawnSupport::spawn(directory / "report", {});
    }
    expectCleanExit(pid);
    std::optional<SpawnTest::Report> report = readReport(directory, pid);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->environment, row.expected);
  }
}

TEST(SpawnSupport, ChildGetsExactlyItsDescriptorTable) {
  ChildDirectory directory;
  for (Path path : {Path::socketpair, Path::plain}) {
    SCOPED_TRACE(pathName(path));
    core::FileHandle inheritable = inheritableDescriptor();
    const std::set<int> before = openDescriptors();
    pid_t pid = -1;
    if (path == Path::socketpair) {
      SpawnSupport::SocketpairChild child = SpawnSupport::spawnWithSocketpair(directory / "report", {});
      pid = child.pid;
      // The handle is the only descriptor the spawn leaves in this process,
      // and it is close-on-exec like every descriptor the helper opens.
      std::set<int> expected = before;
      expected.insert(child.fileHandle.get());
      EXPECT_EQ(openDescriptors(), expected);
      EXPECT_NE(::fcntl(child.fileHandle.get(), F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ(readUntilEndOfFile(child.fileHandle.get()), std::to_string(pid) + "\n");
    } else {
      pid = SpawnSupport::spawn(directory / "report", {});
      EXPECT_EQ(openDescriptors(), before);
    }
    expectCleanExit(pid);
    std::optional<SpawnTest::Report> report = readReport(directory, pid);
    ASSERT_TRUE(report);
    expectDescriptorTable(path, *report);
  }
}

TEST(SpawnSupport, SocketpairCarriesBytesBothWaysAndEndsWithTheChild) {
  ChildDirectory directory;
  SpawnSupport::SocketpairChild child = SpawnSupport::spawnWithSocketpair(directory / "echo", {});
  const std::string request = "ping \x01\xff\n";
  ASSERT_EQ(::write(child.fileHandle.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The child writes "noise" to its descriptor 2 as well: none of it may
  // arrive here, and end-of-file proves no copy of the child's end stayed in
  // this process.
  EXPECT_EQ(readUntilEndOfFile(child.fileHandle.get()), "echo:" + request);
  expectCleanExit(child.pid);
}

TEST(SpawnSupport, ConcurrentSpawnsNeverShareDescriptors) {
  ChildDirectory directory;
  constexpr int kThreads = 4;
  constexpr int kSpawnsPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&directory] {
      for (int i = 0; i < kSpawnsPerThread; ++i) {
        // Opened while other threads spawn, and inheritable.
        core::FileHandle inheritable = inheritableDescriptor();
        SpawnSupport::SocketpairChild child = SpawnSupport::spawnWithSocketpair(directory / "report", {});
        // Only this call's child can write its own pid into this call's pair.
        EXPECT_EQ(readUntilEndOfFile(child.fileHandle.get()), std::to_string(child.pid) + "\n");
        expectCleanExit(child.pid);
        std::optional<SpawnTest::Report> report = readReport(directory, child.pid);
        if (report) expectDescriptorTable(Path::socketpair, *report);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(SpawnSupport, FailedSpawnCarriesTheExactMessageAndLeavesNothing) {
  ChildDirectory directory;
  struct Row {
    const char* name;
    std::string path;
    std::vector<std::string> arguments;
    const char* errorText;
  };
  const std::vector<Row> rows = {
      {"missing", directory / "missing", {}, "No such file or directory"},
      {"missing directory", directory / "missing/report", {"1"}, "No such file or directory"},
      {"not executable", directory / "not-executable", {}, "Permission denied"},
      {"directory", directory / "directory", {}, "Permission denied"},
      // A C string would stop at the NUL and run a different vector.
      {"NUL in argument", directory / "report", {std::string("ok\0rest", 7)}, "Invalid argument"},
      {"NUL in path", directory / "report" + std::string("\0x", 2), {}, "Invalid argument"},
  };
  for (const Row& row : rows) {
    for (Path path : {Path::socketpair, Path::plain}) {
      SCOPED_TRACE(std::string(row.name) + ", " + pathName(path));
      const std::set<int> before = openDescriptors();
      const std::string message = "posix_spawn(" + row.path + ") failed: " + row.errorText;
      try {
        if (path == Path::socketpair) {
          (void)SpawnSupport::spawnWithSocketpair(row.path, row.arguments);
        } else {
          (void)SpawnSupport::spawn(row.path, row.arguments);
        }
        ADD_FAILURE() << "spawn succeeded";
      } catch (const core::HelperError& error) {
        EXPECT_EQ(error.errorCase(), core::HelperError::Case::spawn);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.description(), "Failed to launch sidecar: " + message);
      }
      EXPECT_EQ(openDescriptors(), before);
      siginfo_t info{};
      EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << "a child exists";
      EXPECT_EQ(errno, ECHILD);
    }
  }
}

// Each set-up call of the core can fail, in this process (the child's
// stack, the clone) or in the child before it executes (its descriptor 2);
// a failure must not start the executable with an incomplete plan, and
// leaves no child and no descriptor.
TEST(SpawnSupport, FailedSetUpCallStartsNoChild) {
  ChildDirectory directory;
  using SpawnSupport::internal::SpawnCalls;
  struct Row {
    const char* name;
    SpawnCalls calls;
    Path path;
    const char* errorText;
  };
  SpawnCalls stackFails = SpawnSupport::internal::realSpawnCalls();
  stackFails.mapStack = [](std::size_t) -> void* {
    errno = ENOMEM;
    return nullptr;
  };
  SpawnCalls cloneFails = SpawnSupport::internal::realSpawnCalls();
  cloneFails.clone = [](int (*)(void*), void*, int, void*, pid_t*, void*, pid_t*) {
    errno = ENOMEM;
    return -1;
  };
  SpawnCalls childOpenFails = SpawnSupport::internal::realSpawnCalls();
  childOpenFails.standardError = "/nonexistent/quorbi-null";
  const std::vector<Row> rows = {
      {"stack", stackFails, Path::socketpair, "Cannot allocate memory"},
      {"stack", stackFails, Path::plain, "Cannot allocate memory"},
      {"clone", cloneFails, Path::socketpair, "Cannot allocate memory"},
      {"clone", cloneFails, Path::plain, "Cannot allocate memory"},
      {"the child's open", childOpenFails, Path::socketpair, "No such file or directory"},
      {"the child's open", childOpenFails, Path::plain, "No such file or directory"},
  };
  const std::string executable = directory / "report";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", " + pathName(row.path));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    core::FileHandle parentEnd(pair[0]);
    core::FileHandle childEnd(pair[1]);
    const std::set<int> before = openDescriptors();
    std::optional<int> stdioFd;
    if (row.path == Path::socketpair) stdioFd = childEnd.get();
    try {
      SpawnSupport::internal::ChildLaunch launch({executable, -1}, {}, stdioFd,
                                                 SpawnSupport::internal::Timing::besideOtherWork, row.calls);
      (void)launch.execute();
      ADD_FAILURE() << "spawn succeeded";
    } catch (const core::HelperError& error) {
      EXPECT_EQ(error.message(), "posix_spawn(" + executable + ") failed: " + row.errorText);
    }
    EXPECT_EQ(openDescriptors(), before);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << "a child exists";
  }
}

// The socket pair takes the lowest free numbers, so in a process started
// with some of 0, 1 and 2 closed its ends land among the child's own targets.
TEST(SpawnSupport, TableHoldsWhenTheSpawningProcessLacksStandardDescriptors) {
  ChildDirectory directory;
  for (int closedSet = 1; closedSet < 8; ++closedSet) {
    for (Path path : {Path::socketpair, Path::plain}) {
      SCOPED_TRACE("closed mask " + std::to_string(closedSet) + ", " + pathName(path));
      SpawnTest::runInSubprocess([&] {
        for (int fd = 0; fd < 3; ++fd) {
          if ((closedSet & (1 << fd)) != 0) ::close(fd);
        }
        const std::set<int> before = openDescriptors();
        pid_t pid = startReportChild(path, directory / "report", {});
        EXPECT_EQ(openDescriptors(), before);
        expectCleanExit(pid);
        std::optional<SpawnTest::Report> report = readReport(directory, pid);
        ASSERT_TRUE(report);
        expectDescriptorTable(path, *report);
      });
    }
  }
}

TEST(SpawnSupport, ReapingLeavesNoZombieAndChangesNothingChildrenInherit) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    // Dispositions and a mask the spawn must pass on untouched; SA_NOCLDWAIT
    // as a careless starter might leave it, which reaping must undo.
    ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
    struct sigaction discard {};
    discard.sa_handler = SIG_DFL;
    discard.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(::sigaction(SIGCHLD, &discard, nullptr), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
    SpawnSupport::reapExitedChildren();
    SpawnSupport::LiveChildren& children = SpawnSupport::LiveChildren::forHelper();

    // Two users' worth of children that exit at once: each is reaped by the
    // watcher and gives its place back, with no zombie left.
    constexpr uid_t kUsers[] = {1000, 1001};
    for (uid_t user : kUsers) {
      for (size_t i = 0; i < SpawnSupport::limits::kLiveChildrenPerUser; ++i) {
        (void)children.spawn(user, directory / "exit", {});
      }
    }
    (void)eventually([&] { return children.liveTotal() == 0 && SpawnTest::ownChildren().empty(); },
                     std::chrono::seconds(5));
    EXPECT_EQ(children.liveTotal(), 0u);
    EXPECT_EQ(SpawnTest::ownChildren(), std::vector<pid_t>{});

    pid_t pid = children.spawn(kUsers[0], directory / "report", {});
    (void)eventually([&] { return children.live(kUsers[0]) == 0; }, std::chrono::seconds(5));
    ASSERT_EQ(children.live(kUsers[0]), 0u);
    // Reaped already: there is no status left to collect.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::optional<SpawnTest::Report> report = readReport(directory, pid);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalMask, SpawnTest::ownStatusField("SigBlk"));
    // glibc's posix_spawn sets its two internal signals (32 and 33), which
    // hold handlers in the parent, to ignored in the child before exec; every
    // other disposition must arrive as this process holds it.
    const std::uint64_t glibcInternal = signalBit(32) | signalBit(33);
    const std::uint64_t ignored = std::stoull(report->ignoredSignals, nullptr, 16);
    EXPECT_EQ(ignored & ~glibcInternal, std::stoull(SpawnTest::ownStatusField("SigIgn"), nullptr, 16) & ~glibcInternal);
    EXPECT_NE(ignored & signalBit(SIGPIPE), 0u);
    EXPECT_EQ(ignored & signalBit(SIGCHLD), 0u);
    EXPECT_EQ(report->childSignal, "default");

    // glibc waits for a child whose exec failed; the error number must
    // survive that wait failing.
    const std::string missing = directory / "missing";
    try {
      (void)SpawnSupport::spawn(missing, {});
      ADD_FAILURE() << "spawn succeeded";
    } catch (const core::HelperError& error) {
      EXPECT_EQ(error.message(), "posix_spawn(" + missing + ") failed: No such file or directory");
    }
  });
}

TEST(SpawnSupport, SocketpairFailureCarriesErrnoAndLeavesNothing) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    const std::set<int> before = openDescriptors();
    // UBSan checks an object's dynamic type once per type, through a pipe of
    // its own; make that first check while descriptors are still available.
    (void)core::HelperError::spawn("warm-up").description();
    // Exactly one free number below the limit: too few for a pair.
    int secondFree = 0;
    for (int freeSeen = 0; freeSeen < 2; ++secondFree) {
      if (before.count(secondFree) == 0) ++freeSeen;
    }
    --secondFree;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(secondFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<std::string> message;
    try {
      (void)SpawnSupport::spawnWithSocketpair(directory / "report", {});
    } catch (const core::HelperError& error) {
      message = error.message();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(message, "socketpair failed: Too many open files");
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(SpawnTest::ownChildren(), std::vector<pid_t>{});
  });
}

// A prepared child runs the file it was given open, not what its path names
// when it is let go; one never let go runs nothing and leaves nothing; a file
// open without the right to execute it fails as posix_spawn would.
TEST(SpawnSupport, PreparedChildExecutesItsOpenFileOrNothing) {
  ChildDirectory directory;
  using SpawnSupport::PreparedChild;
  const std::string path = directory / "report";
  for (PreparedChild::Stdio stdio : {PreparedChild::Stdio::socketpair, PreparedChild::Stdio::none}) {
    const Path kind = stdio == PreparedChild::Stdio::socketpair ? Path::socketpair : Path::plain;
    SCOPED_TRACE(pathName(kind));
    (void)::unlink(path.c_str());
    ASSERT_EQ(::symlink(QUORBI_SPAWN_REPORT_CHILD, path.c_str()), 0);
    const std::set<int> before = openDescriptors();
    core::FileHandle opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    std::optional<PreparedChild> child = PreparedChild::prepare(stdio, opened.get(), path, {"one"});
    opened.reset();
    // Set up while it waits: its own table and the file it will execute
    // (close-on-exec), nothing of this process.
    std::set<int> waiting;
    (void)eventually(
        [&] {
          waiting = quorbi::testing::descriptorNumbers(child->pid());
          return waiting.size() == (kind == Path::socketpair ? 4u : 2u);
        },
        std::chrono::seconds(2));
    EXPECT_EQ(waiting.size(), kind == Path::socketpair ? 4u : 2u) << testing::PrintToString(waiting);
    EXPECT_EQ(waiting.count(2), 1u);
    EXPECT_EQ(waiting.count(0) + waiting.count(1), kind == Path::socketpair ? 2u : 0u);
    // The path now names nothing runnable at all.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink("missing", path.c_str()), 0);
    SpawnSupport::SocketpairChild started = child->execute();
    child.reset();
    if (kind == Path::socketpair) {
      EXPECT_EQ(readUntilEndOfFile(started.fileHandle.get()), std::to_string(started.pid) + "\n");
    } else {
      EXPECT_FALSE(started.fileHandle);
    }
    started.fileHandle.reset();
    expectCleanExit(started.pid);
    std::optional<SpawnTest::Report> report = readReport(directory, started.pid);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments, (std::vector<std::string>{path, "one"}));
    expectDescriptorTable(kind, *report);
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // Never let go: the child ends unexecuted and is reaped with the object.
    ASSERT_EQ(::symlink(QUORBI_SPAWN_REPORT_CHILD, path.c_str()), 0);
    opened.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    pid_t abandoned = -1;
    {
      PreparedChild unused = PreparedChild::prepare(stdio, opened.get(), path, {});
      abandoned = unused.pid();
      EXPECT_GT(abandoned, 0);
    }
    opened.reset();
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << "a child exists";
    const std::string reportFile = directory / (std::to_string(abandoned) + ".report");
    EXPECT_NE(::access(reportFile.c_str(), F_OK), 0) << "the abandoned child ran";
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // Open, but not executable.
    const std::string notExecutable = directory / "not-executable";
    opened.reset(::open(notExecutable.c_str(), O_RDONLY | O_CLOEXEC));
    try {
      (void)PreparedChild::prepare(stdio, opened.get(), notExecutable, {}).execute();
      ADD_FAILURE() << "spawn succeeded";
    } catch (const core::HelperError& error) {
      EXPECT_EQ(error.message(), "posix_spawn(" + notExecutable + ") failed: Permission denied");
    }
    opened.reset();
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << "a child exists";
    EXPECT_EQ(openDescriptors(), before);
  }
}
