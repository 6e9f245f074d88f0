// A child prepared on the preparing thread while the caller goes on: it is
// the caller's child in every respect the caller can see (the file it
// checked, its signal mask, its place among the live children), and one the
// caller gives up on never runs and leaves nothing behind, whether the
// preparing thread had begun it, had not, or was busy with another.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SpawnTestSupport.h"
#include "core/FileHandle.h"
#include "spawn/LiveChildren.h"
#include "spawn/PreparedBeside.h"
#include "support/Eventually.h"

namespace {

using SpawnSupport::LiveChildren;
using SpawnSupport::PreparedBeside;
using SpawnSupport::PreparedChild;
using SpawnTest::ChildDirectory;
using SpawnTest::openDescriptors;

TEST(PreparedBeside, RunsTheFileCheckedWithTheCallersMaskOrNothingAtAll) {
  ChildDirectory directory;
  SpawnTest::runInSubprocess([&] {
    const std::string path = directory / "report";
    LiveChildren children(4, 8);
    ASSERT_TRUE(children.start());
    // The preparing thread starts with the first child handed to it, and
    // with this thread's mask of then; from here on the caller's differs.
    {
      core::FileHandle opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      const std::vector<std::string> none;
      PreparedBeside started(children, 1000, PreparedChild::Stdio::none, opened.get(), path, none);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    const std::string callersMask = SpawnTest::ownStatusField("SigBlk");
    const std::set<int> before = openDescriptors();

    // Several rounds, so that both the preparing thread and the caller
    // itself (the thread not yet scheduled, or busy with the other child)
    // make some of them.
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      (void)::unlink(path.c_str());
      ASSERT_EQ(::symlink(QUORBI_SPAWN_REPORT_CHILD, path.c_str()), 0);
      core::FileHandle opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(opened.valid());
      std::optional<PreparedBeside> first, second;
      first.emplace(children, 1000, PreparedChild::Stdio::socketpair, opened.get(), path,
                    std::vector<std::string>{"one"});
      second.emplace(children, 1000, PreparedChild::Stdio::none, opened.get(), path, std::vector<std::string>{});
      opened.reset();
      // The path now names nothing runnable at all.
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::symlink("missing", path.c_str()), 0);

      SpawnSupport::PendingChild pending = first->finish();
      EXPECT_EQ(children.live(1000), 2u) << "both count from their making";
      SpawnSupport::SocketpairChild started = pending.execute();
      EXPECT_EQ(SpawnTest::readUntilEndOfFile(started.fileHandle.get()), std::to_string(started.pid) + "\n");
      started.fileHandle.reset();
      // Exited and reaped by the watcher, which gives its place back.
      EXPECT_TRUE(quorbi::testing::eventually([&] { return children.live(1000) == 1; }));
      std::optional<SpawnTest::Report> report = SpawnTest::readReport(directory, started.pid);
      ASSERT_TRUE(report);
      EXPECT_EQ(report->arguments, (std::vector<std::string>{path, "one"}));
      EXPECT_EQ(report->signalMask, callersMask);
      EXPECT_EQ(report->descriptors.size(), 3u);

      // Given up on (a check that failed): made or not, it never runs.
      second.reset();
      first.reset();
      EXPECT_TRUE(quorbi::testing::eventually([&] { return children.live(1000) == 0; }));
      EXPECT_EQ(SpawnTest::ownChildren(), std::vector<pid_t>{});
      EXPECT_EQ(openDescriptors(), before);
    }
    // Only the first of each round ran: one report per round.
    int reports = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
      if (entry.path().extension() == ".report") ++reports;
    }
    EXPECT_EQ(reports, 8);
  });
}

}  // namespace
