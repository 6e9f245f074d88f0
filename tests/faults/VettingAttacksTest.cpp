// Ways a local user would try to have the root helper serve code other than
// the signed client's own, against the real helper: another process writing
// on a vetted connection (inherited, passed, or kept by a child across the
// parent's exec of the signed client), and the signed client run with a
// preloaded library, under a tracer, or with a code page changed by a tracer
// that detached. Each is refused without a reply and without a log line,
// while the legitimate client, with any number of threads, as root or as
// another uid, is served.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "FaultSupport.h"
#include "quorbi/HelperClient.h"

using namespace e2e;
using namespace faults;

namespace {

constexpr uid_t kOtherUid = 4242;

struct VettingBundle {
  VettingBundle() : app(dir.path() / "Quorbi.app") {
    makeBundle(app);
    helper = std::make_unique<HelperProcess>(app / "Contents/MacOS/quorbi-helper", socketPath(), dir.path() / "helper.log");
  }
  fs::path socketPath() const { return dir.path() / "helper.sock"; }
  fs::path client() const { return app / "Contents/MacOS/quorbi-helperctl"; }
  std::vector<std::string> clientVersion() const {
    return {client().string(), "--socket", socketPath().string(), "version"};
  }

  TempDir dir;
  fs::path app;
  std::unique_ptr<HelperProcess> helper;
};

class VettingAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root, and the attackers change uid; needs root";
    bundle = std::make_unique<VettingBundle>();
  }
  // Only the start line: nothing is logged for a refused peer.
  void expectNothingLogged() const { EXPECT_EQ(bundle->helper->logLines().size(), 1u); }
  // The helper still serves a fresh connection.
  void expectStillServing() const {
    FileHandle socket = connectTo(bundle->socketPath().string());
    ASSERT_EQ(sendBytes(socket.get(), versionCall()), 0);
    std::string pending;
    EXPECT_TRUE(readMessage(socket.get(), pending)) << "a fresh connection was not served";
  }
  // A connection that has been served once, so its peer has been vetted.
  FileHandle vettedConnection() const {
    FileHandle socket = connectTo(bundle->socketPath().string());
    EXPECT_EQ(sendBytes(socket.get(), versionCall()), 0);
    std::string pending;
    EXPECT_TRUE(readMessage(socket.get(), pending));
    return socket;
  }

  std::unique_ptr<VettingBundle> bundle;
};

