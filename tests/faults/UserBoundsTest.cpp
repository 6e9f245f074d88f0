// One user at the helper's per-person bounds: its connection cap (counted
// for an account's subordinate uids together) and its live sidecars. It is
// refused the way the system would refuse it, and another user is served
// meanwhile.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HelperFaults.h"
#include "ipc/Limits.h"
#include "spawn/LiveChildren.h"
#include "support/SubordinateUids.h"
#include "trust/Limits.h"

using namespace e2e;
using namespace faults;
using nlohmann::json;

TEST_F(HelperFaults, AUserAtItsConnectionCapIsRefusedWhileOthersAreServed) {
  const pid_t helper = bundle->pid();
  constexpr size_t cap = ipc::limits::kConnectionsPerPerson;
  const uid_t holder = 4242;
  setDescriptorLimit(helper, 4 * cap + 256);

  // The holder is a child running under its own uid (the signed test binary
  // is its executable): it opens the cap's worth of connections, has each
  // answered, then tries one more, then waits to be told to go.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  const std::string path = bundle->socketPath().string();
  const std::string request = versionCall();
  std::vector<int> sockets(cap + 1, -1);
  const sockaddr_un address = addressOf(path);
  // As many as the helper checks at once for one person (the places it has
  // for one person's checks depend on the CPUs it may run on).
  const size_t batch = trust::limits::peerChecksPerPerson();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent may have had other threads.
    const rlimit enough{4 * cap, 4 * cap};
    if (::setrlimit(RLIMIT_NOFILE, &enough) != 0 || !becomeClientUser(holder)) ::_exit(2);
    // 'c' when the connection cannot be made, 'n' when the helper closed it
    // before the request was written (a refusal), 'o' when the request is out.
    auto open = [&](size_t i) {
      sockets[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval timeout{20, 0};
      ::setsockopt(sockets[i], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (sockets[i] < 0 || ::connect(sockets[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return 'c';
      }
      return ::send(sockets[i], request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())
                 ? 'o'
                 : 'n';
    };
    // 'y' answered, 'n' closed without an answer.
    auto answer = [&](size_t i) {
      char buffer[256];
      size_t got = 0;
      while (got < sizeof buffer) {
        const ssize_t n = ::read(sockets[i], buffer + got, sizeof buffer - got);
        if (n <= 0) return 'n';
        got += static_cast<size_t>(n);
        if (buffer[got - 1] == '\0') return 'y';
      }
      return 'n';
    };
    // The cap's worth is opened a batch at a time, each batch answered before
    // the next is opened: every connection then gets its check and its answer
    // within moments of its accept, however slow the machine, instead of
    // queueing behind the rest toward the helper's deadlines for a check and
    // a first request. All of them stay open.
    char report[3] = {'y', 'y', 'y'};
    for (size_t first = 0; first < cap; first += batch) {
      const size_t end = first + batch < cap ? first + batch : cap;
      for (size_t i = first; i < end; ++i) {
        if (open(i) != 'o') report[0] = 'e';
      }
      for (size_t i = first; i < end; ++i) {
        if (answer(i) != 'y') report[0] = 'n';
      }
    }
    report[1] = open(cap);
    if (report[1] == 'o') report[1] = answer(cap);
    (void)!::write(toParent[1], report, 2);
    // Told to close one: then one more is served again.
    char go;
    if (::read(toChild[0], &go, 1) != 1) ::_exit(3);
    ::close(sockets[0]);
    report[2] = 'n';
    // Until the helper has seen the close: a deadline of the test's own.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t deadline = now.tv_sec + 60;
    while (report[2] != 'y' && ::clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec < deadline) {
      ::close(sockets[cap]);
      const timespec pause{0, 20 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      report[2] = open(cap);
      if (report[2] == 'o') report[2] = answer(cap);
    }
    (void)!::write(toParent[1], report + 2, 1);
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  core::FileHandle fromHolder(toParent[0]), toHolder(toChild[1]);

  char report[2] = {0, 0};
  ASSERT_EQ(::read(fromHolder.get(), report, 2), 2);
  EXPECT_EQ(report[0], 'y') << "the holder's " << cap << " connections were not all served";
  EXPECT_EQ(report[1], 'n') << "connection " << cap + 1 << " of one uid was served";
  // Another uid, while the holder is at its cap.
  EXPECT_EQ(bundle->connect().getVersion(), "1");
  EXPECT_EQ(bundle->log().size(), 1u) << "a refused connection is not logged";

  ASSERT_EQ(::write(toHolder.get(), "g", 1), 1);
  char again = 0;
  ASSERT_EQ(::read(fromHolder.get(), &again, 1), 1);
  EXPECT_EQ(again, 'y') << "a freed slot was not given to the same uid again";
  ASSERT_EQ(::write(toHolder.get(), "q", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(settled(), idle);
}

namespace {

// A cgroup of this test's own, beside the others directly under the root of
// the hierarchy the helper takes its task budget from (cgroup v1's pids
// hierarchy, or v2's), with pids.max set to budget, and this process moved
// into it: a helper started from here then has exactly that budget, the
// lowest pids.max on its way up, whatever task budget the service or the
// container running the tests has. Made where cgroups can be written (as
// root); made() says whether it was. On its end, this process goes back to
// its cgroup and the one made is removed once its last process has gone.
class OwnTaskBudget {
 public:
  explicit OwnTaskBudget(std::uint64_t budget) {
    std::ifstream membership("/proc/self/cgroup");
    std::string root;
    for (std::string line; std::getline(membership, line);) {
      const auto first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (controllers.empty() || controllers == "pids") {
        root = controllers.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/pids";
        original_ = root + line.substr(second + 1);
        if (!controllers.empty()) break;  // v1's own pids hierarchy wins, as for the helper
      }
    }
    if (root.empty()) return;
    made_ = root + "/quorbi-test-" + std::to_string(::getpid());
    std::error_code error;
    if (!std::filesystem::create_directory(made_, error) || error) {
      made_.clear();
      return;
    }
    if (!writeTo(made_ / "pids.max", std::to_string(budget)) ||
        !writeTo(made_ / "cgroup.procs", std::to_string(::getpid()))) {
      std::filesystem::remove(made_, error);
      made_.clear();
    }
  }
  OwnTaskBudget(const OwnTaskBudget&) = delete;
  OwnTaskBudget& operator=(const OwnTaskBudget&) = delete;
  ~OwnTaskBudget() {
    if (made_.empty()) return;
    (void)writeTo(original_ / "cgroup.procs", std::to_string(::getpid()));
    // A sidecar the helper left may still be ending.
    (void)eventually([&] { return ::rmdir(made_.c_str()) == 0 || errno == ENOENT; }, std::chrono::seconds(10));
  }
  [[nodiscard]] bool made() const { return !made_.empty(); }

 private:
  static bool writeTo(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }
  std::filesystem::path original_, made_;
};

}  // namespace

TEST_F(HelperFaults, AUserAtItsLiveSidecarBoundIsRefusedLikeTheSystemWhileOthersAreServed) {
  constexpr size_t bound = SpawnSupport::limits::kLiveChildrenPerUser;
  // The helper's total of live sidecars follows its task budget, and a
  // small one (a test service's TasksMax=) leaves it at one user's bound,
  // where the other user below could not be served: the helper runs here
  // with a budget that leaves room for several users at their bound.
  constexpr std::uint64_t budget = SpawnSupport::limits::kHelperTasks +
                                   SpawnSupport::limits::kTasksPerSidecar * SpawnSupport::limits::kLiveChildrenTotal;
  ASSERT_GT(SpawnSupport::limits::liveChildrenTotalFor(budget), bound + 1);
  OwnTaskBudget ownBudget(budget);
  struct StopsHelperFirst {
    Bundle& bundle;
    ~StopsHelperFirst() { bundle.helper.reset(); }  // before its cgroup goes
  } stopsFirst{*bundle};
  if (ownBudget.made()) {
    ASSERT_NO_FATAL_FAILURE(restartHelper());
  }
  RecordProperty("taskBudget", ownBudget.made() ? std::to_string(budget) : "the machine's");
  const pid_t helper = bundle->pid();
  const uid_t holder = 4243;
  const std::string refusedText =
      "Failed to launch sidecar: posix_spawn(" + bundle->sidecar().string() + ") failed: Resource temporarily unavailable";

  // The holder is a child under its own uid (the signed test binary is its
  // executable): over one connection it launches one pcap more than the
  // bound, keeping every socket it gets, and hands each reply to the parent.
  // Told to, it closes them all; then it launches once more.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  const std::string path = bundle->socketPath().string();
  const std::string request = launchCall("pcap", {pidText()});
  std::vector<int> kept(bound + 2, -1);
  std::vector<char> buffer(64 * 1024);
  const sockaddr_un address = addressOf(path);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent may have had other threads.
    if (!becomeClientUser(holder)) ::_exit(2);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{20, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // Sends the request and forwards its reply, NUL included; keeps the
    // descriptor that comes with it.
    auto launch = [&](size_t i) {
      if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::_exit(4);
      }
      for (;;) {
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
        if (n <= 0) ::_exit(5);
        for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message)) {
          if (message->cmsg_type == SCM_RIGHTS) std::memcpy(&kept[i], CMSG_DATA(message), sizeof(int));
        }
        if (::write(toParent[1], buffer.data(), static_cast<size_t>(n)) != n) ::_exit(6);
        if (buffer[static_cast<size_t>(n) - 1] == '\0') return;
      }
    };
    for (size_t i = 0; i <= bound; ++i) launch(i);
    char go;
    if (::read(toChild[0], &go, 1) != 1) ::_exit(7);
    for (size_t i = 0; i <= bound; ++i) {
      if (kept[i] >= 0) ::close(kept[i]);
    }
    if (::read(toChild[0], &go, 1) != 1) ::_exit(8);
    launch(bound + 1);
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  core::FileHandle fromHolder(toParent[0]), toHolder(toChild[1]);
  struct Ender {
    pid_t child;
    ~Ender() {
      if (child <= 0) return;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  } ender{child};
  std::string pending;
  auto nextReply = [&]() -> json {
    std::string bytes;
    for (;;) {
      if (const auto nul = pending.find('\0'); nul != std::string::npos) {
        bytes = pending.substr(0, nul);
        pending.erase(0, nul + 1);
        return json::parse(bytes);
      }
      char chunk[4096];
      const ssize_t n = ::read(fromHolder.get(), chunk, sizeof chunk);
      if (n <= 0) return json();
      pending.append(chunk, static_cast<size_t>(n));
    }
  };

  const size_t logBefore = bundle->log().size();
  for (size_t i = 0; i < bound; ++i) {
    const json reply = nextReply();
    ASSERT_TRUE(reply.contains("parameters")) << "launch " << i << ": " << reply.dump();
    EXPECT_FALSE(reply["parameters"].contains("errorText")) << "launch " << i << ": " << reply.dump();
    EXPECT_GT(reply["parameters"].value("pid", -1), 0) << "launch " << i;
  }
  // One over the bound: refused exactly as a spawn the system refused.
  const json refused = nextReply();
  EXPECT_EQ(refused, json::parse(json{{"parameters", {{"errorText", refusedText}, {"pid", -1}}}}.dump()));
  ASSERT_TRUE(bundle->helper->waitForLogLines(logBefore + bound + 1));
  std::vector<std::string> log = bundle->log();
  EXPECT_EQ(log.size(), logBefore + bound + 1) << "one log line per request";
  EXPECT_EQ(log.back(), "quorbi-helper: launchSidecar(pcap) failed: " + refusedText);
  EXPECT_EQ(children(helper), static_cast<int>(bound));

  // Another user is served meanwhile, its child on top of the holder's.
  {
    quorbi::HelperClient other = bundle->connect();
    quorbi::LaunchResult launched = other.launchSidecar("pcap", {pidText()});
    ASSERT_EQ(launched.errorText, std::nullopt);
    ASSERT_TRUE(launched.fileHandle);
    EXPECT_EQ(children(helper), static_cast<int>(bound) + 1);
    EXPECT_EQ(roundTrip(*launched.fileHandle, "served\n"), "served\n");
  }

  // The holder lets its sidecars go: they exit, are reaped, and their
  // places come back without anyone waiting on them.
  ASSERT_EQ(::write(toHolder.get(), "c", 1), 1);
  EXPECT_TRUE(eventually([&] { return children(helper) == 0; })) << children(helper) << " children left";
  EXPECT_EQ(zombieChildren(helper), 0);
  ASSERT_EQ(::write(toHolder.get(), "l", 1), 1);
  const json again = nextReply();
  EXPECT_FALSE(again["parameters"].contains("errorText")) << again.dump();
  EXPECT_GT(again["parameters"].value("pid", -1), 0) << again.dump();
  ASSERT_EQ(::write(toHolder.get(), "q", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ender.child = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(eventually([&] { return children(helper) == 0; }));
  EXPECT_EQ(settled(), idle);
}

// Connections from user namespaces, which the secure start refuses at
// once (their effective group is never the client group): what the caps
// do with them is seen with a helper built without it.
class HelperFaultsWithoutSecureStart : public HelperFaults {
 protected:
  bool secureStart() const override { return false; }
};

// One account's subordinate uids, in a user namespace it owns, open more
// idle connections together than one person may hold: the helper holds
// exactly one person's share, and another user is served meanwhile.
TEST_F(HelperFaultsWithoutSecureStart, SubordinateUidsHoldingIdleConnectionsShareOnePersonsCap) {
  constexpr std::size_t cap = ipc::limits::kConnectionsPerPerson;
  constexpr int kUids = 4;
  constexpr std::size_t perUid = cap / kUids + 32;
  constexpr uid_t owner = 4345;
  constexpr uid_t subordinates = 400000;
  setDescriptorLimit(bundle->pid(), 4 * cap + 256);
  const std::string path = bundle->socketPath().string();
  quorbi::testing::SubordinateUids holders(path, owner, subordinates, kUids, static_cast<int>(perUid),
                                           quorbi::testing::SubordinateUids::Mode::hold);

  // The refused ones close at once; the share stays open, idle.
  const auto sockets = [&] {
    const auto table = descriptors(bundle->pid());
    return static_cast<std::size_t>(std::count_if(
        table.begin(), table.end(), [](const auto& fd) { return fd.second.starts_with("socket:"); }));
  };
  EXPECT_TRUE(eventually([&] { return sockets() == 1 + cap; }, std::chrono::seconds(30)))
      << "the helper holds " << sockets() - 1 << " of the subordinates' connections";
  recordVictim(path, "victim_microseconds");

  EXPECT_EQ(holders.stop(), 0);
  EXPECT_EQ(settled(), idle);
}
