// The real helper under faults: descriptors running out, clients that
// misbehave, sidecars that change on disk, a start with the standard
// descriptors closed, and a user that fills its connection cap. Each test
// starts its own helper from a signed bundle and watches it from outside
// through /proc.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "EndToEnd.h"
#include "FaultSupport.h"
#include "service/RequestRateLimiter.h"
#include "support/HostileBlocks.h"
#include "support/SubordinateUids.h"
#include "ipc/Limits.h"
#include "trust/Limits.h"
#include "protocol/Limits.h"
#include "spawn/LiveChildren.h"
#include "quorbi/HelperClient.h"

using namespace e2e;
using namespace faults;
using nlohmann::json;

namespace {

constexpr const char* kNetcap = "quorbinetcap";

// A signed bundle and a helper started from it through socket activation.
// secureStart false: the helper built without the secure start.
struct Bundle {
  explicit Bundle(bool secureStart = true) : app(dir.path() / "Quorbi.app") {
    if (secureStart) {
      makeBundle(app);
    } else {
      makeBundleWithoutSecureStart(app);
    }
  }
  void start() {
    helper = std::make_unique<HelperProcess>(app / "Contents/MacOS/quorbi-helper", socketPath(), dir.path() / "helper.log");
    // systemd-socket-activate replaces itself with the helper.
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(pid()) + "/exe"), app / "Contents/MacOS/quorbi-helper");
  }
  fs::path socketPath() const { return dir.path() / "helper.sock"; }
  fs::path sidecar(const char* name = kNetcap) const { return app / "Contents/Resources" / name; }
  pid_t pid() const { return helper->pid(); }
  std::vector<std::string> log() const { return helper->logLines(); }
  quorbi::HelperClient connect() const { return quorbi::HelperClient(socketPath().string()); }

  TempDir dir;
  fs::path app;
  std::unique_ptr<HelperProcess> helper;
};

class HelperFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and is watched through /proc; needs root";
    bundle = std::make_unique<Bundle>(secureStart());
    bundle->start();
    // Idle: the listening socket is the only socket left once the
    // connection that started the helper has been closed, and no descriptor
    // is caught half-closed (listed, but gone before it could be read).
    ASSERT_TRUE(eventually([&] {
      idle = descriptors(bundle->pid());
      const auto sockets =
          std::count_if(idle.begin(), idle.end(), [](const auto& fd) { return fd.second.starts_with("socket:"); });
      const bool halfClosed = std::any_of(idle.begin(), idle.end(), [](const auto& fd) { return fd.second == "?"; });
      return sockets == 1 && !halfClosed;
    })) << "the helper never became idle";
  }

  virtual bool secureStart() const { return true; }

  // The helper's table once every connection has been closed down
  // (bounded wait; the caller compares it with idle).
  std::map<int, std::string> settled() const {
    std::map<int, std::string> now;
    eventually([&] { return (now = descriptors(bundle->pid())) == idle; }, std::chrono::seconds(5));
    return now;
  }

  std::unique_ptr<Bundle> bundle;
  std::map<int, std::string> idle;
};

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string pidText() { return std::to_string(getpid()); }

// Writes through the handle and reads the echo back (quorbinetcap echoes).
std::string roundTrip(const quorbi::FileHandle& handle, const std::string& text) {
  EXPECT_EQ(::write(handle.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::shutdown(handle.get(), SHUT_WR);
  return readToEnd(handle.get());
}

// The address of the socket at path, made before a fork so that the child
// only makes system calls.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Starts the bundle's helper on a socket of its own, by hand, exactly as
// socket activation would (the listening socket as descriptor 3, LISTEN_FDS
// and LISTEN_PID set), after prepare() has changed what the helper inherits.
// prepare runs in the forked child: system calls only. Returns the pid, or
// -1 when the socket could not be made.
pid_t startByHand(const Bundle& bundle, void (*prepare)()) {
  const std::string path = bundle.socketPath().string();
  core::FileHandle listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = addressOf(path);
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening.get(), 16) != 0) {
    return -1;
  }

  std::vector<std::string> command = onTheTestedKernel({(bundle.app / "Contents/MacOS/quorbi-helper").string()});
  std::string pathVariable = "PATH=/usr/bin:/bin:/usr/sbin:/sbin", fdsVariable = "LISTEN_FDS=1";
  char pidVariable[32] = "LISTEN_PID=";
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t helper = ::fork();
  if (helper == 0) {
    // Only system calls from here. The listening socket becomes 3 and
    // everything else above it is closed.
    // dup2 onto itself would keep close-on-exec, so that case clears it.
    if (listening.get() == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening.get(), 3) != 3) ::_exit(126);
    ::close_range(4, ~0U, 0);
    leaveClientGroup();
    prepare();
    char digits[16];
    int n = 0;
    for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    char* out = pidVariable + std::strlen(pidVariable);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
    char* envp[] = {pathVariable.data(), fdsVariable.data(), pidVariable, nullptr};
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  return helper;
}