struct Pipe {
  FileHandle read, write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

// The unsigned attacker, copied where the other user can run it: the build
// tree may lie in a directory other users cannot enter (a clone into
// `mktemp -d`).
const std::string& unsignedSender() {
  static const TempDir dir;
  static const std::string path = [] {
    const fs::path copy = dir.path() / "unsigned-sender";
    fs::copy_file(QUORBI_TEST_UNSIGNED_SENDER, copy);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
  }();
  return path;
}

// argv and an environment of PATH alone, as execve takes them; made before
// a fork, so that the child only makes system calls.
struct ExecArguments {
  explicit ExecArguments(const std::vector<std::string>& arguments) : strings(arguments) {
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  ExecArguments(const ExecArguments&) = delete;  // environment points into the object
  ExecArguments& operator=(const ExecArguments&) = delete;

  std::vector<std::string> strings;
  std::vector<char*> argv;
  char path[19] = "PATH=/usr/bin:/bin";
  char* environment[2] = {path, nullptr};
};

// Forks and runs argv as uid (and gid) kOtherUid, with descriptor 0 from
// input (or /dev/null) and reportFd kept open as itself; returns the pid.
pid_t startAsOtherUser(const std::vector<std::string>& argv, int input, int reportFd) {
  ExecArguments exec(argv);
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Only system calls from here.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(input >= 0 ? input : null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
  if (reportFd >= 0 && ::fcntl(reportFd, F_SETFD, 0) != 0) ::_exit(126);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(126);
  ::execve(exec.argv[0], exec.argv.data(), exec.environment);
  ::_exit(127);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(VettingAttacks, AnInheritedConnectionClosesAtTheChildsFirstMessage) {
  FileHandle socket = vettedConnection();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(sendBytes(socket.get(), versionCall()) == 0 ? 0 : 1);
  ASSERT_EQ(waitFor(child), 0);
  EXPECT_EQ(readToEnd(socket.get()), "") << "the child's request was answered";
  expectNothingLogged();
  expectStillServing();
}

TEST_F(VettingAttacks, AConnectionPassedToAnUnsignedProcessClosesAtItsFirstMessage) {
  FileHandle socket = vettedConnection();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FileHandle ours(pair[0]), theirs(pair[1]);
  Pipe report;
  const pid_t sender = startAsOtherUser({unsignedSender(), "receive", std::to_string(report.write.get())},
                                        theirs.get(), report.write.get());
  ASSERT_GT(sender, 0);
  theirs.reset();
  report.write.reset();
  ASSERT_EQ(sendBytes(ours.get(), "x", {socket.get()}), 0);
  char verdict = 0;
  ASSERT_EQ(::read(report.read.get(), &verdict, 1), 1);
  EXPECT_EQ(verdict, 'n') << "the unsigned process's request was answered";
  EXPECT_EQ(waitFor(sender), 0);
  EXPECT_EQ(readToEnd(socket.get()), "");
  expectNothingLogged();
  expectStillServing();
}

TEST_F(VettingAttacks, AChildKeptAcrossTheParentsExecOfTheSignedClientIsNeverServed) {
  // The parent becomes the signed client, which the helper vets and serves
  // on its own connection; the child writes on the parent's first
  // connection, before, during or after that vetting. Some tries run
  // behind a queue of connections, so that the vetting comes late.
  constexpr int kTries = 30;
  int served = 0, clientFailed = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::vector<FileHandle> queued;
    if (attempt % 10 == 0) {
      for (int i = 0; i < 300; ++i) queued.push_back(connectTo(bundle->socketPath().string()));
    }
    Pipe report;
    std::vector<std::string> argv = {unsignedSender(), "fork-exec", std::to_string(report.write.get()),
                                     bundle->socketPath().string()};
    for (const std::string& a : bundle->clientVersion()) argv.push_back(a);
    const pid_t attacker = startAsOtherUser(argv, -1, report.write.get());
    ASSERT_GT(attacker, 0);
    report.write.reset();
    if (waitFor(attacker) != 0) ++clientFailed;
    char verdict = 0;
    ASSERT_EQ(::read(report.read.get(), &verdict, 1), 1);
    ASSERT_NE(verdict, 'e') << "the attacker could not set up";
    if (verdict == 'y') ++served;
  }
  EXPECT_EQ(served, 0) << "of " << kTries << " tries";
  EXPECT_EQ(clientFailed, 0) << "the signed client itself was not served";
  expectNothingLogged();
}

namespace {

enum class Tracing { detachAtOnce, stayAttached, patchThenDetach };

// Runs the client as root under ptrace from its exec on, and returns its
// exit status.
int runTraced(const std::vector<std::string>& argv, Tracing tracing) {
  ExecArguments exec(argv);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execve(exec.argv[0], exec.argv.data(), exec.environment);
    ::_exit(127);
  }
  int status = 0;
  // Stopped at the exec, before the client's first instruction.
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -2;
  if (tracing == Tracing::patchThenDetach) {
    // One word of the executable's code written back as it was: the page
    // becomes the tracer's private copy, though every byte is the same.
    std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
    std::uintptr_t start = 0;
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      if (perms == "r-xp" && line.ends_with(argv[0])) {
        start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        break;
      }
    }
    if (start == 0) return -3;
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKTEXT, child, start, nullptr);
    if (errno != 0 || ::ptrace(PTRACE_POKETEXT, child, start, word) != 0) return -4;
  }
  if (tracing == Tracing::stayAttached) {
    // Let it run to its end, passing on any signal it gets.
    int signal = 0;
    for (;;) {
      if (::ptrace(PTRACE_CONT, child, nullptr, signal) != 0) return -5;
      if (::waitpid(child, &status, 0) != child) return -6;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return -1;
      signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    }
  }
  if (::ptrace(PTRACE_DETACH, child, nullptr, 0) != 0) return -7;
  return waitFor(child);
}

}  // namespace

TEST_F(VettingAttacks, ASignedClientTracedPatchedOrPreloadedIsRefused) {
  // A library the client's user owns, preloaded.
  TempDir libraries;
  ASSERT_EQ(::chown(libraries.path().c_str(), kOtherUid, kOtherUid), 0);
  const fs::path preload = libraries.path() / "libpreload.so";
  fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", preload);
  ASSERT_EQ(::chown(preload.c_str(), kOtherUid, kOtherUid), 0);
  RunOptions asOther;
  asOther.uid = kOtherUid;
  RunOptions preloaded = asOther;
  preloaded.environment = {"PATH=/usr/bin:/bin", "LD_PRELOAD=" + preload.string()};

  ProcessResult plain = run(bundle->clientVersion(), asOther);
  EXPECT_EQ(plain.exitCode, 0) << "the same client as the same user, unchanged, must be served: " << plain.err;
  EXPECT_EQ(plain.out, "1\n");
  ProcessResult withPreload = run(bundle->clientVersion(), preloaded);
  EXPECT_EQ(withPreload.exitCode, 1) << withPreload.err;
  EXPECT_EQ(withPreload.out, "");

  EXPECT_EQ(runTraced(bundle->clientVersion(), Tracing::detachAtOnce), 0)
      << "a tracer that left without changing anything leaves nothing to refuse";
  EXPECT_EQ(runTraced(bundle->clientVersion(), Tracing::stayAttached), 1) << "a traced client was served";
  EXPECT_EQ(runTraced(bundle->clientVersion(), Tracing::patchThenDetach), 1)
      << "a client with a code page changed by its tracer was served";
  expectNothingLogged();
  expectStillServing();
}

