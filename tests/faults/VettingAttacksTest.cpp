// Ways a local user would try to have the root helper serve code other than
// the signed client's own, against the real helper: another process writing
// on a vetted connection (inherited, passed, or kept by a child across the
// parent's exec of the signed client), and the signed client run with a
// preloaded library, under a tracer, or with a code page changed by a tracer
// that detached. Each is refused without a reply and without a log line,
// while the legitimate client, with any number of threads, as root or as
// another uid, is served.

#include <gtest/gtest.h>

#include <dlfcn.h>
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
#include <chrono>
#include <optional>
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
#include "quorbi/BuildSettings.h"
#include "quorbi/HelperClient.h"

using namespace e2e;
using namespace faults;

namespace {

constexpr uid_t kOtherUid = 4242;

struct VettingBundle {
  // secureStart false: the helper built without the secure start, and its
  // client installed plain.
  explicit VettingBundle(bool secureStart = true) : app(dir.path() / "Quorbi.app") {
    if (secureStart) {
      makeBundle(app);
    } else {
      makeBundleWithoutSecureStart(app);
    }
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
    core::FileHandle socket = connectTo(bundle->socketPath().string());
    ASSERT_EQ(sendBytes(socket.get(), versionCall()), 0);
    std::string pending;
    EXPECT_TRUE(readMessage(socket.get(), pending)) << "a fresh connection was not served";
  }
  // A connection that has been served once, so its peer has been vetted.
  core::FileHandle vettedConnection() const {
    core::FileHandle socket = connectTo(bundle->socketPath().string());
    EXPECT_EQ(sendBytes(socket.get(), versionCall()), 0);
    std::string pending;
    EXPECT_TRUE(readMessage(socket.get(), pending));
    return socket;
  }

