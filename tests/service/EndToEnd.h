// Shared fixtures for tests that run the real helper executable: a signed
// bundle in a temporary directory, the helper started exactly as systemd
// would start it (through systemd-socket-activate), and client processes
// run under chosen uids.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace e2e {

namespace fs = std::filesystem;

using ProcessResult = quorbi::testing::ProcessResult;
using RunOptions = quorbi::testing::RunOptions;

// The whole content of a file; empty when it cannot be read.
std::string readFile(const fs::path& path);

// The test binaries that talk to the helper themselves are installed as its
// clients (tests/CMakeLists.txt) and start securely, with the client group as
// their effective group. A forked child that runs something else as root
// gives that group up first, as a service manager's child would not have
// it; one that stands for another user's client keeps it as its effective
// group, as that user running the installed client has it. Both make system
// calls only, for forked children.
void leaveClientGroup() noexcept;
// Supplementary groups none, real and saved gid and uid uid; true on success.
[[nodiscard]] bool becomeClientUser(uid_t uid) noexcept;

// Runs argv[0] with the arguments and waits for it (runProcess). Without a
// uid the child leaves the client group first; a hook of its own (inChild)
// is for runs under a uid only.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

using TempDir = quorbi::testing::TempDir;

// Where the build put what the bundle is made from.
fs::path binDir();
fs::path sidecarDir();
fs::path identityDir();
fs::path sourceDir();

// Lays out and signs a bundle at app (scripts/make-bundle), its client
// installed for the build's secure start.
void makeBundle(const fs::path& app);

// The same bundle in the other mode: the helper built without the secure
// start, its client installed plain (0755), for tests of what the other
// running-client checks refuse on their own.
void makeBundleWithoutSecureStart(const fs::path& app);

// Signs file with the development identity under the given identifier.
void sign(const fs::path& file, const std::string& identifier);

// A signing identity of another team (subject OU OTHERTEAM1) under the
// development root, made in directory: its key and its certificate.
struct Identity {
  fs::path key;
  fs::path certificate;
};
Identity issueOtherTeamIdentity(const fs::path& directory);

// The older kernel's mode, which a second registration of the tests that run
// the helper turns on (QUORBI_TEST_OLDER_KERNEL=1): every helper they start
// runs under the older-kernel launcher's seccomp filter
// (tests/support/OlderKernelLauncher.cpp), as on a kernel without
// SO_PEERPIDFD, SO_PASSPIDFD and SO_PASSRIGHTS.
bool olderKernelMode();

// The command that starts argv as this run tests it: argv itself, or in the
// older kernel's mode argv through the launcher, which then becomes it.
std::vector<std::string> onTheTestedKernel(std::vector<std::string> argv);

// A running helper, started through systemd-socket-activate on its own
// socket, its standard error captured to a log file. In the older kernel's
// mode it is checked to run under the launcher's filter.
class HelperProcess {
 public:
  // environment: VAR=VALUE entries systemd-socket-activate sets for the
  // helper (as a unit's Environment= would), besides its own LISTEN_*.
  HelperProcess(const fs::path& helperExecutable, const fs::path& socketPath, const fs::path& logPath,
                const std::vector<std::string>& environment = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Stops the helper as systemd does (SIGTERM) and waits for it: its exit
  // status, or -1 when a signal ended it.
  int stop();
  [[nodiscard]] const fs::path& socketPath() const { return socketPath_; }

  // The helper's own log lines ("quorbi-helper: ..."), in order.
  [[nodiscard]] std::vector<std::string> logLines() const;

  // Waits (bounded) until the log holds at least count helper lines.
  bool waitForLogLines(size_t count) const;

 private:
  void waitUntilServing();

  pid_t pid_ = -1;
  fs::path socketPath_;
  fs::path logPath_;
};

// Runs quorbi-helperctl (or another client executable) against the helper.
ProcessResult helperctl(const fs::path& client, const fs::path& socketPath, const std::vector<std::string>& arguments,
                        const RunOptions& options = {});

}  // namespace e2e