// Ends a helper started by hand, and reaps it.
struct StopsHelper {
  pid_t pid;
  ~StopsHelper() {
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
  }
};

// Puts program in the place of quorbinetcap, signed under its identifier, so
// that a launch of pcap runs it.
void standInForNetcap(const Bundle& bundle, const fs::path& program) {
  fs::remove(bundle.sidecar());
  fs::copy_file(program, bundle.sidecar());
  fs::permissions(bundle.sidecar(), fs::perms(0755));
  sign(bundle.sidecar(), "io.quorbi.desktop.quorbinetcap");
}

// Whether the helper answers a version call within the bounded wait.
bool comesToServe(const Bundle& bundle) {
  return eventually([&] {
    try {
      return bundle.connect().getVersion() == "1";
    } catch (const quorbi::HelperClientError&) {
      return false;
    }
  });
}

// Stops a thread that runs until done is set, and waits for it.
struct StopsThread {
  std::atomic<bool>& done;
  std::thread& thread;
  ~StopsThread() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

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

TEST_F(HelperFaults, ASidecarReplacedOnDiskIsVerifiedAgain) {
  const fs::path sidecar = bundle->sidecar();
  const fs::path scratch = bundle->dir.path();
  // An identity of another team under the same root, made here.
  const Identity other = issueOtherTeamIdentity(scratch);

  // Each replacement is a new file renamed over the old one, as an upgrade does.
  auto install = [&](const std::function<void(const fs::path&)>& make) {
    const fs::path fresh = sidecar.parent_path() / ".incoming";
    make(fresh);
    fs::permissions(fresh, fs::perms(0755));
    fs::rename(fresh, sidecar);
  };
  auto copyOf = [](fs::path from) { return [from](const fs::path& to) { fs::copy_file(from, to); }; };
  const fs::path original = scratch / "original";
  fs::copy_file(sidecar, original);

  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string errorPrefix;  // empty: the launch succeeds
  };
  const std::string signatureFailure = "Sidecar signature check failed: ";
  const std::vector<Row> rows = {
      {"signed original", [] {}, ""},
      {"unsigned copy", [&] { install(copyOf(sidecarDir() / kNetcap)); }, signatureFailure},
      {"signed by another team",
       [&] {
         install([&](const fs::path& to) {
           fs::copy_file(sidecarDir() / kNetcap, to);
           ASSERT_EQ(run({(binDir() / "quorbi-codesign").string(), "sign", "--key", other.key.string(), "--cert",
                          other.certificate.string(), "--identifier", "io.quorbi.desktop.quorbinetcap", to.string()})
                         .exitCode,
                     0);
         });
       },
       signatureFailure},
      {"validly signed again", [&] { install(copyOf(original)); }, ""},
      {"removed", [&] { fs::remove(sidecar); },
       "Could not resolve bundled sidecar: quorbinetcap not found under " + bundle->app.string() +
           " (looked in Contents/Resources, Contents/MacOS)"},
      {"another validly signed program", [&] {
         install([&](const fs::path& to) {
           fs::copy_file(QUORBI_TEST_FD_REPORT, to);
           sign(to, "io.quorbi.desktop.quorbinetcap");
         });
       }, ""},
  };
  // One connection throughout: nothing verified for one request may carry over to the next.
  quorbi::HelperClient client = bundle->connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    quorbi::LaunchResult r = client.launchSidecar("pcap", {pidText()});
    if (row.errorPrefix.empty()) {
      EXPECT_EQ(r.errorText, std::nullopt);
      EXPECT_TRUE(r.fileHandle);
      EXPECT_GT(r.pid, 0);
    } else {
      ASSERT_TRUE(r.errorText);
      EXPECT_EQ(r.errorText->substr(0, row.errorPrefix.size()), row.errorPrefix) << *r.errorText;
      EXPECT_FALSE(r.fileHandle);
      EXPECT_EQ(r.pid, -1);
    }
  }
}

