// A signed client run from a FUSE file system whose reads stop returning,
// against the real helper: a check that read the executable would wait for
// ever, so a FUSE executable is refused without being read. The file system
// (faults_fuse_stall_server) serves a signed copy of faults_gated_client and
// records every read; after its switch is thrown every read blocks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "FaultSupport.h"

using namespace e2e;
using namespace faults;

namespace {

constexpr uid_t kClientUid = 4345;
constexpr uid_t kVictim = 65534;
constexpr long kFuseSuperMagic = 0x65735546;

// Waits (bounded) for data or end of stream on fd, then reads what is there.
// Empty on end of stream or when nothing came in time.
std::string readSome(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return {};
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Everything until end of stream, each wait bounded.
std::string readAll(int fd) {
  std::string all;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 150'000) != 1) return all;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<size_t>(n));
  }
}

class FuseExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and the test mounts a FUSE file system; needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
    app = dir.path() / "Quorbi.app";
    makeBundle(app);
    helper = std::make_unique<HelperProcess>(app / "Contents/MacOS/quorbi-helper", socketPath(), dir.path() / "helper.log");
    signedClient = dir.path() / "gated-client";
    fs::copy_file(QUORBI_TEST_GATED_CLIENT, signedClient);
    sign(signedClient, "io.quorbi.desktop.tests");
    fs::permissions(signedClient, fs::perms(0755));
  }

  void TearDown() override {
    // A blocked read must not hang the test: the mount goes lazily, and
    // killing the server aborts the connection, failing every pending
    // request (the client's and, were it reading, the helper's).
    if (fuseClient) fuseClient->process.kill();
    if (mounted) ::umount2(mountPoint().c_str(), MNT_DETACH);
    server.kill();
    server.reap();
    fuseClient.reset();
  }

  fs::path socketPath() const { return dir.path() / "helper.sock"; }
  fs::path mountPoint() const { return dir.path() / "fuse"; }
  fs::path statusPath() const { return dir.path() / "fuse-status"; }
  std::string status() const { return readFile(statusPath()); }

  // Starts the FUSE server; false (with the reason) when it could not mount.
  bool mount(std::string& reason) {
    fs::create_directory(mountPoint());
    const fs::path errors = dir.path() / "fuse-server.err";
    server.pid = startWithErrorsTo(
        {QUORBI_TEST_FUSE_STALL_SERVER, signedClient.string(), mountPoint().string(), statusPath().string()},
        errors.string());
    if (server.pid < 0) {
      reason = "fork failed";
      return false;
    }
    const bool ready = eventually([&] { return status().find("ready\n") != std::string::npos || server.exited(); },
                                  std::chrono::seconds(30));
    if (!ready || status().find("ready\n") == std::string::npos) {
      reason = "the FUSE mount was refused: " + readFile(errors);
      // Only a refused mount skips; a server that could not start fails.
      const int exit = server.exited() ? server.reap() : -1;
      EXPECT_EQ(exit, 3) << "the FUSE server did not start: " << readFile(errors);
      return false;
    }
    mounted = true;
    struct statfs fileSystem{};
    if (::statfs(mountPoint().c_str(), &fileSystem) != 0 || fileSystem.f_type != kFuseSuperMagic) {
      reason = "the mount point does not show a FUSE file system";
      return false;
    }
    return true;
  }

  TempDir dir;
  fs::path app;
  std::unique_ptr<HelperProcess> helper;
  fs::path signedClient;
  Child server;
  bool mounted = false;
  std::unique_ptr<GatedClient> fuseClient;
};

std::string versionReply() { return std::string("{\"parameters\":{\"version\":\"1\"}}") + '\0'; }

TEST_F(FuseExecutable, AClientRunFromAStalledFuseFileSystemIsRefusedUnread) {
  // The same signed client, run from an ordinary file system, is served:
  // what is refused below is where it runs from, nothing else.
  {
    GatedClient plain(signedClient.string(), socketPath().string(), kClientUid);
    ASSERT_GT(plain.process.pid, 0);
    ASSERT_EQ(readSome(plain.output.get(), 30'000), "r") << "the client did not start: " << plain.process.reap();
    ASSERT_EQ(::write(plain.input.get(), "g", 1), 1);
    EXPECT_EQ(readAll(plain.output.get()), versionReply()) << "the signed client was not served from disk";
    EXPECT_EQ(plain.process.reap(), 0);
  }

  std::string reason;
  if (!mount(reason)) GTEST_SKIP() << reason;
  const fs::path onFuse = mountPoint() / "client";

  // Exec reads the file through the server; the client locks its pages,
  // so nothing of it is read again once it says it is ready.
  fuseClient = std::make_unique<GatedClient>(onFuse.string(), socketPath().string(), kClientUid);
  GatedClient& client = *fuseClient;
  ASSERT_GT(client.process.pid, 0);
  ASSERT_EQ(readSome(client.output.get(), 30'000), "r")
      << "the client did not start from the FUSE mount: " << client.process.reap();
  ASSERT_NE(status().find("read before\n"), std::string::npos) << "the exec did not read through the server";

  // From now on every read of the file blocks for ever.
  ASSERT_EQ(::kill(server.pid, SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return status().find("switched\n") != std::string::npos; }))
      << "the switch was not thrown";
  ASSERT_EQ(::write(client.input.get(), "g", 1), 1);

  // While its connection is pending, another user is served, and so is a
  // fresh connection: the helper did not block on the file system.
  RunOptions asVictim;
  asVictim.uid = kVictim;
  const ProcessResult victim = helperctl(app / "Contents/MacOS/quorbi-helperctl", socketPath(), {"version"}, asVictim);
  EXPECT_EQ(victim.exitCode, 0) << "another user was not served: " << victim.err;
  EXPECT_EQ(victim.out, "1\n");
  {
    core::FileHandle fresh = connectTo(socketPath().string());
    ASSERT_EQ(sendBytes(fresh.get(), versionCall()), 0);
    std::string pending;
    EXPECT_TRUE(readMessage(fresh.get(), pending)) << "a fresh connection was not served";
  }

  // The FUSE client gets no reply, the helper logs nothing for it, and
  // nobody read the file after the switch: it was refused unread.
  // (A client whose pages were dropped by someone opening the file after
  // the switch blocks in a page fault for ever: the wait for it is bounded,
  // and TearDown kills it.)
  ASSERT_TRUE(eventually([&] { return client.process.exited(); }, std::chrono::seconds(90)))
      << "the client run from FUSE never ended; reads of the file:\n" << status();
  EXPECT_EQ(readAll(client.output.get()), "") << "the client run from FUSE was answered";
  EXPECT_EQ(client.process.reap(), 1) << "the helper did not close the refused connection";
  EXPECT_EQ(helper->logLines().size(), 1u) << "something was logged for the refused client";
  const std::string reads = status();
  EXPECT_EQ(reads.find("read after\n"), std::string::npos) << "the file was read after the switch:\n" << reads;
}

}  // namespace
