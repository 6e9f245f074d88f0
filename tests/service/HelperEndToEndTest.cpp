// The real helper executable, started through socket activation inside a
// signed bundle, driven by the real client tool.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "EndToEnd.h"
#include "core/FileHandle.h"
#include "quorbi/BuildSettings.h"
#include "support/Eventually.h"

using namespace e2e;

namespace {

constexpr const char* kStartLine = "quorbi-helper: starting, vending Mach service io.quorbi.desktop.helper (version 1)";

// A signed bundle with a helper running from it, for one test suite.
struct RunningBundle {
  explicit RunningBundle(const char* name) : app(dir.path() / name) {
    makeBundle(app);
    helper = std::make_unique<HelperProcess>(app / "Contents/MacOS/quorbi-helper", dir.path() / "helper.sock",
                                             dir.path() / "helper.log");
  }
  fs::path client() const { return app / "Contents/MacOS/quorbi-helperctl"; }
  ProcessResult ctl(const std::vector<std::string>& arguments, const RunOptions& options = {}) const {
    return helperctl(client(), helper->socketPath(), arguments, options);
  }
  // The log lines written after the first skip lines, once count more have arrived.
  std::vector<std::string> linesAfter(size_t skip, size_t count) const {
    helper->waitForLogLines(skip + count);
    std::vector<std::string> all = helper->logLines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
  }

  TempDir dir;
  fs::path app;
  std::unique_ptr<HelperProcess> helper;
};

class HelperEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    bundle = new RunningBundle("Quorbi.app");
  }
  static void TearDownTestSuite() {
    delete bundle;
    bundle = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root; these tests need root";
    logBefore = bundle->helper->logLines().size();
  }
  static RunningBundle* bundle;
  size_t logBefore = 0;
};

RunningBundle* HelperEndToEnd::bundle = nullptr;

RunOptions withInput(std::string input) {
  RunOptions options;
  options.input = std::move(input);
  return options;
}

RunOptions asUid(uid_t uid) {
  RunOptions options;
  options.uid = uid;
  return options;
}

std::string pidLine(const ProcessResult& r) { return r.out.substr(0, r.out.find('\n')); }

