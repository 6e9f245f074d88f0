// The helper started with what a careless parent leaves it: its standard
// descriptors closed, signals ignored or blocked. Each helper here is
// started by hand, exactly as socket activation would, after the test has
// changed what it inherits; its sidecars must get a clean start anyway.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HelperFaults.h"

using namespace e2e;
using namespace faults;
using nlohmann::json;

// Not a fixture test: this helper is started by hand, exactly as socket
// activation would, but with descriptors 0, 1 and 2 closed.
TEST(HelperWithoutStandardDescriptors, ServesLogsNothingIntoSocketsAndGivesChildrenTheExactTable) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root; needs root";
  Bundle bundle;
  // The reporter stands in for quorbinetcap, so the launch shows what a child gets.
  standInForNetcap(bundle, QUORBI_TEST_FD_REPORT);

  const pid_t helper = startByHand(bundle, [] { ::close_range(0, 2, 0); });
  ASSERT_GT(helper, 0);
  const std::string path = bundle.socketPath().string();
  const StopsHelper reaper{helper};

  ASSERT_TRUE(comesToServe(bundle)) << "the helper does not serve";
  const auto table = descriptors(helper);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    ASSERT_TRUE(table.contains(fd));
    EXPECT_EQ(table.at(fd), "/dev/null");
  }

  // A failing launch writes a log line; the client's stream must hold the
  // replies and nothing else, up to the end of the connection.
  {
    core::FileHandle socket = connectTo(path);
    ASSERT_EQ(sendBytes(socket.get(), launchCall("nosuch", {}) + versionCall()), 0);
    ::shutdown(socket.get(), SHUT_WR);
    const std::string expected =
        json{{"parameters", {{"errorText", "Unknown sidecar id: nosuch"}, {"pid", -1}}}}.dump() + std::string(1, '\0') +
        json{{"parameters", {{"version", "1"}}}}.dump() + std::string(1, '\0');
    EXPECT_EQ(readToEnd(socket.get()), expected);
  }

  // The child gets exactly its socket on 0 and 1 and /dev/null on 2 (write
  // only), and the log line of its launch never reaches its socket.
  quorbi::HelperClient client = bundle.connect();
  quorbi::LaunchResult launched = client.launchSidecar("pcap", {pidText()});
  ASSERT_EQ(launched.errorText, std::nullopt);
  ASSERT_TRUE(launched.fileHandle);
  const std::string report = readToEnd(launched.fileHandle->get());
  std::istringstream lines(report);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << report;
  EXPECT_TRUE(rows[0].starts_with("0 socket:[") && rows[0].ends_with("] rw")) << rows[0];
  EXPECT_EQ(rows[1], "1" + rows[0].substr(1));
  EXPECT_EQ(rows[2], "2 /dev/null w");
}

// A start from a shell's background job or a terminal can leave signals
// ignored or blocked, and both survive exec. The helper starts every signal
// from its default with nothing blocked, so a root sidecar inherits neither.
TEST(HelperStartedWithSignalsIgnoredAndBlocked, GivesItsSidecarsDefaultSignalsAndAnEmptyMask) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root; needs root";
  Bundle bundle;
  // The reporter stands in for quorbinetcap and writes its signal state.
  standInForNetcap(bundle, QUORBI_TEST_SIGNAL_REPORT);

  const pid_t helper = startByHand(bundle, [] {
    for (const int ignored : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGUSR2}) ::signal(ignored, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGRTMIN + 1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  });
  ASSERT_GT(helper, 0);
  const StopsHelper reaper{helper};
  ASSERT_TRUE(comesToServe(bundle)) << "the helper does not serve";

  quorbi::HelperClient client = bundle.connect();
  quorbi::LaunchResult launched = client.launchSidecar("pcap", {pidText()});
  ASSERT_EQ(launched.errorText, std::nullopt);
  ASSERT_TRUE(launched.fileHandle);
  const std::string report = readToEnd(launched.fileHandle->get());
  // Signals 32 and 33 are glibc's own (its SIGRTMIN is 34); its posix_spawn
  // leaves them ignored in every child, whatever the parent's state, so they
  // tell nothing about how the helper was started. Everything else counts.
  const std::uint64_t glibcInternal = (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
  std::istringstream lines(report);
  std::string blockedLine;
  std::string ignoredLine;
  ASSERT_TRUE(std::getline(lines, blockedLine) && std::getline(lines, ignoredLine)) << report;
  ASSERT_TRUE(blockedLine.starts_with("SigBlk:\t") && ignoredLine.starts_with("SigIgn:\t")) << report;
  EXPECT_EQ(std::stoull(blockedLine.substr(8), nullptr, 16), 0u) << blockedLine;
  EXPECT_EQ(std::stoull(ignoredLine.substr(8), nullptr, 16) & ~glibcInternal, 0u) << ignoredLine;

  // The helper itself holds nothing ignored or blocked either (its own status, main
  // thread). glibc's two signals are left out here too: glibc refuses to change
  // them, and a test started through posix_spawn (by make, say) inherits them ignored.
  std::ifstream status("/proc/" + std::to_string(helper) + "/status");
  std::string line;
  std::optional<std::uint64_t> ownBlocked;
  std::optional<std::uint64_t> ownIgnored;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:\t")) ownBlocked = std::stoull(line.substr(8), nullptr, 16);
    if (line.starts_with("SigIgn:\t")) ownIgnored = std::stoull(line.substr(8), nullptr, 16);
  }
  ASSERT_TRUE(ownBlocked && ownIgnored);
  EXPECT_EQ(*ownBlocked, 0u);
  EXPECT_EQ(*ownIgnored & ~glibcInternal, 0u);
}
