// The live-sidecar bounds: places taken per charge uid and in total, the
// refusal over a bound, places given back when a child exits (with and
// without a pidfd), sidecars of an earlier helper counted until they exit,
// and children that never see the watcher's descriptors.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SpawnTestSupport.h"
#include "core/FileHandle.h"
#include "core/HelperError.h"
#include "spawn/LiveChildren.h"
#include "support/Eventually.h"

using SpawnSupport::LiveChildren;
using SpawnTest::ChildDirectory;
using SpawnTest::openDescriptors;
using quorbi::testing::eventually;

namespace {

// The refusal's text, or nothing when the launch was not refused.
std::optional<std::string> refusal(LiveChildren& children, uid_t user, const std::string& path) {
  try {
    SpawnSupport::SocketpairChild child = children.spawnWithSocketpair(user, path, {});
    ADD_FAILURE() << "launched pid " << child.pid << " over the bound";
    return std::nullopt;
  } catch (const core::HelperError& error) {
    EXPECT_EQ(error.errorCase(), core::HelperError::Case::spawn);
    return error.message();
  }
}

}  // namespace

TEST(LiveChildren, BoundsPerUserAndInTotalRefuseLikeTheSystemAndRecover) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    // "echo" lives until its socket brings a line or end-of-file.
    const std::string echo = directory / "echo";
    const std::string refused = "posix_spawn(" + echo + ") failed: Resource temporarily unavailable";
    LiveChildren children(2, 3);
    ASSERT_TRUE(children.start());
    const std::set<int> idle = openDescriptors();

    std::vector<SpawnSupport::SocketpairChild> held;
    held.push_back(children.spawnWithSocketpair(1000, echo, {}));
    held.push_back(children.spawnWithSocketpair(1000, echo, {}));
    EXPECT_EQ(children.live(1000), 2u);

    // Over the user's bound: refused before anything is started or opened.
    EXPECT_EQ(refusal(children, 1000, echo), refused);
    EXPECT_EQ(SpawnTest::ownChildren().size(), 2u);
    EXPECT_EQ(openDescriptors().size(), idle.size() + 2 * 2) << "a socket end and a pidfd per child";

    // Another user still has room, up to the total.
    held.push_back(children.spawnWithSocketpair(1001, echo, {}));
    EXPECT_EQ(children.liveTotal(), 3u);
    EXPECT_EQ(refusal(children, 1002, echo), refused);
    EXPECT_EQ(children.live(1002), 0u) << "a refused launch holds no place";

    // A failed spawn gives its place back at once.
    held.erase(held.begin() + 2);
    ASSERT_TRUE(eventually([&] { return children.live(1001) == 0; }));
    try {
      (void)children.spawn(1001, directory / "missing", {});
      ADD_FAILURE() << "spawned a missing file";
    } catch (const core::HelperError& error) {
      EXPECT_EQ(error.message(), "posix_spawn(" + directory / "missing" + ") failed: No such file or directory");
    }
    EXPECT_EQ(children.live(1001), 0u);

    // A child that exits (its socket closed) frees its place and is reaped.
    held.erase(held.begin());
    ASSERT_TRUE(eventually([&] { return children.live(1000) == 1; }));
    held.push_back(children.spawnWithSocketpair(1000, echo, {}));
    EXPECT_EQ(children.live(1000), 2u);

    held.clear();
    ASSERT_TRUE(eventually([&] { return children.liveTotal() == 0; }));
    EXPECT_TRUE(eventually([] { return SpawnTest::ownChildren().empty(); })) << "a zombie was left";
    EXPECT_EQ(openDescriptors(), idle) << "a pidfd outlived its child";
  });
}

TEST(LiveChildren, AChildWithoutAPidfdIsStillCountedAndReaped) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    LiveChildren children(4, 4);
    ASSERT_TRUE(children.start());
    // No descriptor number left: the plain spawn needs none in this
    // process, but the child's pidfd cannot be opened.
    // Holes below the highest number would still take a pidfd: fill them.
    std::vector<core::FileHandle> fillers;
    for (std::set<int> now = openDescriptors(); static_cast<int>(now.size()) <= *now.rbegin(); now = openDescriptors()) {
      fillers.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fillers.back().valid());
    }
    const std::set<int> open = openDescriptors();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(*open.rbegin() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const pid_t pid = children.spawn(1000, directory / "exit", {});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(openDescriptors(), open) << "a pidfd was opened after all";
    // Looked at by polling instead: the place comes back and no zombie stays.
    EXPECT_TRUE(eventually([&] { return children.liveTotal() == 0; }));
    EXPECT_TRUE(eventually([] { return SpawnTest::ownChildren().empty(); }));
  });
}

TEST(LiveChildren, ChildrenGetNoneOfTheWatchersDescriptors) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    LiveChildren children(4, 4);
    ASSERT_TRUE(children.start());
    // A live child holds a pidfd in this process while the next one starts.
    SpawnSupport::SocketpairChild first = children.spawnWithSocketpair(1000, directory / "echo", {});
    SpawnSupport::SocketpairChild reporter = children.spawnWithSocketpair(1000, directory / "report", {});
    EXPECT_EQ(SpawnTest::readUntilEndOfFile(reporter.fileHandle.get()), std::to_string(reporter.pid) + "\n");
    ASSERT_TRUE(eventually([&] { return children.live(1000) == 1; }));
    std::optional<SpawnTest::Report> report = SpawnTest::readReport(directory, reporter.pid);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->descriptors.size(), 3u) << testing::PrintToString(report->descriptors);
    EXPECT_EQ(report->descriptors.at(0).rfind("rw:socket:[", 0), 0u) << report->descriptors.at(0);
    EXPECT_EQ(report->descriptors.at(1), report->descriptors.at(0));
    EXPECT_EQ(report->descriptors.at(2), "w:/dev/null");
  });
}

