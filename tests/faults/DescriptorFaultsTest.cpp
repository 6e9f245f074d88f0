// The real helper's descriptors under faults: running out of them, clients
// that hang up early or stop half-way through a message, and descriptors a
// client sends with its request. Each test starts its own helper from a
// signed bundle and watches its table from outside through /proc.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HelperFaults.h"
#include "ipc/Limits.h"

using namespace e2e;
using namespace faults;
using nlohmann::json;

TEST_F(HelperFaults, RunningOutOfDescriptorsFailsTheLaunchPausesAcceptingAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe; in a helper with no
  // descriptor free the probe fails, and the check reports an invalid
  // object and ends the process. Nothing here can be judged in that build.
  GTEST_SKIP() << "a sanitizer build cannot run out of descriptors (UBSan needs a pipe to check a vptr)";
#endif
  const pid_t helper = bundle->pid();
  quorbi::HelperClient first = bundle->connect();
  ASSERT_EQ(first.getVersion(), "1");
  // Idle plus this connection and the pidfd that pins this process, once the
  // peer check's thread has let go of what it opened: a table read before
  // then would leave more numbers free below than counted.
  std::map<int, std::string> serving;
  ASSERT_TRUE(eventually([&] {
    serving = descriptors(helper);
    return serving.size() == idle.size() + 2 &&
           std::none_of(serving.begin(), serving.end(), [](const auto& fd) { return fd.second == "?"; });
  })) << serving.size() << " descriptors, idle " << idle.size();
  const size_t logBefore = bundle->log().size();

  // One number left: enough to open the sidecar for its signature check,
  // not enough for the socket pair.
  const auto oneFree = limitLeavingFree(helper, 1);
  ASSERT_TRUE(oneFree);
  const rlim_t original = setDescriptorLimit(helper, *oneFree);
  quorbi::LaunchResult refused;
  try {
    refused = first.launchSidecar("pcap", {pidText()});
  } catch (const quorbi::HelperClientError& error) {
    setDescriptorLimit(helper, original);
    std::string log;
    for (const std::string& line : bundle->log()) log += line + "\n";
    FAIL() << error.what() << "; the helper's log:\n" << log << readText(bundle->dir.path() / "helper.log");
  }
  EXPECT_FALSE(refused.fileHandle);
  EXPECT_EQ(refused.pid, -1);
  EXPECT_EQ(refused.errorText, "Failed to launch sidecar: socketpair failed: Too many open files");
  ASSERT_TRUE(bundle->helper->waitForLogLines(logBefore + 1));
  EXPECT_EQ(bundle->log().back(),
            "quorbi-helper: launchSidecar(pcap) failed: Failed to launch sidecar: socketpair failed: Too many open files");
  EXPECT_EQ(descriptors(helper), serving) << "the failed launch left a descriptor behind";

  // No number left: a new client waits in the backlog, and the accept loop
  // rests between attempts instead of spinning on EMFILE.
  const auto noneFree = limitLeavingFree(helper, 0);
  ASSERT_TRUE(noneFree);
  setDescriptorLimit(helper, *noneFree);
  std::atomic<bool> answered{false};
  std::string version;
  std::thread waiting([&] {
    try {
      quorbi::HelperClient second = bundle->connect();
      const timeval timeout{20, 0};
      ::setsockopt(second.socket(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      version = second.getVersion();
    } catch (const std::exception& error) {
      version = error.what();
    }
    answered = true;
  });
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{waiting};
  // Let the loop meet the error several times (its pause is 100 ms).
  const long ticksBefore = cpuTicks(helper);
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * ipc::limits::kAcceptPauseMilliseconds));
  const long ticksSpent = cpuTicks(helper) - ticksBefore;
  EXPECT_FALSE(answered) << "a client was served although no descriptor was free";
  // A loop spinning on accept would burn close to a second of CPU here.
  EXPECT_LT(ticksSpent, sysconf(_SC_CLK_TCK) / 5) << "CPU ticks while waiting: " << ticksSpent;

  // Descriptors free again: the waiting client is served, launches work.
  setDescriptorLimit(helper, original);
  waiting.join();
  EXPECT_EQ(version, "1");
  quorbi::LaunchResult launched = first.launchSidecar("pcap", {pidText()});
  EXPECT_EQ(launched.errorText, std::nullopt);
  ASSERT_TRUE(launched.fileHandle);
  EXPECT_GT(launched.pid, 0);
  EXPECT_EQ(roundTrip(*launched.fileHandle, "still here\n"), "still here\n");
}