  std::unique_ptr<VettingBundle> bundle;
};

struct Pipe {
  core::FileHandle read, write;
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
  core::FileHandle socket = vettedConnection();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(sendBytes(socket.get(), versionCall()) == 0 ? 0 : 1);
  ASSERT_EQ(waitFor(child), 0);
  EXPECT_EQ(readToEnd(socket.get()), "") << "the child's request was answered";
  expectNothingLogged();
  expectStillServing();
}

TEST_F(VettingAttacks, AConnectionPassedToAnUnsignedProcessClosesAtItsFirstMessage) {
  core::FileHandle socket = vettedConnection();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  core::FileHandle ours(pair[0]), theirs(pair[1]);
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
    std::vector<core::FileHandle> queued;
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

// What the other running-client checks refuse on their own, where no secure
// start keeps the attacker out before them.
class VettingAttacksWithoutSecureStart : public VettingAttacks {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root, and the attackers change uid; needs root";
    bundle = std::make_unique<VettingBundle>(false);
  }
};

TEST_F(VettingAttacksWithoutSecureStart, ASignedClientTracedPatchedOrPreloadedIsRefused) {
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

// The client group the helper of this build demands.
gid_t clientGroup() {
  const group* entry = ::getgrnam(QUORBI_CLIENT_GROUP);
  if (entry == nullptr) throw std::runtime_error("no client group " QUORBI_CLIENT_GROUP);
  return entry->gr_gid;
}

// The build's bundle, whose helper demands the secure start and whose
// client is installed as it asks (root's, setgid to the group,
// execute-only), with a plain signed copy of that client beside it.
struct GroupBundle {
  GroupBundle() : app(dir.path() / "Quorbi.app") {
    makeBundle(app);
    const fs::path helper = app / "Contents/MacOS/quorbi-helper";
    fs::copy_file(QUORBI_TEST_BIN_DIR "/quorbi-helperctl", plainClient());
    sign(plainClient(), "io.quorbi.desktop");
    fs::permissions(plainClient(), fs::perms(0755));
    started = std::make_unique<HelperProcess>(helper, socketPath(), dir.path() / "helper.log");
  }
  fs::path socketPath() const { return dir.path() / "helper.sock"; }
  fs::path plainClient() const { return app / "Contents/MacOS/quorbi-helperctl-plain"; }
  fs::path groupClient() const { return app / "Contents/MacOS/quorbi-helperctl"; }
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
  if (std::string_view(QUORBI_CLIENT_GROUP).empty()) GTEST_SKIP() << "this tree is built without the secure start";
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

// The attacks that the secure start stops, against the helper of this build:
// each gets an unsigned code's request served by the helper built without the
// secure start, and none of them by this one.

namespace {

// GCC 12 warns for a designated initializer that leaves out a member with
// a default, as the launches below do on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

enum class Start {
  asUser,           // an ordinary start by the user
  withGroupHanded,  // the client group as real, effective and saved gid,
                    // handed over by a root parent: no secure start
};

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
  uid_t uid = kOtherUid;
  Start start = Start::asUser;
  int input = -1;
  std::vector<int> kept;  // descriptors passed on as themselves
};

pid_t startProcess(const Launch& launch) {
  std::vector<std::string> strings = launch.argv, environment = launch.environment;
  std::vector<char*> argv, envp;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const gid_t group = launch.start == Start::withGroupHanded ? clientGroup() : launch.uid;
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Only system calls from here.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(launch.input >= 0 ? launch.input : null, 0) < 0 || ::dup2(null, 1) < 0 ||
      ::dup2(null, 2) < 0) {
    ::_exit(126);
  }
  for (const int fd : launch.kept) {
    if (::fcntl(fd, F_SETFD, 0) != 0) ::_exit(126);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
      ::setresuid(launch.uid, launch.uid, launch.uid) != 0) {
    ::_exit(126);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// The first verdict byte on the pipe, or 0 when it was closed without one.
char verdictOf(Pipe& report) {
  report.write.reset();
  char verdict = 0;
  return ::read(report.read.get(), &verdict, 1) == 1 ? verdict : 0;
}

// A directory and everything in it owned by the other user.
struct UsersDirectory {
  UsersDirectory() {
    if (::chown(dir.path().c_str(), kOtherUid, kOtherUid) != 0) throw std::runtime_error("chown");
    ::chmod(dir.path().c_str(), 0755);
  }
  fs::path give(const fs::path& source, const std::string& name, fs::perms mode) const {
    const fs::path copy = dir.path() / name;
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    if (::chown(copy.c_str(), kOtherUid, kOtherUid) != 0) throw std::runtime_error("chown");
    fs::permissions(copy, mode);
    return copy;
  }
  TempDir dir;
};

// The self-removing library, owned by the other user, and a signed copy of
// the client in that user's own directory (what an attacker makes of the
// team-signed client), with the environment that preloads the one into the
// other.
struct PreloadAttack {
  explicit PreloadAttack(const fs::path& client)
      : library(home.give(QUORBI_TEST_SELF_REMOVING_PRELOAD, "libattack.so", fs::perms(0755))),
        copy(home.give(client, "quorbi-helperctl", fs::perms(0755))) {
    sign(copy, "io.quorbi.desktop");
    if (::chown(copy.c_str(), kOtherUid, kOtherUid) != 0) throw std::runtime_error("chown");
  }
  std::vector<std::string> environment(const char* mode, const fs::path& socket, int reportFd) const {
    return {"PATH=/usr/bin:/bin", "LD_PRELOAD=" + library.string(), std::string("QUORBI_ATTACK_MODE=") + mode,
            "QUORBI_ATTACK_SOCKET=" + socket.string(), "QUORBI_ATTACK_REPORT=" + std::to_string(reportFd)};
  }

  UsersDirectory home;
  fs::path library, copy;
};

// Both bundles, for tests that show the attack working without the check
// and refused with it.
class SecureStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root, and the attackers change uid; needs root";
    if (std::string_view(QUORBI_CLIENT_GROUP).empty()) GTEST_SKIP() << "this tree is built without the secure start";
#ifdef QUORBI_SANITIZED
    GTEST_SKIP() << "the attackers' clients are setgid and non-dumpable, which the sanitizers' runtime cannot follow";
#endif
    bundle = std::make_unique<VettingBundle>();
  }
  void expectNothingLogged() const { EXPECT_EQ(bundle->helper->logLines().size(), 1u) << "a refused peer was logged"; }

  std::unique_ptr<VettingBundle> bundle;
};

}  // namespace

TEST_F(SecureStart, TheInstalledClientIsServedAsRootAndAsOtherUsers) {
  struct stat status {};
  ASSERT_EQ(::stat(bundle->client().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, clientGroup());
  EXPECT_EQ(status.st_mode & 07777, 02711u);
  for (const std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(65534), std::optional<uid_t>(kOtherUid)}) {
    SCOPED_TRACE(uid ? std::to_string(*uid) : "root");
    RunOptions options;
    options.uid = uid;
    const ProcessResult version = run(bundle->clientVersion(), options);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "1\n");
  }
}