// A sidecar an earlier helper left running is not this process's child: it
// counts against its person until it exits, over the bounds too, and its
// exit is seen through its pidfd alone; no child of this process is waited
// for in its place.
TEST(LiveChildren, ASidecarOfAnEarlierHelperCountsUntilItExits) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    // The earlier helper: a child that starts the sidecar and exits, so the
    // sidecar is an orphan this process cannot wait for.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t earlier = ::fork();
    ASSERT_GE(earlier, 0);
    if (earlier == 0) {
      const pid_t sidecar = ::fork();
      if (sidecar == 0) {
        ::pause();
        ::_exit(0);
      }
      (void)!::write(report[1], &sidecar, sizeof sidecar);
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t sidecar = -1;
    ASSERT_EQ(::read(report[0], &sidecar, sizeof sidecar), static_cast<ssize_t>(sizeof sidecar));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);

    LiveChildren children(1, 2);
    ASSERT_TRUE(children.start());
    core::FileHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, sidecar, 0)));
    ASSERT_TRUE(pidfd.valid());
    children.countRunning(1000, std::move(pidfd));
    EXPECT_EQ(children.live(1000), 1u);
    // The person is at its bound: its next launch is refused.
    const std::string echo = directory / "echo";
    EXPECT_EQ(refusal(children, 1000, echo), "posix_spawn(" + echo + ") failed: Resource temporarily unavailable");

    // A child of this process runs meanwhile; it is not taken for the
    // sidecar when that one exits.
    SpawnSupport::SocketpairChild own = children.spawnWithSocketpair(1001, echo, {});
    ASSERT_EQ(::kill(sidecar, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return children.live(1000) == 0; }));
    EXPECT_EQ(children.live(1001), 1u);
    EXPECT_EQ(SpawnTest::ownChildren().size(), 1u) << "the own child was reaped while it ran";
    own.fileHandle.reset();
    EXPECT_TRUE(eventually([&] { return children.liveTotal() == 0; }));
  });
}

// A prepared child holds its user's place from its creation; one prepared
// over the bound makes no child and raises its refusal only when asked to
// execute; one never executed gives its place back and leaves no child.
TEST(LiveChildren, APreparedChildCountsFromItsCreationAndARefusalWaitsForItsExecute) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    const std::string echo = directory / "echo";
    LiveChildren children(1, 4);
    ASSERT_TRUE(children.start());
    core::FileHandle opened(::open(echo.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    const std::set<int> before = openDescriptors();
    {
      SpawnSupport::PendingChild first =
          children.prepare(1000, SpawnSupport::PreparedChild::Stdio::socketpair, opened.get(), echo, {});
      EXPECT_EQ(children.live(1000), 1u);
      EXPECT_EQ(SpawnTest::ownChildren().size(), 1u);
      SpawnSupport::PendingChild second =
          children.prepare(1000, SpawnSupport::PreparedChild::Stdio::socketpair, opened.get(), echo, {});
      EXPECT_EQ(children.live(1000), 1u);
      EXPECT_EQ(SpawnTest::ownChildren().size(), 1u) << "a child was made over the bound";
      try {
        (void)second.execute();
        ADD_FAILURE() << "executed over the bound";
      } catch (const core::HelperError& error) {
        EXPECT_EQ(error.message(), "posix_spawn(" + echo + ") failed: Resource temporarily unavailable");
      }
    }
    EXPECT_EQ(children.live(1000), 0u);
    EXPECT_EQ(SpawnTest::ownChildren(), std::vector<pid_t>{});
    EXPECT_EQ(openDescriptors(), before);
  });
}

namespace SpawnSupport {
namespace {

// The total of live sidecars is what the task budget leaves beside the
// helper at its caps, never less than four persons' bounds, and the fixed
// total where no budget can be read.
TEST(LiveChildrenTotal, ComesFromTheTaskBudgetLeftBesideTheHelper) {
  struct Case {
    std::optional<std::uint64_t> budget;
    std::size_t total;
  };
  constexpr std::uint64_t kFloorBudget = limits::kHelperTasks + limits::kTasksPerSidecar * limits::kLiveChildrenFloor;
  const Case cases[] = {
      {std::nullopt, limits::kLiveChildrenTotal},
      {12288, (12288 - limits::kHelperTasks) / limits::kTasksPerSidecar},  // the unit's TasksMax=
      {limits::kHelperTasks + 7 * 1000 + 6, 1000},
      {kFloorBudget + limits::kTasksPerSidecar, limits::kLiveChildrenFloor + 1},  // just above the floor
      {kFloorBudget, limits::kLiveChildrenFloor},
      {kFloorBudget - 1, limits::kLiveChildrenFloor},            // the floor, not one fewer
      {limits::kHelperTasks, limits::kLiveChildrenFloor},        // nothing left
      {2300, limits::kLiveChildrenFloor},                        // a small machine's DefaultTasksMax=
      {100, limits::kLiveChildrenFloor},
      {0, limits::kLiveChildrenFloor},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limits::liveChildrenTotalFor(c.budget), c.total) << (c.budget ? std::to_string(*c.budget) : "none");
  }
  EXPECT_EQ(limits::liveChildrenTotalFor(12288), 548u) << "SECURITY.md and the unit file give this figure";
  EXPECT_EQ(limits::kLiveChildrenFloor, 128u) << "SECURITY.md and the manual page give this figure";
}

}  // namespace
}  // namespace SpawnSupport