TEST_F(HelperFaults, ClientsThatLeaveEarlyLeaveNothingBehind) {
  const pid_t helper = bundle->pid();
  const std::string launch = launchCall("pcap", {pidText()});
  struct Row {
    const char* name;
    std::string bytes;
    bool shutdownOnly;  // half-close instead of close
    size_t logLines;    // launch lines the request writes
  };
  const std::vector<Row> rows = {
      {"hang up before the reply", launch, false, 1},
      {"half a message, then hang up", launch.substr(0, launch.size() / 2), false, 0},
      {"half a message, then end of stream", launch.substr(0, launch.size() / 2), true, 0},
      {"a message without its NUL, then hang up", launch.substr(0, launch.size() - 1), false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t logBefore = bundle->log().size();
    {
      core::FileHandle socket = connectTo(bundle->socketPath().string());
      ASSERT_EQ(sendBytes(socket.get(), row.bytes), 0);
      if (row.shutdownOnly) {
        ::shutdown(socket.get(), SHUT_WR);
        EXPECT_EQ(readToEnd(socket.get()), "") << "a partial message got an answer";
      }
    }
    if (row.logLines > 0) {
      ASSERT_TRUE(bundle->helper->waitForLogLines(logBefore + row.logLines));
    }
    EXPECT_EQ(bundle->log().size(), logBefore + row.logLines);
    EXPECT_EQ(settled(), idle);
    // The child of an abandoned launch sees end-of-file, exits and is reaped.
    EXPECT_TRUE(eventually([&] { return children(helper) == 0; })) << "a child was left behind";
    EXPECT_EQ(zombieChildren(helper), 0);
    EXPECT_EQ(bundle->connect().getVersion(), "1");
  }
}

TEST_F(HelperFaults, DescriptorsSentWithARequestAreNotKept) {
  const pid_t helper = bundle->pid();
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  core::FileHandle readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  struct stat pipeStat {};
  ASSERT_EQ(::fstat(readEnd.get(), &pipeStat), 0);
  const std::string ourPipe = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";

  core::FileHandle socket = connectTo(bundle->socketPath().string());
  // Where the kernel lets the helper refuse descriptors outright, the send
  // itself fails; either way none may end up in the helper.
  const int sent = sendBytes(socket.get(), versionCall(), {readEnd.get(), writeEnd.get(), readEnd.get()});
  RecordProperty("refusedByTheKernel", sent != 0 ? "yes" : "no");
  // Without SO_PASSRIGHTS the descriptors arrive, and the helper must close them.
  if (olderKernelMode()) {
    EXPECT_EQ(sent, 0) << "the older kernel's mode let the helper refuse descriptors";
  }
  if (sent != 0) {
    EXPECT_EQ(sent, EPERM) << std::strerror(sent);
    ASSERT_EQ(sendBytes(socket.get(), versionCall()), 0);
  }
  std::string pending;
  const auto reply = readMessage(socket.get(), pending);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply), json::parse(R"({"parameters":{"version":"1"}})"));

  // While the connection is still open: the helper holds none of our pipe
  // (it closed both ends before it answered), and once the peer check's
  // thread has let go of what it opened, its idle table plus this one socket
  // and the pidfd that pins our process.
  auto now = descriptors(helper);
  for (const auto& [fd, target] : now) EXPECT_NE(target, ourPipe) << "descriptor " << fd << " is our pipe";
  EXPECT_TRUE(eventually([&] { return (now = descriptors(helper)).size() == idle.size() + 2; },
                         std::chrono::seconds(5)))
      << now.size() << " descriptors, idle " << idle.size();
  int pidfds = 0;
  for (const auto& [fd, target] : now) {
    EXPECT_NE(target, ourPipe) << "descriptor " << fd << " is our pipe";
    if (!idle.contains(fd) && target == "anon_inode:[pidfd]") ++pidfds;
  }
  EXPECT_EQ(pidfds, 1);
  // Nobody else holds the write end: closing ours gives the reader end-of-file.
  writeEnd.reset();
  char byte;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
}