// No code of a sidecar that fails its check runs, though its child is made
// while the check runs: the child ends before its exec and is reaped before
// the reply goes out, and nothing of the launch stays in the helper.
TEST_F(HelperFaults, NoCodeOfASidecarThatFailsItsCheckRuns) {
  const pid_t helper = bundle->pid();
  standInForNetcap(*bundle, QUORBI_TEST_MARKER_SIDECAR);
  const fs::path sidecar = bundle->sidecar();
  const fs::path marker = sidecar.string() + ".ran";
  {
    // Signed and intact, it runs and leaves its marker.
    quorbi::HelperClient client = bundle->connect();
    quorbi::LaunchResult intact = client.launchSidecar("pcap", {pidText()});
    ASSERT_EQ(intact.errorText, std::nullopt);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    ASSERT_TRUE(eventually([&] { return children(helper) == 0; }));
    fs::remove(marker);
  }

  // One byte of its text changed after signing: still a program that runs.
  std::string bytes = readText(sidecar);
  const std::string slot = "quorbi-marker-tamper-slot:0";
  const auto at = bytes.find(slot);
  ASSERT_NE(at, std::string::npos);
  bytes[at + slot.size() - 1] = '1';
  const fs::path tampered = bundle->dir.path() / "tampered";
  std::ofstream(tampered, std::ios::binary) << bytes;
  fs::permissions(tampered, fs::perms(0755));
  ASSERT_EQ(run({tampered.string()}).exitCode, 0);
  ASSERT_TRUE(fs::exists(tampered.string() + ".ran")) << "the tampered program no longer runs";
  fs::rename(tampered, sidecar);

  {
    quorbi::HelperClient client = bundle->connect();
    const std::string refusal = "Sidecar signature check failed: requirement not satisfied for " + sidecar.string();
    for (int i = 0; i < 25; ++i) {
      SCOPED_TRACE(i);
      quorbi::LaunchResult r = client.launchSidecar("pcap", {pidText()});
      ASSERT_TRUE(r.errorText);
      EXPECT_EQ(r.errorText->substr(0, refusal.size()), refusal) << *r.errorText;
      EXPECT_FALSE(r.fileHandle);
      EXPECT_EQ(r.pid, -1);
      EXPECT_EQ(children(helper), 0) << "the refused launch's child outlived its reply";
    }
  }
  {
    // A client that hangs up while its launch is being checked.
    const size_t logBefore = bundle->log().size();
    {
      core::FileHandle socket = connectTo(bundle->socketPath().string());
      ASSERT_EQ(sendBytes(socket.get(), launchCall("pcap", {pidText()})), 0);
    }
    ASSERT_TRUE(bundle->helper->waitForLogLines(logBefore + 1));
    EXPECT_NE(bundle->log().back().find("launchSidecar(pcap) failed: Sidecar signature check failed"),
              std::string::npos)
        << bundle->log().back();
  }
  EXPECT_TRUE(eventually([&] { return children(helper) == 0; })) << "a child was left behind";
  EXPECT_FALSE(fs::exists(marker)) << readText(marker);
  EXPECT_EQ(zombieChildren(helper), 0);
  EXPECT_EQ(settled(), idle);
}