// A datagram socket bound at path, as the service manager's end of
// NOTIFY_SOCKET; empty when it cannot be made or bound.
core::FileHandle notifySocketAt(const fs::path& path) {
  core::FileHandle notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (!notify.valid() || ::bind(notify.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return notify;
}

// A helper in a bundle of its own, started with NOTIFY_SOCKET set, and the
// service manager's end of that socket.
struct NotifiedHelper {
  TempDir dir;
  fs::path app = dir.path() / "Quorbi.app";
  core::FileHandle notify;
  std::unique_ptr<HelperProcess> helper;

  NotifiedHelper() {
    makeBundle(app);
    const fs::path notifyPath = dir.path() / "notify.sock";
    notify = notifySocketAt(notifyPath);
    if (!notify.valid()) throw std::runtime_error("no notify socket at " + notifyPath.string());
    helper = std::make_unique<HelperProcess>(app / "Contents/MacOS/quorbi-helper", dir.path() / "helper.sock",
                                             dir.path() / "helper.log",
                                             std::vector<std::string>{"NOTIFY_SOCKET=" + notifyPath.string()});
  }

  // The next notification within timeoutMs: "(none)" when none came,
  // "(error)" when it could not be read.
  std::string next(int timeoutMs) {
    pollfd readable{notify.get(), POLLIN, 0};
    if (::poll(&readable, 1, timeoutMs) != 1) return "(none)";
    char message[256];
    const ssize_t n = ::recv(notify.get(), message, sizeof message, 0);
    return n > 0 ? std::string(message, static_cast<size_t>(n)) : std::string("(error)");
  }
};

}  // namespace

TEST_F(HelperEndToEnd, StartsOnceAndAnswersTheVersion) {
  std::vector<std::string> lines = bundle->helper->logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kStartLine)), 1);

  ProcessResult r = bundle->ctl({"version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  // A version query writes no log line.
  EXPECT_EQ(bundle->helper->logLines().size(), logBefore);
}

TEST_F(HelperEndToEnd, PcapLaunchCarriesARoundTripOverTheReturnedSocket) {
  ProcessResult r = bundle->ctl({"launch", "--bridge", "pcap", std::to_string(getpid())}, withInput("ping\npong\n"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ping\npong\n");
  std::string pid = r.err.substr(0, r.err.find('\n'));
  ASSERT_GT(std::stoi(pid), 0);
  std::vector<std::string> lines = bundle->linesAfter(logBefore, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quorbi-helper: launched quorbinetcap (pid " + pid + ") [socketpair control channel]");
}

TEST_F(HelperEndToEnd, TunLaunchHasNoHandleAndAPositivePid) {
  TempDir pipeDir;
  ProcessResult r =
      bundle->ctl({"launch", "tun", "4242", "quorbi0", "127.0.0.1", "+1080", "1500", "1", pipeDir.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string pid = pidLine(r);
  ASSERT_GT(std::stoi(pid), 0);
  std::vector<std::string> lines = bundle->linesAfter(logBefore, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quorbi-helper: launched quorbitun (pid " + pid + ") [external control channel]");

  // The stand-in records its argument vector: the full path, then the
  // arguments exactly as sent (the plus sign of the port included).
  const fs::path record = pipeDir.path() / "quorbi0.args";
  // The stand-in creates the file and then writes it: wait for all eight lines.
  const auto complete = [&] {
    const std::string text = readFile(record);
    return std::count(text.begin(), text.end(), '\n') == 8;
  };
  quorbi::testing::eventually(complete, std::chrono::seconds(5));
  EXPECT_EQ(readFile(record), (bundle->app / "Contents/Resources/quorbitun").string() + "\n4242\nquorbi0\n127.0.0.1\n+1080\n1500\n1\n" +
                                  pipeDir.path().string() + "\n");
}

TEST_F(HelperEndToEnd, PolicyRefusalsReplyAndLogExactly) {
  TempDir openDir;
  chmod(openDir.path().c_str(), 0777);
  struct Row {
    std::vector<std::string> request;
    std::string errorText;
    std::string logLine;
  };
  const std::vector<Row> rows = {
      {{"launch", "vpn%d%@\nx"}, "Unknown sidecar id: vpn%d%@\nx",
       "quorbi-helper: launchSidecar(vpn%d%@\\nx) failed: Unknown sidecar id: vpn%d%@\\nx"},
      {{"launch", ""}, "Unknown sidecar id: ", "quorbi-helper: launchSidecar() failed: Unknown sidecar id: "},
      {{"launch", "PCAP", "1"}, "Unknown sidecar id: PCAP",
       "quorbi-helper: launchSidecar(PCAP) failed: Unknown sidecar id: PCAP"},
      {{"launch", "pcap"}, "Invalid arguments: expected 1 argument (parent pid), got 0",
       "quorbi-helper: launchSidecar(pcap) failed: Invalid arguments: expected 1 argument (parent pid), got 0"},
      {{"launch", "pcap", "0"}, "Invalid arguments: arg 0 (parent pid) must be a positive integer",
       "quorbi-helper: launchSidecar(pcap) failed: Invalid arguments: arg 0 (parent pid) must be a positive integer"},
      {{"launch", "tun", "1", "p", "::1", "0", "1500", "0", "/tmp"},
       "Invalid arguments: arg 3 (socks port) must be 1..65535",
       "quorbi-helper: launchSidecar(tun) failed: Invalid arguments: arg 3 (socks port) must be 1..65535"},
      {{"launch", "tun", "1", "p", "::1", "80", "1500", "0", openDir.path().string()},
       "Invalid arguments: arg 6 (pipe directory) is writable by other users",
       "quorbi-helper: launchSidecar(tun) failed: Invalid arguments: arg 6 (pipe directory) is writable by other users"},
  };
  size_t seen = logBefore;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errorText);
    ProcessResult r = bundle->ctl(row.request);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The helper's text as it came; for an unknown id the tool adds the ids it knows.
    const std::string toolLine =
        row.errorText.starts_with("Unknown sidecar id: ") ? "quorbi-helperctl: valid sidecar ids: pcap, tun\n" : "";
    EXPECT_EQ(r.err, row.errorText + "\n" + toolLine);
    std::vector<std::string> lines = bundle->linesAfter(seen, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], row.logLine);
    seen += lines.size();
  }
}

TEST_F(HelperEndToEnd, EachClientIsJudgedByItsOwnUid) {
  const uid_t other = 4242;
  TempDir pipeDir;
  ASSERT_EQ(chown(pipeDir.path().c_str(), other, other), 0);
  const std::vector<std::string> request = {"launch", "tun", "1", "quorbi1", "::1", "80", "1500", "0",
                                            pipeDir.path().string()};

  ProcessResult asOther = bundle->ctl(request, asUid(other));
  EXPECT_EQ(asOther.exitCode, 0) << asOther.err;
  EXPECT_GT(std::stoi(pidLine(asOther)), 0);

  ProcessResult asRoot = bundle->ctl(request);
  EXPECT_EQ(asRoot.exitCode, 1);
  EXPECT_EQ(asRoot.err, "Invalid arguments: arg 6 (pipe directory) is not owned by the calling user\n");
}

// The pipe directory is judged with the identity the connection carries: a
// client reaches a directory only through one of its supplementary groups,
// and a path in another user's private directory does not exist for it.
TEST_F(HelperEndToEnd, PipeDirectoryIsJudgedWithTheClientsOwnGroups) {
  const uid_t user = 61001;
  const uid_t owner = 61002;
  const gid_t group = 61000;
  TempDir tree;
  const fs::path groupOnly = tree.path() / "groupOnly";
  const fs::path pipes = groupOnly / "pipes";
  const fs::path privateHome = tree.path() / "private";
  ASSERT_EQ(mkdir(groupOnly.c_str(), 0700), 0);
  ASSERT_EQ(chown(groupOnly.c_str(), 0, group), 0);
  ASSERT_EQ(chmod(groupOnly.c_str(), 0750), 0);
  ASSERT_EQ(mkdir(pipes.c_str(), 0755), 0);
  ASSERT_EQ(chown(pipes.c_str(), user, user), 0);
  ASSERT_EQ(mkdir(privateHome.c_str(), 0700), 0);
  ASSERT_EQ(chown(privateHome.c_str(), owner, owner), 0);
  ASSERT_EQ(mkdir((privateHome / "pipes").c_str(), 0755), 0);
  ASSERT_EQ(chown((privateHome / "pipes").c_str(), user, user), 0);

  auto request = [](const fs::path& directory) {
    return std::vector<std::string>{"launch", "tun", "1", "quorbi2", "::1", "80", "1500", "0", directory.string()};
  };
  RunOptions inGroup = asUid(user);
  inGroup.groups = {group};

  ProcessResult reached = bundle->ctl(request(pipes), inGroup);
  EXPECT_EQ(reached.exitCode, 0) << reached.err;
  // The stand-in records its arguments there; let it finish before the tree goes.
  const auto recorded = [&] {
    const std::string text = readFile(pipes / "quorbi2.args");
    return std::count(text.begin(), text.end(), '\n') == 8;
  };
  if (reached.exitCode == 0) quorbi::testing::eventually(recorded, std::chrono::seconds(5));
  EXPECT_TRUE(reached.exitCode != 0 || recorded());
  ProcessResult outside = bundle->ctl(request(pipes), asUid(user));
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_EQ(outside.err, "Invalid arguments: arg 6 (pipe directory) does not exist\n");
  ProcessResult hidden = bundle->ctl(request(privateHome / "pipes"), inGroup);
  EXPECT_EQ(hidden.exitCode, 1);
  EXPECT_EQ(hidden.err, "Invalid arguments: arg 6 (pipe directory) does not exist\n");
}

TEST_F(HelperEndToEnd, ClientsOutsideTheTeamAreRefusedWithoutALogLine) {
  TempDir scratch;
  // The same client program, unsigned.
  const fs::path unsignedClient = scratch.path() / "quorbi-helperctl";
  fs::copy_file(binDir() / "quorbi-helperctl", unsignedClient);

  // The same program signed by another team under the same root.
  const fs::path otherTeamClient = scratch.path() / "other-helperctl";
  fs::copy_file(binDir() / "quorbi-helperctl", otherTeamClient);
  const Identity other = issueOtherTeamIdentity(scratch.path());
  ProcessResult signedOther =
      run({(binDir() / "quorbi-codesign").string(), "sign", "--key", other.key.string(), "--cert",
           other.certificate.string(), "--identifier", "io.quorbi.desktop", otherTeamClient.string()});
  ASSERT_EQ(signedOther.exitCode, 0) << signedOther.err;

  for (const fs::path& client : {unsignedClient, otherTeamClient}) {
    SCOPED_TRACE(client.string());
    ProcessResult r = helperctl(client, bundle->helper->socketPath(), {"launch", "nosuch"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
  }
  // The signed client still works, and nothing was logged for the refused ones.
  EXPECT_EQ(bundle->ctl({"version"}).out, "1\n");
  EXPECT_EQ(bundle->helper->logLines().size(), logBefore);
}

// Each of these needs a bundle of its own, arranged so that one later stage
// of the pipeline fails.
TEST(HelperEndToEndStages, BundleSignatureAndSpawnFailures) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Row {
    const char* name;
    std::function<void(const fs::path& app)> arrange;
    fs::path helperPath;  // relative to the bundle's parent
    std::function<std::string(const fs::path& app)> errorText;
  };
  const std::vector<Row> rows = {
      {"no bundle",
       [](const fs::path& app) { fs::rename(app, app.parent_path() / "Quorbi.dir"); },
       "Quorbi.dir/Contents/MacOS/quorbi-helper",
       [](const fs::path&) { return std::string("Could not resolve bundled sidecar: helper is not running from inside an .app bundle"); }},
      {"sidecar missing",
       [](const fs::path& app) { fs::remove(app / "Contents/Resources/quorbinetcap"); },
       "Quorbi.app/Contents/MacOS/quorbi-helper",
       [](const fs::path& app) {
         return "Could not resolve bundled sidecar: quorbinetcap not found under " + app.string() +
                " (looked in Contents/Resources, Contents/MacOS)";
       }},
      {"bad signature",
       [](const fs::path& app) {
         std::fstream f(app / "Contents/Resources/quorbinetcap", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         char c = 0;
         f.read(&c, 1);
         f.seekp(100);
         c = static_cast<char>(c ^ 0x01);
         f.write(&c, 1);
       },
       "Quorbi.app/Contents/MacOS/quorbi-helper",
       [](const fs::path& app) {
         return "Sidecar signature check failed: requirement not satisfied for " +
                (app / "Contents/Resources/quorbinetcap").string() + " (OSStatus ";
       }},
      {"spawn failure",
       [](const fs::path& app) { chmod((app / "Contents/Resources/quorbinetcap").c_str(), 0644); },
       "Quorbi.app/Contents/MacOS/quorbi-helper",
       [](const fs::path& app) {
         return "Failed to launch sidecar: posix_spawn(" + (app / "Contents/Resources/quorbinetcap").string() +
                ") failed: Permission denied";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path app = dir.path() / "Quorbi.app";
    makeBundle(app);
    row.arrange(app);
    HelperProcess helper(dir.path() / row.helperPath, dir.path() / "helper.sock", dir.path() / "helper.log");
    const fs::path client = dir.path() / row.helperPath.parent_path() / "quorbi-helperctl";
    ProcessResult r = helperctl(client, helper.socketPath(), {"launch", "pcap", "1"});
    EXPECT_EQ(r.exitCode, 1);
    const std::string expected = row.errorText(app);
    // The signature status is whatever the check reported; everything up to it is exact.
    if (expected.ends_with("(OSStatus ")) {
      EXPECT_EQ(r.err.substr(0, expected.size()), expected);
      EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, expected + "\n");
    }
    ASSERT_TRUE(helper.waitForLogLines(2));
    std::vector<std::string> lines = helper.logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "quorbi-helper: launchSidecar(pcap) failed: " + r.err.substr(0, r.err.size() - 1));
  }
}

TEST(HelperIdentity, PropertyListIsEmbeddedInTheExecutable) {
  TempDir dir;
  const fs::path dumped = dir.path() / "Info.plist";
  ProcessResult dump = run({"/usr/bin/objcopy", "--dump-section", "__info_plist=" + dumped.string(),
                            (binDir() / "quorbi-helper").string(), (dir.path() / "copy").string()});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  const std::string bytes = readFile(dumped);
  ASSERT_FALSE(bytes.empty());
  EXPECT_NE(bytes.back(), '\0');

  const std::string script =
      "import plistlib, sys, json\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "print(json.dumps(d, sort_keys=True))\n";
  ProcessResult parsed = run({"/usr/bin/python3", "-c", script, dumped.string()});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  const std::string team = QUORBI_TEAM_ID;
  const std::string expected =
      "{\"CFBundleExecutable\": \"quorbi-helper\", \"CFBundleIdentifier\": \"io.quorbi.desktop.helper\", "
      "\"CFBundleInfoDictionaryVersion\": \"6.0\", \"CFBundleName\": \"quorbi-helper\", "
      "\"CFBundlePackageType\": \"APPL\", \"CFBundleShortVersionString\": \"1.0\", \"CFBundleVersion\": \"1\", "
      "\"LSMinimumSystemVersion\": \"13.0\", \"SMAuthorizedClients\": [\"anchor apple generic and identifier "
      "\\\"io.quorbi.desktop\\\" and certificate leaf[subject.OU] = \\\"" + team + "\\\"\"]}\n";
  EXPECT_EQ(parsed.out, expected);
}

TEST(HelperStartUp, ReportsReadinessOnceAndKeepsNoLibsystemdMapped) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root; this test needs root";
  NotifiedHelper started;
  HelperProcess& helper = *started.helper;
  const fs::path& app = started.app;
  const std::string readiness = started.next(5000);
  ASSERT_NE(readiness, "(none)") << "no readiness notification";
  ASSERT_NE(readiness, "(error)");
  EXPECT_EQ(readiness, "READY=1");

  // It serves on, told once, with libsystemd and what it pulled in unloaded.
  ProcessResult version = helperctl(app / "Contents/MacOS/quorbi-helperctl", helper.socketPath(), {"version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, "1\n");
  EXPECT_EQ(started.next(200), "(none)") << "readiness was told more than once";
  const std::string maps = readFile("/proc/" + std::to_string(helper.pid()) + "/maps");
  ASSERT_NE(maps.find("libcrypto"), std::string::npos) << "not the helper's memory map";
  EXPECT_EQ(maps.find("libsystemd"), std::string::npos);
  EXPECT_EQ(maps.find("libgcrypt"), std::string::npos);
}

namespace {

// A client process left running: its standard input and output are pipes
// of the test's.
struct RunningClient {
  RunningClient(const fs::path& client, const fs::path& socket, const std::vector<std::string>& arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<std::string> argv = {client.string(), "--socket", socket.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cArgv;
    for (std::string& a : argv) cArgv.push_back(a.data());
    cArgv.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::dup2(in[0], 0) != 0 || ::dup2(out[1], 1) != 1) ::_exit(126);
      char path[] = "PATH=/usr/bin:/bin";
      char* envp[] = {path, nullptr};
      ::execve(cArgv[0], cArgv.data(), envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = core::FileHandle(in[1]);
    output = core::FileHandle(out[0]);
  }
  ~RunningClient() {
    input.reset();
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
  }
  // Writes line and reads as many bytes back (bounded by a safety time).
  std::string roundTrip(const std::string& line) {
    if (::write(input.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    std::string echoed;
    while (echoed.size() < line.size()) {
      pollfd readable{output.get(), POLLIN, 0};
      if (::poll(&readable, 1, 20000) != 1) return echoed + "(no more)";
      char buffer[256];
      const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n <= 0) return echoed + "(closed)";
      echoed.append(buffer, static_cast<size_t>(n));
    }
    return echoed;
  }
  pid_t pid = -1;
  core::FileHandle input;
  core::FileHandle output;
};

}  // namespace

// systemd's stop: the helper says it is stopping, closes its idle
// connections, exits 0 and leaves its sidecars running: a held capture
// still answers once the helper is gone. No line is logged for the stop.
TEST(HelperStop, TellsSystemdExitsZeroAndLeavesItsSidecarsRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root; this test needs root";
  NotifiedHelper started;
  HelperProcess& helper = *started.helper;
  const fs::path& app = started.app;
  const auto nextNotification = [&] { return started.next(20000); };
  ASSERT_EQ(nextNotification(), "READY=1");

  RunningClient capture(app / "Contents/MacOS/quorbi-helperctl", helper.socketPath(),
                        {"launch", "--bridge", "pcap", std::to_string(getpid())});
  ASSERT_EQ(capture.roundTrip("before\n"), "before\n");
  ASSERT_TRUE(helper.waitForLogLines(2));

  EXPECT_EQ(helper.stop(), 0);
  EXPECT_EQ(nextNotification(), "STOPPING=1");
  EXPECT_EQ(capture.roundTrip("after\n"), "after\n") << "the sidecar ended with the helper";
  const std::vector<std::string> lines = helper.logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(lines[1].rfind("quorbi-helper: launched quorbinetcap (pid ", 0), 0u) << lines[1];
}

namespace {

// Starts the helper the way systemd would, with extra command-line arguments:
// systemd-socket-activate listens on a socket of the test's own and hands it
// over on the first connection, so a helper that wrongly started serving
// would serve there, never on the system's socket. Returns the exit status
// (-1 when it had to be killed) and what the helper wrote.
ProcessResult startWithArguments(const fs::path& helper, const std::vector<std::string>& arguments) {
  TempDir dir;
  const fs::path socket = dir.path() / "helper.sock", log = dir.path() / "helper.log";
  std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l", socket.string(), helper.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv = onTheTestedKernel(argv);
  std::vector<char*> cArgv;
  for (std::string& a : argv) cArgv.push_back(a.data());
  cArgv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* envp[] = {path.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    leaveClientGroup();
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (logFd < 0 || ::dup2(logFd, 2) != 2) ::_exit(126);
    ::execve(cArgv[0], cArgv.data(), envp);
    ::_exit(127);
  }
  // One connection starts the helper; it is retried while the socket is not
  // yet listening.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  bool connected = false;
  for (int i = 0; i < 500 && !connected; ++i) {
    core::FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A safety bound, not a timing check: a helper that serves never exits.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProcessResult result;
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.err = readFile(log);
  return result;
}

}  // namespace

TEST(HelperStartUp, RefusesArgumentsAndRefusesToRunWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "starts the helper as root and as another user; needs root";
  const fs::path helper = binDir() / "quorbi-helper";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
  } rows[] = {
      {"an option", {"--socket", "/tmp/x"}, "quorbi-helper: takes no arguments, refusing to start (first argument: --socket)"},
      {"help", {"--help"}, "quorbi-helper: takes no arguments, refusing to start (first argument: --help)"},
      {"an empty argument", {""}, "quorbi-helper: takes no arguments, refusing to start (first argument: )"},
      {"a line feed, escaped", {"a\nquorbi-helper: starting"},
       "quorbi-helper: takes no arguments, refusing to start (first argument: a\\nquorbi-helper: starting)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult r = startWithArguments(helper, row.arguments);
    EXPECT_EQ(r.exitCode, 2);
    // systemd-socket-activate's own lines come first; the helper's one line
    // is the last, and no start line was written.
    EXPECT_TRUE(r.err.ends_with("\n" + row.line + "\n")) << r.err;
    EXPECT_EQ(r.err.find(kStartLine), std::string::npos) << r.err;
  }

  // Not root: it says so, and serves nothing (it would first have had to
  // bind the compiled-in socket, which this user cannot). The build tree may
  // lie in a directory other users cannot enter (a clone into `mktemp -d`),
  // so the other user runs a copy from a directory it can reach.
  TempDir reachable;
  const fs::path copy = reachable.path() / "quorbi-helper";
  fs::copy_file(helper, copy);
  fs::permissions(copy, fs::perms(0755));
  RunOptions nobody;
  nobody.uid = 65534;
  const ProcessResult unprivileged = run({copy.string()}, nobody);
  EXPECT_EQ(unprivileged.exitCode, 4);
  EXPECT_EQ(unprivileged.err, "quorbi-helper: must run as root, refusing to start (running as uid 65534)\n");
  // Arguments are judged first, whoever runs it.
  const ProcessResult both = run({copy.string(), "-v"}, nobody);
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_EQ(both.err, "quorbi-helper: takes no arguments, refusing to start (first argument: -v)\n");
}

// scripts/run-demo (`make run`) replaces a socket file nobody listens on, and
// never one that is served: a second `make run`, or the package's socket unit.
// A stand-in for systemd-socket-activate records how it was started instead
// of serving.
TEST(RunDemo, ReplacesOnlyAStaleSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "run-demo runs only as root";
  TempDir dir;
  const fs::path fakeBin = dir.path() / "bin", socket = dir.path() / "run/helper.sock";
  fs::create_directories(fakeBin);
  fs::create_directories(socket.parent_path());
  {
    std::ofstream(fakeBin / "systemd-socket-activate")
        << "#!/bin/sh\nif [ -e \"$2\" ]; then echo \"$2 still there\"; else echo \"activating $*\"; fi\n";
  }
  fs::permissions(fakeBin / "systemd-socket-activate", fs::perms(0755));
  const fs::path build = binDir().parent_path();
  const fs::path helper = build / "demo/Quorbi.app/Contents/MacOS/quorbi-helper";
  RunOptions options;
  options.environment = {"PATH=" + fakeBin.string() + ":/usr/bin:/bin"};
  const auto runDemo = [&] {
    return run({"/bin/sh", (sourceDir() / "scripts/run-demo").string(), build.string(), socket.string()}, options);
  };
  const auto bindSocket = [&] {
    core::FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };

  {
    SCOPED_TRACE("a live listener");
    core::FileHandle listening = bindSocket();
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    const ProcessResult r = runDemo();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "run-demo: " + socket.string() +
                         " is in use (another make run, or the installed quorbi-helper.socket); stop that first, or "
                         "configure this tree with another -DQUORBI_SOCKET_PATH\n");
    // Still there, and still the listener's: a client gets through.
    core::FileHandle client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::remove(socket);
  }
  for (const bool leftBehind : {true, false}) {
    SCOPED_TRACE(leftBehind ? "a stale socket" : "no socket");
    // A socket bound and closed without listening: its file stays, and
    // connecting to it is refused.
    if (leftBehind) bindSocket();
    ASSERT_EQ(fs::is_socket(socket), leftBehind);
    const ProcessResult r = runDemo();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("activating -l " + socket.string() + " " + helper.string() + "\n")) << r.out;
  }
}

// The older kernel's mode stands or falls with the launcher's filter: the
// three newer options get the answer a kernel without them gives, everything
// else is untouched, and a helper started in that mode is the launched process
// (HelperProcess checks that it runs under the filter).
TEST(OlderKernelLauncher, AnswersOnlyTheNewerSocketOptionsAsAKernelWithoutThemDoes) {
  const std::string others =
      "getsockopt SO_PEERCRED 0\n"
      "setsockopt SO_PASSCRED 0\n"
      "getsockopt SO_TYPE 0\n";
  const ProcessResult filtered = run({QUORBI_TEST_OLDER_KERNEL_LAUNCHER, QUORBI_TEST_SOCKET_OPTION_PROBE});
  EXPECT_EQ(filtered.exitCode, 0) << filtered.err;
  EXPECT_EQ(filtered.out,
            "getsockopt SO_PEERPIDFD ENOPROTOOPT\n"
            "setsockopt SO_PASSPIDFD ENOPROTOOPT\n"
            "setsockopt SO_PASSRIGHTS ENOPROTOOPT\n" +
                others);
  // Without it, this kernel's own answers: the options it has succeed.
  const ProcessResult direct = run({QUORBI_TEST_SOCKET_OPTION_PROBE});
  EXPECT_EQ(direct.exitCode, 0) << direct.err;
  EXPECT_TRUE(direct.out.ends_with(others)) << direct.out;
  RecordProperty("thisKernel", direct.out);

  const ProcessResult unusable = run({QUORBI_TEST_OLDER_KERNEL_LAUNCHER, "/nonexistent/program"});
  EXPECT_EQ(unusable.exitCode, 127);
  EXPECT_EQ(unusable.err, "older-kernel: cannot execute /nonexistent/program: No such file or directory\n");
}
