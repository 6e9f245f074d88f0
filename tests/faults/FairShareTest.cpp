// Fair shares against the real helper, each attack timed by another user's
// GetVersion on a fresh connection while it runs: one account's
// subordinate uids churning connections while the account is at its cap;
// accounts holding every connection the helper may have, idle between
// requests; peers that never read their replies; and a person whose checks
// are stuck on a file system that does not answer, with more of its checks
// waiting behind them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "FaultSupport.h"
#include "ipc/Limits.h"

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
    SubordinateChurn churn(socketPath(), kOwner, 420000, 32);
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

}  // namespace