TEST_F(HelperFaults, ASidecarRemovedDuringRequestsFailsCleanly) {
  const fs::path sidecar = bundle->sidecar();
  const fs::path aside = sidecar.parent_path() / ".aside";
  const std::string resolveFailure = "Could not resolve bundled sidecar: quorbinetcap not found under " +
                                     bundle->app.string() + " (looked in Contents/Resources, Contents/MacOS)";
  const std::string spawnFailure =
      "Failed to launch sidecar: posix_spawn(" + sidecar.string() + ") failed: No such file or directory";
  const std::string signatureFailure = "Sidecar signature check failed: ";

  // The file flips between present and missing while requests run; each
  // request must end in one of the outcomes of its stage, and leave nothing.
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; i < 100000 && !done; ++i) {
      std::rename(sidecar.c_str(), aside.c_str());
      std::this_thread::yield();
      std::rename(aside.c_str(), sidecar.c_str());
    }
  });
  const StopsThread stopper{done, flipper};
  const int requests = 150;
  int launched = 0, failed = 0;
  const size_t logBefore = bundle->log().size();
  {
    quorbi::HelperClient client = bundle->connect();
    for (int i = 0; i < requests; ++i) {
      quorbi::LaunchResult r = client.launchSidecar("pcap", {pidText()});
      if (!r.errorText) {
        ++launched;
        EXPECT_TRUE(r.fileHandle);
        EXPECT_GT(r.pid, 0);
        continue;
      }
      ++failed;
      EXPECT_FALSE(r.fileHandle);
      EXPECT_EQ(r.pid, -1);
      const bool known = *r.errorText == resolveFailure || *r.errorText == spawnFailure ||
                         r.errorText->starts_with(signatureFailure);
      EXPECT_TRUE(known) << *r.errorText;
    }
  }
  done = true;
  flipper.join();
  fs::path restored = fs::exists(sidecar) ? sidecar : aside;
  if (restored != sidecar) fs::rename(aside, sidecar);

  EXPECT_EQ(launched + failed, requests);
  RecordProperty("launched", launched);
  RecordProperty("failed", failed);
  ASSERT_TRUE(bundle->helper->waitForLogLines(logBefore + requests));
  EXPECT_EQ(bundle->log().size(), logBefore + requests) << "one log line per request";
  EXPECT_EQ(settled(), idle);
  EXPECT_TRUE(eventually([&] { return children(bundle->pid()) == 0; }));
}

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
    constexpr size_t batch = trust::limits::kPeerChecksPerPerson;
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