TEST_F(SecureStart, AProcessHoldingTheGroupWithoutASecureStartIsRefused) {
  // A signed raw client (no library, so no check of its own first),
  // installed for the secure start.
  const fs::path attacker = bundle->dir.path() / "attack-client";
  fs::copy_file(QUORBI_TEST_ATTACK_CLIENT, attacker);
  sign(attacker, "io.quorbi.desktop.tests");
  ASSERT_EQ(::chown(attacker.c_str(), 0, clientGroup()), 0);
  ASSERT_EQ(::chmod(attacker.c_str(), 02711), 0);
  const std::vector<std::string> argv = {attacker.string(), bundle->socketPath().string(), "1", "wait"};
  struct Row {
    const char* name;
    uid_t uid;
    Start start;
    int answered;  // the attack client's exit status
  };
  const std::vector<Row> rows = {
      {"started securely by another user", 65534, Start::asUser, 1},
      {"another user handed the group by a root parent", 65534, Start::withGroupHanded, 0},
      {"root holding the group as its real group", 0, Start::withGroupHanded, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t child = startProcess({.argv = argv, .uid = row.uid, .start = row.start});
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitFor(child), row.answered);
  }
  expectNothingLogged();
}

TEST_F(SecureStart, AnExecuteOnlyCopyExecutedAfterTheRequestWasWrittenIsNeverServed) {
  // Connect, write, fork a reader, exec the signed client: the connection
  // was made before the exec, by a process without the group.
  const fs::path copy = bundle->dir.path() / "quorbi-helperctl-x";
  fs::copy_file(QUORBI_TEST_BIN_DIR "/quorbi-helperctl", copy);
  sign(copy, "io.quorbi.desktop");
  fs::permissions(copy, fs::perms(0111));
  constexpr int kTries = 60;
  int served = 0, setUpFailed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int attempt = 0; attempt < kTries && std::chrono::steady_clock::now() < deadline; ++attempt) {
    // Most tries run behind a queue of connections, so that the vetting
    // comes after the exec.
    std::vector<core::FileHandle> queued;
    if (attempt % 4 != 0) {
      for (int i = 0; i < 100; ++i) queued.push_back(connectTo(bundle->socketPath().string()));
    }
    Pipe report;
    const pid_t attacker = startProcess({.argv = {unsignedSender(), "queue-exec", std::to_string(report.write.get()),
                                                  bundle->socketPath().string(), copy.string(), "--socket",
                                                  bundle->socketPath().string(), "version"},
                                         .kept = {report.write.get()}});
    ASSERT_GT(attacker, 0);
    (void)waitFor(attacker);
    const char verdict = verdictOf(report);
    if (verdict == 'y') ++served;
    if (verdict == 'e' || verdict == 0) ++setUpFailed;
  }
  EXPECT_EQ(served, 0) << "of " << kTries << " tries";
  EXPECT_EQ(setUpFailed, 0) << "the attacker could not set up";
  expectNothingLogged();
}

TEST_F(SecureStart, ASelfRemovingPreloadedLibraryGetsNothingServed) {
  // Into the user's signed copy, and into the installed client.
  const PreloadAttack attack(bundle->client());
  for (const fs::path& client : {attack.copy, bundle->client()}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(client.string() + " try " + std::to_string(attempt));
      Pipe report;
      const pid_t child = startProcess(
          {.argv = {client.string(), "--socket", bundle->socketPath().string(), "version"},
           .environment = attack.environment("request", bundle->socketPath(), report.write.get()),
           .kept = {report.write.get()}});
      ASSERT_GT(child, 0);
      (void)waitFor(child);
      // The installed client ignores LD_PRELOAD: nothing reports at all.
      EXPECT_NE(verdictOf(report), 'y') << "the preloaded library's request was served";
    }
  }
  expectNothingLogged();
}