TEST_F(VettingAttacks, AClientWithManyThreadsIsServedOnOneConnection) {
  quorbi::HelperClient connection(bundle->socketPath().string());
  std::mutex turn;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const std::lock_guard lock(turn);
        if (connection.getVersion() == "1") ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 200);
}

namespace {

constexpr gid_t kClientGroup = 4243;  // what quorbi-helper-client-group demands

// A bundle whose helper demands the client group, with the signed client
// installed as the mode asks: root's, setgid to the group, execute-only.
struct GroupBundle {
  GroupBundle() : app(dir.path() / "Quorbi.app") {
    makeBundle(app);
    const fs::path helper = app / "Contents/MacOS/quorbi-helper";
    fs::copy_file(binDir() / "quorbi-helper-client-group", helper, fs::copy_options::overwrite_existing);
    sign(helper, "io.quorbi.desktop.helper");
    fs::copy_file(app / "Contents/MacOS/quorbi-helperctl", groupClient());
    if (::chown(groupClient().c_str(), 0, kClientGroup) != 0 || ::chmod(groupClient().c_str(), 02711) != 0) {
      throw std::runtime_error("cannot install the setgid client");
    }
    started = std::make_unique<HelperProcess>(helper, socketPath(), dir.path() / "helper.log");
  }
  fs::path socketPath() const { return dir.path() / "helper.sock"; }
  fs::path plainClient() const { return app / "Contents/MacOS/quorbi-helperctl"; }
  fs::path groupClient() const { return app / "Contents/MacOS/quorbi-helperctl-group"; }
  std::vector<std::string> version(const fs::path& client) const {
    return {client.string(), "--socket", socketPath().string(), "version"};
  }

  TempDir dir;
  fs::path app;
  std::unique_ptr<HelperProcess> started;
};

}  // namespace

TEST(ClientGroupMode, OnlyTheSetgidClientIsServedAndAQueuedRequestBeforeItsExecIsNot) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root, and the clients change uid; needs root";
#ifdef QUORBI_SANITIZED
  GTEST_SKIP() << "LeakSanitizer cannot stop the threads of a setgid, non-dumpable client of another user";
#endif
  const GroupBundle bundle;
  RunOptions asOther;
  asOther.uid = kOtherUid;

  ProcessResult setgid = run(bundle.version(bundle.groupClient()), asOther);
  EXPECT_EQ(setgid.exitCode, 0) << setgid.err;
  EXPECT_EQ(setgid.out, "1\n");
  // The same signed file without the group: as another user and as root.
  for (const auto& options : {asOther, RunOptions{}}) {
    ProcessResult plain = run(bundle.version(bundle.plainClient()), options);
    EXPECT_EQ(plain.exitCode, 1) << plain.err;
    EXPECT_EQ(plain.out, "");
  }

  // The request is written before the exec, by the process that then runs
  // the setgid client (and is served on a connection of its own); the
  // kernel recorded the group it had when it connected.
  Pipe report;
  std::vector<std::string> argv = {unsignedSender(), "queue-exec", std::to_string(report.write.get()),
                                   bundle.socketPath().string()};
  for (const std::string& a : bundle.version(bundle.groupClient())) argv.push_back(a);
  const pid_t attacker = startAsOtherUser(argv, -1, report.write.get());
  ASSERT_GT(attacker, 0);
  report.write.reset();
  EXPECT_EQ(waitFor(attacker), 0) << "the setgid client itself was not served";
  char verdict = 0;
  ASSERT_EQ(::read(report.read.get(), &verdict, 1), 1);
  EXPECT_EQ(verdict, 'n') << "a request queued before the exec of the setgid client was answered";
  EXPECT_EQ(bundle.started->logLines().size(), 1u) << "a refused peer is not logged";
}
