// Fair shares against the real helper, each attack timed by another user's
// GetVersion on a fresh connection while it runs: one account's
// subordinate uids churning connections while the account is at its cap;
// accounts holding every connection the helper may have, idle between
// requests; peers that never read their replies; and a person whose checks
// are stuck on a file system that does not answer, with more of its checks
// waiting behind them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "FaultSupport.h"
#include "ipc/Limits.h"
#include "support/SubordinateUids.h"
#include "trust/Limits.h"

using namespace e2e;
using namespace faults;

namespace {

constexpr uid_t kVictim = 65534;
constexpr std::size_t kCap = ipc::limits::kConnectionsPerPerson;
constexpr std::size_t kTotal = ipc::limits::kConnectionsTotal;

class FairShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and the attackers take other uids; needs root";
    app = dir.path() / "Quorbi.app";
    makeBundle(app);
    helper = std::make_unique<HelperProcess>(app / "Contents/MacOS/quorbi-helper", socketPath(), dir.path() / "helper.log");
    // As high as the unit's own limit allows here: every connection the
    // caps allow, and more.
    rlimit limit{};
    ASSERT_EQ(::prlimit(helper->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    setDescriptorLimit(helper->pid(), std::min<rlim_t>(limit.rlim_max, 32768));
  }

  std::string socketPath() const { return (dir.path() / "helper.sock").string(); }

  // Sockets the helper holds, its listening socket included.
  std::size_t helperSockets() const {
    const auto table = descriptors(helper->pid());
    return static_cast<std::size_t>(
        std::count_if(table.begin(), table.end(), [](const auto& fd) { return fd.second.starts_with("socket:"); }));
  }

  // rounds of the other user's GetVersion, each of which must be answered;
  // the median time and the rounds that found the listen queue full are
  // recorded under name.
  void timeVictim(const std::string& name, int rounds = 9) {
    std::vector<long> took;
    int queueFull = 0;
    for (int i = 0; i < rounds; ++i) {
      const VictimRound round = versionAs(kVictim, socketPath());
      EXPECT_EQ(round.status, 0) << "the other user was not served (round " << i << ")";
      took.push_back(static_cast<long>(round.took.count()));
      queueFull += round.listenQueueFull ? 1 : 0;
    }
    std::sort(took.begin(), took.end());
    ::testing::Test::RecordProperty(name + "_median_microseconds", std::to_string(took[took.size() / 2]));
    ::testing::Test::RecordProperty(name + "_listen_queue_full_rounds", std::to_string(queueFull));
    std::printf("%s: the other user's GetVersion %ld us (median of %d), %d rounds found the listen queue full\n",
                name.c_str(), took[took.size() / 2], rounds, queueFull);
    lastQueueFull = queueFull;
  }

  TempDir dir;
  fs::path app;
  std::unique_ptr<HelperProcess> helper;
  int lastQueueFull = 0;
};

// One account at its cap while 32 of its subordinate uids, in a namespace
// it made, connect and close as fast as they can: each of their connections
// is the account's, over its cap, and refused as soon as it is accepted.
// The accepting thread keeps up, and waiting connections take turns by
// person, so another user waits for at most one admission of the account.
TEST_F(FairShare, SubordinateUidsChurningBehindTheirOwnerAtItsCapLeaveAnotherUserServed) {
  constexpr uid_t kOwner = 4350;
  IdleHolders owner(socketPath(), {kOwner}, kCap);
  ASSERT_EQ(owner.answered().front(), static_cast<long>(kCap)) << "the owner did not reach its cap";
  timeVictim("unloaded");

  {
    quorbi::testing::SubordinateUids churn(socketPath(), kOwner, 420000, 32, 0,
                                           quorbi::testing::SubordinateUids::Mode::churn);
    ASSERT_TRUE(eventually([&] { return churn.connections() > 20000; }, std::chrono::seconds(30)))
        << "the churn did not get going: " << churn.connections() << " connections";
    timeVictim("under_churn");
    EXPECT_GT(churn.connections(), 20000);
    // None of the churn was served in the owner's place: its own
    // connections are all still open.
    EXPECT_EQ(owner.closedNow().front(), 0);
  }
  EXPECT_TRUE(eventually([&] { return helperSockets() == 1 + kCap; }, std::chrono::seconds(30)))
      << "the churn left " << helperSockets() - 1 - kCap << " sockets behind";
}

// Four accounts holding every connection the helper may have, each
// answered once and idle since: none of them gets one more, but another
// person is served, in the place of one of their idle connections, closed
// without a word.
TEST_F(FairShare, AccountsHoldingEveryConnectionIdleLeaveRoomForAnotherPerson) {
  const std::vector<uid_t> accounts = {4360, 4361, 4362, 4363};
  IdleHolders holders(socketPath(), accounts, kTotal / accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    ASSERT_EQ(holders.answered()[i], static_cast<long>(kTotal / accounts.size())) << "account " << accounts[i];
  }
  ASSERT_TRUE(eventually([&] { return helperSockets() == 1 + kTotal; }, std::chrono::seconds(30)))
      << "the helper holds " << helperSockets() - 1 << " connections";
  {
    IdleHolders more(socketPath(), {accounts.front()}, 1);
    EXPECT_EQ(more.answered().front(), 0) << "an account at its part got one more connection";
  }

  constexpr int kRounds = 9;
  timeVictim("total_full", kRounds);
  // Each round that found the total full took the place of one idle
  // connection. Once one was gone the place is free again as soon as the
  // last round's connection has ended, so most rounds need none (a round
  // that comes before the last one's end takes another).
  long closed = 0;
  for (const long count : holders.closedNow()) {
    EXPECT_GE(count, 0);
    closed += count;
  }
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, kRounds);
  EXPECT_EQ(helper->logLines().size(), 1u) << "a closed connection was logged";
}