TEST_F(SecureStart, ASiblingSharingTheDescriptorTableGetsNothingServed) {
  const PreloadAttack attack(bundle->client());
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    Pipe report, input;
    const pid_t child = startProcess(
        {.argv = {attack.copy.string(), "--socket", bundle->socketPath().string(), "launch", "--bridge", "pcap", "1"},
         .environment = attack.environment("sibling", bundle->socketPath(), report.write.get()),
         .input = input.read.get(),
         .kept = {report.write.get()}});
    ASSERT_GT(child, 0);
    input.read.reset();
    char verdict = verdictOf(report);
    if (verdict == 'b') {
      // The client now bridges its input onto the attacker's connection.
      const std::string call = launchCall("pcap", {"1"});
      EXPECT_EQ(::write(input.write.get(), call.data(), call.size()), static_cast<ssize_t>(call.size()));
      verdict = 0;
      (void)!::read(report.read.get(), &verdict, 1);
    }
    input.write.reset();
    ::kill(child, SIGKILL);
    (void)waitFor(child);
    EXPECT_NE(verdict, 'y') << "the sibling's request was served";
  }
  expectNothingLogged();
}

TEST_F(SecureStart, ASignedLibraryItsUserCanRewriteIsNotTrusted) {
  // A team-signed library in the user's directory, mapped by a securely
  // started client (a child of this test, which is one): whoever can write
  // the file changes the mapped code, whatever its signature.
  const UsersDirectory home;
  const fs::path library = home.give("/usr/lib/x86_64-linux-gnu/libz.so.1", "libz-signed.so.1", fs::perms(0644));
  sign(library, "io.quorbi.desktop.zlib");
  ASSERT_EQ(::chown(library.c_str(), kOtherUid, kOtherUid), 0);
  const std::string request = versionCall(), path = bundle->socketPath().string();
  for (const bool load : {false, true}) {
    SCOPED_TRACE(load ? "with the library" : "without it");
    Pipe report;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (load && ::dlopen(library.c_str(), RTLD_NOW) == nullptr) ::_exit(2);
      core::FileHandle socket = connectTo(path);
      std::string pending;
      const bool answered = sendBytes(socket.get(), request) == 0 && readMessage(socket.get(), pending);
      const char verdict = answered ? 'y' : 'n';
      ::_exit(::write(report.write.get(), &verdict, 1) == 1 ? 0 : 3);
    }
    EXPECT_EQ(waitFor(child), 0);
    EXPECT_EQ(verdictOf(report), load ? 'n' : 'y');
  }
  expectNothingLogged();
}

TEST_F(SecureStart, CheckClientPrintsEachOfTheHelpersChecksWithItsOutcome) {
  const std::string codesign = (binDir() / "quorbi-codesign").string();
  // This test process is a client as the helper wants one: installed, signed, started securely.
  const ProcessResult self = run({codesign, "check-client", std::to_string(::getpid())});
  EXPECT_EQ(self.exitCode, 0) << self.out << self.err;
  for (const char* line : {"ok    effective group: ", "ok    secure start: AT_SECURE is 1", "ok    non-dumpable: ",
                           "ok    untraced: ", "ok    executable code: ", "ok    signature: meets the client requirement",
                           "would be served"}) {
    EXPECT_NE(self.out.find(line), std::string::npos) << line << "\n" << self.out;
  }
  // An ordinary start of an unsigned program: the group, the start and the signature fail.
  const ProcessResult shell = run({codesign, "check-client", std::to_string(::getppid())});
  EXPECT_EQ(shell.exitCode, 1) << shell.out;
  for (const char* line : {"FAIL  effective group: ", "FAIL  secure start: ", "FAIL  signature: status -3001",
                           "would be refused"}) {
    EXPECT_NE(shell.out.find(line), std::string::npos) << line << "\n" << shell.out;
  }
  // Files: the bundle's installed client passes, the build's plain one does not.
  const ProcessResult installed = run({codesign, "check-client", bundle->client().string()});
  EXPECT_EQ(installed.exitCode, 0) << installed.out;
  const ProcessResult plain = run({codesign, "check-client", (binDir() / "quorbi-helperctl").string()});
  EXPECT_EQ(plain.exitCode, 1) << plain.out;
  for (const char* line : {"FAIL  group: ", "FAIL  setgid: mode 0755", "FAIL  signature: "}) {
    EXPECT_NE(plain.out.find(line), std::string::npos) << line << "\n" << plain.out;
  }
  EXPECT_EQ(run({codesign, "check-client"}).exitCode, 2);
}