TEST_F(HelperFaults, AUserAtItsLiveSidecarBoundIsRefusedLikeTheSystemWhileOthersAreServed) {
  const pid_t helper = bundle->pid();
  constexpr size_t bound = SpawnSupport::limits::kLiveChildrenPerUser;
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

namespace {

// The journal's fields of one native entry (simple NAME=value lines only,
// which is all the helper's entries hold).
std::map<std::string, std::string> journalFields(const std::string& entry) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

}  // namespace

// Not a fixture test: the helper runs in a mount namespace of this test where
// the journal's socket is one the test binds, and with JOURNAL_STREAM naming
// its standard error, as systemd would start it.
TEST(HelperWithJournal, SendsEachLineOnceWithTheCallersFieldsAndPacesOnlyFloods) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and to run the helper";
  if (!fs::is_directory("/run/systemd")) GTEST_SKIP() << "no /run/systemd to put a journal socket under";
  // Only this test's process (ctest runs each test in its own) and its
  // children see the mounts below.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  fs::create_directory("/run/systemd/journal");
  core::FileHandle journal(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  ASSERT_EQ(::bind(journal.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const timeval tick{0, 100 * 1000};
  ::setsockopt(journal.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

  Bundle bundle;
  const fs::path logPath = bundle.dir.path() / "helper.log";
  { std::ofstream create(logPath); }
  struct stat logStat {};
  ASSERT_EQ(::stat(logPath.c_str(), &logStat), 0);
  const std::string journalStream =
      "JOURNAL_STREAM=" + std::to_string(logStat.st_dev) + ":" + std::to_string(logStat.st_ino);

  // Stands in for journald: keeps each entry and appends its message to the
  // log file, where the harness looks for the helper's lines.
  std::mutex mutex;
  std::vector<std::string> entries;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string buffer(64 * 1024, '\0');
    while (!done) {
      const ssize_t n = ::recv(journal.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      const std::string entry = buffer.substr(0, static_cast<size_t>(n));
      std::ofstream(logPath, std::ios::app) << journalFields(entry)["MESSAGE"] << "\n";
      std::lock_guard lock(mutex);
      entries.push_back(entry);
    }
  });
  const StopsThread stopper{done, reader};
  bundle.helper = std::make_unique<HelperProcess>(bundle.app / "Contents/MacOS/quorbi-helper", bundle.socketPath(),
                                                  logPath, std::vector<std::string>{journalStream});

  // A burst of a few hundred launches, then a flood from a few connections at
  // once until the journal shows a request held back. The bucket holds
  // kHelperBurst requests and refills kHelperRequestsPerSecond a second from
  // the first one on, so more answers than it can have held (a second of
  // refill to spare) with none held back would be a fault; a machine that,
  // within a deadline of the test's own, cannot ask faster than the bucket
  // refills cannot show pacing at all.
  constexpr size_t burst = 300, senders = 4;
  const std::string expectedLine =
      "quorbi-helper: launchSidecar(pcap) failed: Invalid arguments: expected 1 argument (parent pid), got 0";
  auto received = [&] {
    std::lock_guard lock(mutex);
    return entries;
  };
  auto paced = [&] {
    for (const std::string& entry : received()) {
      const auto fields = journalFields(entry);
      const auto wait = fields.find("QUORBI_RATE_LIMIT_WAIT_USEC");
      if (wait != fields.end() && wait->second != "0") return true;
    }
    return false;
  };
  std::atomic<size_t> sent{0};
  std::atomic<bool> enough{false}, broken{false};
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  {
    std::vector<std::thread> flood;
    for (size_t i = 0; i < senders; ++i) {
      flood.emplace_back([&] {
        try {
          core::FileHandle socket = connectTo(bundle.socketPath().string());
          std::string pending;
          const std::string request = launchCall("pcap", {});
          while (!enough && !broken) {
            if (sendBytes(socket.get(), request) != 0 || !readMessage(socket.get(), pending)) broken = true;
            ++sent;
          }
        } catch (const std::exception&) {
          broken = true;
        }
      });
    }
    const auto outran = [&] {
      return static_cast<double>(sent) >
             service::RequestRateLimiter::kHelperBurst + service::RequestRateLimiter::kHelperRequestsPerSecond * (elapsed() + 1);
    };
    while (!broken && !outran() && !paced() && elapsed() < 120) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    enough = true;
    for (std::thread& thread : flood) thread.join();
    ASSERT_FALSE(broken) << "a request of the flood went unanswered";
    if (!outran() && !paced()) {
      GTEST_SKIP() << "this machine asked only " << sent << " times in " << elapsed()
                   << " s, no faster than the bucket refills: the pace cannot be reached";
    }
  }
  const size_t flood = sent;
  ASSERT_TRUE(eventually([&] { return received().size() == 1 + flood; })) << received().size();
  const std::vector<std::string> all = received();

  EXPECT_EQ(journalFields(all[0])["MESSAGE"],
            "quorbi-helper: starting, vending Mach service io.quorbi.desktop.helper (version 1)");
  size_t delayed = 0;
  for (size_t i = 1; i < all.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    std::map<std::string, std::string> fields = journalFields(all[i]);
    EXPECT_EQ(fields["MESSAGE"], expectedLine);
    EXPECT_EQ(fields["PRIORITY"], "6");
    EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "quorbi-helper");
    EXPECT_EQ(fields["QUORBI_CLIENT_UID"], "0");
    EXPECT_EQ(fields["QUORBI_CLIENT_PID"], std::to_string(getpid()));
    EXPECT_EQ(fields["QUORBI_SIDECAR_ID"], "pcap");
    EXPECT_EQ(fields["QUORBI_RESULT"], "failed");
    EXPECT_EQ(fields["QUORBI_SIDECAR_PID"], "-1");
    ASSERT_TRUE(fields.contains("QUORBI_RATE_LIMIT_WAIT_USEC"));
    const bool waited = fields["QUORBI_RATE_LIMIT_WAIT_USEC"] != "0";
    if (i <= burst) {
      EXPECT_FALSE(waited) << "a request of the first " << burst << " was held back";
    }
    delayed += waited ? 1 : 0;
  }
  // Past the burst of 500 the pace holds the flood back.
  EXPECT_GT(delayed, 0u) << "the flood was never paced: " << flood << " requests";
  // Each line went to the journal only: standard error (the log file) holds
  // nothing but what the stand-in journal wrote.
  EXPECT_EQ(bundle.log().size(), all.size());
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

// --- Attacks on the helper's fairness. Each runs while a second user (a
// child under uid 65534 running the signed test binary) asks for the version,
// which must be answered; how long it took is recorded, not judged (the
// figures are make bench's).

namespace {

constexpr uid_t kVictim = 65534;

void recordVictim(const std::string& path, const char* property) {
  const VictimRound round = versionAs(kVictim, path);
  EXPECT_EQ(round.status, 0) << "the other user was not served during the attack";
  ::testing::Test::RecordProperty(property, std::to_string(round.took.count()));
}

// A copy of the attack client with block appended as its signature.
fs::path clientWithBlock(const fs::path& directory, const std::string& block) {
  const fs::path copy = directory / "attacker";
  quorbi::testing::copyWithBlock(QUORBI_TEST_ATTACK_CLIENT, copy, block);
  return copy;
}

// Starts program SOCKET COUNT MODE as uid; returns its pid.
pid_t startAttacker(const fs::path& program, const std::string& socket, int count, const char* mode, uid_t uid) {
  const std::string countText = std::to_string(count);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!becomeClientUser(uid)) ::_exit(254);
    ::execl(program.c_str(), "attacker", socket.c_str(), countText.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(253);
  }
  return child;
}

int exitStatus(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(HelperFaults, ExpensiveRefusalsAreCheapAndLeaveOthersServed) {
  const fs::path attacker = clientWithBlock(bundle->dir.path(), quorbi::testing::certificateFloodBlock());
  const std::string path = bundle->socketPath().string();
  const uid_t mallory = 4343;
  // Four processes of 16 connections each, all refused.
  std::vector<pid_t> attackers;
  for (int i = 0; i < 4; ++i) attackers.push_back(startAttacker(attacker, path, 16, "wait", mallory));
  recordVictim(path, "victim_microseconds");
  for (const pid_t child : attackers) EXPECT_EQ(exitStatus(child), 0) << "an attacker connection was answered";
  EXPECT_EQ(settled(), idle);
  EXPECT_EQ(bundle->connect().getVersion(), "1");
}

TEST_F(HelperFaults, PeersThatExitAtOnceLeaveNothingBehind) {
  const fs::path attacker = clientWithBlock(bundle->dir.path(), quorbi::testing::certificateFloodBlock());
  const std::string path = bundle->socketPath().string();
  std::vector<pid_t> attackers;
  for (int i = 0; i < 64; ++i) attackers.push_back(startAttacker(attacker, path, 1, "exit", 4344));
  recordVictim(path, "victim_microseconds");
  for (const pid_t child : attackers) EXPECT_EQ(exitStatus(child), 0);
  EXPECT_EQ(settled(), idle);
  EXPECT_EQ(bundle->connect().getVersion(), "1");
}

TEST_F(HelperFaults, NestedArrayMessagesCloseTheirConnectionsAndOthersAreServed) {
  const std::string head = "{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"org.example\":";
  const std::size_t depth = (protocol::limits::kMessageSize - head.size() - 1) / 2;
  const std::string message = head + std::string(depth, '[') + std::string(depth, ']') + "}" + std::string(1, '\0');
  std::vector<core::FileHandle> sockets;
  for (int i = 0; i < 64; ++i) {
    sockets.push_back(connectTo(bundle->socketPath().string()));
    ASSERT_EQ(sendBytes(sockets.back().get(), message), 0);
  }
  recordVictim(bundle->socketPath().string(), "victim_microseconds");
  for (const auto& socket : sockets) EXPECT_EQ(readToEnd(socket.get()), "") << "an over-deep message got an answer";
  sockets.clear();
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