// Peers that send requests and never read the replies: each connection's
// replies fill a small buffer, then the connection is closed once a reply
// has found no room for the reply timeout, without more being queued.
TEST_F(FairShare, PeersThatNeverReadTheirRepliesAreClosedAfterTheReplyTimeout) {
  const std::string request = std::string(
      "{\"method\":\"org.varlink.service.GetInterfaceDescription\",\"parameters\":{\"interface\":"
      "\"io.quorbi.desktop.helper\"}}") + '\0';
  std::string requests;
  for (int i = 0; i < 100; ++i) requests += request;
  std::vector<core::FileHandle> unread;
  for (int i = 0; i < 64; ++i) {
    unread.push_back(connectTo(socketPath()));
    ASSERT_EQ(sendBytes(unread.back().get(), requests), 0);
  }
  ASSERT_TRUE(eventually([&] { return helperSockets() == 1 + unread.size(); })) << "not all were taken in";
  timeVictim("unread_replies");
  ASSERT_TRUE(eventually([&] { return helperSockets() == 1; }, ipc::limits::kReplyTimeout + std::chrono::seconds(30)))
      << helperSockets() - 1 << " of the unread connections are still open";
  for (const auto& socket : unread) {
    int queued = 0;
    ASSERT_EQ(::ioctl(socket.get(), FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    EXPECT_LE(queued, 4 * ipc::limits::kReplySendBuffer) << "more was queued than the send buffer holds";
  }
}

// Threads of pid inside the system call number (as /proc/PID/task/TID/syscall
// shows it while a thread is blocked).
long threadsInSystemCall(pid_t pid, long number) {
  long count = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::istringstream call(readFile(task.path() / "syscall"));
    long current = -1;
    if (call >> current && current == number) ++count;
  }
  return count;
}

long threadsOf(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// One person's clients, run from a FUSE file system whose statfs never
// returns once its switch is thrown, all connecting at once: their checks
// fill the person's places and stick on the file system's type, and more of
// them wait behind. When the stuck ones are given up, a few waiting ones
// take the freed places until the person reaches its bound of stuck checks;
// from then on every check of it still waiting is refused too. So the
// person never holds more than the bound's stuck threads, and another
// person is served all the while.
TEST_F(FairShare, StuckChecksBarTheirPersonsWaitingChecksToo) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
  constexpr uid_t kClientUid = 4370;
  // The helper runs on the CPUs this test may use, so its places are these.
  const std::size_t kRunning = trust::limits::peerChecksPerPerson();
  const std::size_t kStuckBound = trust::limits::kAbandonedChecksPerPerson - 1 + kRunning;
  const std::size_t kClients = kRunning + 8;
  const fs::path signedClient = dir.path() / "gated-client";
  fs::copy_file(QUORBI_TEST_GATED_CLIENT, signedClient);
  sign(signedClient, "io.quorbi.desktop.tests");
  fs::permissions(signedClient, fs::perms(0755));

  const fs::path mountPoint = dir.path() / "fuse", statusPath = dir.path() / "fuse-status";
  fs::create_directory(mountPoint);
  const fs::path errors = dir.path() / "fuse-server.err";
  Child server;
  server.pid = startWithErrorsTo({QUORBI_TEST_FUSE_STALL_SERVER, signedClient.string(), mountPoint.string(),
                                  statusPath.string(), "hold-statfs"},
                                 errors.string());
  ASSERT_GT(server.pid, 0);
  // Whatever happens below, the mount goes and the server with it, which
  // fails every statfs still waiting.
  struct Unmount {
    Child& server;
    fs::path mountPoint;
    std::vector<std::unique_ptr<GatedClient>>& clients;
    ~Unmount() {
      for (auto& client : clients) client->process.kill();
      ::umount2(mountPoint.c_str(), MNT_DETACH);
      server.kill();
      server.reap();
    }
  };
  std::vector<std::unique_ptr<GatedClient>> clients;
  const Unmount unmount{server, mountPoint, clients};
  const auto status = [&] { return readFile(statusPath); };
  if (!eventually([&] { return status().find("ready\n") != std::string::npos || server.exited(); },
                  std::chrono::seconds(30)) ||
      status().find("ready\n") == std::string::npos) {
    const int exit = server.exited() ? server.reap() : -1;
    if (exit == 3) GTEST_SKIP() << "the FUSE mount was refused: " << readFile(errors);
    FAIL() << "the FUSE server did not start: " << readFile(errors);
  }

  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<GatedClient>((mountPoint / "client").string(), socketPath(), kClientUid));
    ASSERT_TRUE(clients.back()->ready()) << "client " << i << " did not start from the FUSE mount";
  }
  const long threadsBefore = threadsOf(helper->pid());
  const std::size_t descriptorsBefore = descriptors(helper->pid()).size();
  ASSERT_EQ(::kill(server.pid, SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return status().find("switched\n") != std::string::npos; }));
  for (auto& client : clients) ASSERT_EQ(::write(client->input.get(), "g", 1), 1);
  ASSERT_TRUE(eventually([&] { return threadsOf(helper->pid()) >= threadsBefore + static_cast<long>(kRunning); }))
      << "the person's checks did not all start";

  timeVictim("stuck_checks");

  // The first checks are given up after their time, the few that took
  // their places after theirs; every client is then refused unanswered.
  ASSERT_TRUE(eventually(
      [&] { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->process.exited(); }); },
      // Each round of given-up checks hands places to as many waiting ones
      // until the bound is reached; the last of them are given up in turn.
      static_cast<long>((trust::limits::kAbandonedChecksPerPerson - 2) / kRunning + 2) *
              trust::limits::kPeerCheckTimeout +
          std::chrono::seconds(30)))
      << "some client was never answered nor closed";
  for (auto& client : clients) EXPECT_EQ(client->process.reap(), 1) << "a client was answered";
  // Each stuck check holds its thread (blocked in fstatfs) and a few
  // descriptors until the file system answers; no more of them than the
  // bound.
  const long stuck = threadsInSystemCall(helper->pid(), SYS_fstatfs);
  // Besides them only the admission workers the burst started.
  EXPECT_LE(threadsOf(helper->pid()) - threadsBefore, stuck + static_cast<long>(trust::limits::kAdmissionThreads));
  EXPECT_GE(stuck, static_cast<long>(kRunning)) << "the checks did not stick: the test shows nothing";
  EXPECT_LE(stuck, static_cast<long>(kStuckBound));
  const std::size_t held = descriptors(helper->pid()).size() - descriptorsBefore;
  ::testing::Test::RecordProperty("stuck_threads", std::to_string(stuck));
  ::testing::Test::RecordProperty("stuck_descriptors", std::to_string(held));
  std::printf("stuck checks: %ld threads and %zu descriptors held\n", stuck, held);
  EXPECT_LE(held, 2 * kStuckBound);
  timeVictim("after_stuck_checks");
  EXPECT_EQ(helper->logLines().size(), 1u) << "something was logged for the refused clients";
}

}  // namespace
