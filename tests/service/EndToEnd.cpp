#include "EndToEnd.h"

#include "core/Io.h"
#include "core/FileHandle.h"
#include "quorbi/BuildSettings.h"
#include "support/Eventually.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace e2e {

using quorbi::testing::eventually;

// A file that cannot be opened gives an empty string and no exception. The log readers below rely
// on this while the log does not exist yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// The pointers lead into the given strings, so these must stay alive and unchanged until execve().
// The closing null marks the end of the list for it.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void leaveClientGroup() noexcept {
  const gid_t real = ::getgid();
  // A child still in the group would stand for a securely started client:
  // it ends rather than go on as something it is not.
  if (::setresgid(real, real, real) != 0) ::_exit(126);
}

bool becomeClientUser(uid_t uid) noexcept {
  const gid_t effective = ::getegid();
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, effective, effective) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (options.uid) return quorbi::testing::runProcess(argv, options);
  // The hook is a plain function and cannot be chained to the group's
  // leaving: a run as root takes none of its own.
  if (options.inChild != nullptr) throw std::invalid_argument("e2e::run: a child hook needs a uid");
  RunOptions asRoot = options;
  asRoot.inChild = leaveClientGroup;
  return quorbi::testing::runProcess(argv, asRoot);
}

fs::path binDir() { return QUORBI_TEST_BIN_DIR; }
fs::path sidecarDir() { return QUORBI_TEST_SIDECAR_DIR; }
fs::path identityDir() { return QUORBI_TEST_IDENTITY_DIR; }
fs::path sourceDir() { return QUORBI_TEST_SOURCE_DIR; }

bool olderKernelMode() {
  const char* mode = std::getenv("QUORBI_TEST_OLDER_KERNEL");
  return mode != nullptr && std::string(mode) == "1";
}

std::vector<std::string> onTheTestedKernel(std::vector<std::string> argv) {
  if (!olderKernelMode()) return argv;
  std::vector<std::string> launched = {QUORBI_TEST_OLDER_KERNEL_LAUNCHER};
  launched.insert(launched.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return launched;
}

namespace {

void makeBundleFor(const fs::path& app, const std::string& clientGroup) {
  ProcessResult r = run({(sourceDir() / "scripts/make-bundle").string(), app.string(), binDir().string(),
                         sidecarDir().string(), identityDir().string(), clientGroup});
  if (r.exitCode != 0) throw std::runtime_error("make-bundle failed: " + r.err);
}

}  // namespace

void makeBundle(const fs::path& app) { makeBundleFor(app, QUORBI_CLIENT_GROUP); }

void makeBundleWithoutSecureStart(const fs::path& app) {
  makeBundleFor(app, "OFF");
  const fs::path helper = app / "Contents/MacOS/quorbi-helper";
  fs::copy_file(binDir() / "quorbi-helper-without-secure-start", helper, fs::copy_options::overwrite_existing);
  sign(helper, "io.quorbi.desktop.helper");
}

void sign(const fs::path& file, const std::string& identifier) {
  ProcessResult r = run({(binDir() / "quorbi-codesign").string(), "sign", "--key",
                         (identityDir() / "team.key").string(), "--cert", (identityDir() / "team.pem").string(),
                         "--identifier", identifier, file.string()});
  if (r.exitCode != 0) throw std::runtime_error("signing failed: " + r.err);
}

// The certificate is issued by the same root as the team's own but with another OU, so its chain
// holds and the team is what differs. Both files stay in the given directory, which must last as
// long as the identity is used.
Identity issueOtherTeamIdentity(const fs::path& directory) {
  const Identity identity{directory / "other.key", directory / "other.pem"};
  const fs::path request = directory / "other.csr", extensions = directory / "other.cnf";
  {
    // The stream is a temporary that is closed at the end of the statement, so openssl reads a
    // complete file.
    std::ofstream(extensions)
        << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
  }
  ProcessResult made = run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", identity.key.string(), "-subj", "/CN=Other Team/OU=OTHERTEAM1", "-out",
                            request.string()});
  if (made.exitCode != 0) throw std::runtime_error("openssl req failed: " + made.err);
  // The serial file stays in directory: tests running at once must not share one.
  ProcessResult issued = run({"/usr/bin/openssl", "x509", "-req", "-in", request.string(), "-CA",
                              (identityDir() / "root.pem").string(), "-CAkey", (identityDir() / "root.key").string(),
                              "-CAserial", (directory / "root.srl").string(), "-CAcreateserial", "-days", "2",
                              "-extfile", extensions.string(), "-out", identity.certificate.string()});
  if (issued.exitCode != 0) throw std::runtime_error("openssl x509 failed: " + issued.err);
  return identity;
}

namespace {

// LimitNOFILE= of the service unit, soft and hard alike.
rlimit unitDescriptorLimit() {
  std::istringstream unit(readFile(sourceDir() / "packaging/systemd/quorbi-helper.service.in"));
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("LimitNOFILE=", 0) == 0) {
      const rlim_t limit = std::stoul(line.substr(std::strlen("LimitNOFILE=")));
      return rlimit{limit, limit};
    }
  }
  throw std::runtime_error("the service unit sets no LimitNOFILE=");
}

}  // namespace

HelperProcess::HelperProcess(const fs::path& helperExecutable, const fs::path& socketPath, const fs::path& logPath,
                             const std::vector<std::string>& environment)
    : socketPath_(socketPath), logPath_(logPath) {
  std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l", socketPath.string()};
  for (const std::string& entry : environment) {
    argv.push_back("-E");
    argv.push_back(entry);
  }
  argv.push_back(helperExecutable.string());
  argv = onTheTestedKernel(argv);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  std::vector<char*> cArgv = cStrings(argv);
  std::vector<char*> cEnv = cStrings(env);
  const rlimit descriptors = unitDescriptorLimit();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies (a crash, a ctest timeout) takes its helper with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    leaveClientGroup();
    // The descriptors the unit gives the helper, not the few a shell has:
    // a test that holds hundreds of connections must not meet a limit the
    // installed helper never has. Where the hard limit cannot be raised,
    // the soft one goes as far as it allows.
    if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
      rlimit current{};
      if (getrlimit(RLIMIT_NOFILE, &current) == 0) {
        current.rlim_cur = std::min(descriptors.rlim_cur, current.rlim_max);
        setrlimit(RLIMIT_NOFILE, &current);
      }
    }
    int nullFd = open("/dev/null", O_RDWR);
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (nullFd < 0 || logFd < 0) _exit(126);
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execve(cArgv[0], cArgv.data(), cEnv.data());
    _exit(127);
  }
  try {
    waitUntilServing();
    if (olderKernelMode()) {
      // The filter is inherited through every exec: mode 2 is a filter.
      const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
      if (status.find("\nSeccomp:\t2\n") == std::string::npos) {
        throw std::runtime_error("the helper does not run under the older kernel's filter:\n" + status);
      }
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws: end the
    // helper here, or it would outlive the test.
    kill(pid_, SIGKILL);
    int status = 0;
    (void)core::retryOnInterrupt([&] { return waitpid(pid_, &status, 0); });
    throw;
  }
}

void HelperProcess::waitUntilServing() {
  // systemd-socket-activate listens first and starts the helper on the
  // first connection attempt. The socket is opened to every local user, as
  // the socket unit does (SocketMode=0666); then one connection from this
  // (unsigned, hence refused) process starts the helper, which is ready
  // once it has logged its start line.
  if (!eventually([&] { return fs::is_socket(socketPath_); }, std::chrono::seconds(5))) throw std::runtime_error("socket did not appear: " + readFile(logPath_));
  chmod(socketPath_.c_str(), 0666);
  // The socket file exists a moment before systemd-socket-activate listens on
  // it, so a refused connection is tried again for a while.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
  const bool connected = eventually(
      [&] {
        core::FileHandle fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      },
      std::chrono::seconds(5));
  if (!connected) throw std::runtime_error("cannot connect to " + socketPath_.string());
  if (!waitForLogLines(1)) throw std::runtime_error("helper did not start: " + readFile(logPath_));
}

// Waiting after SIGTERM reaps the process and ensures it has ended before the test goes on to
// remove its files.
HelperProcess::~HelperProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    (void)core::retryOnInterrupt([&] { return waitpid(pid_, &status, 0); });
  }
}

int HelperProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  (void)core::retryOnInterrupt([&] { return waitpid(pid_, &status, 0); });
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> HelperProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream text(readFile(logPath_));
  for (std::string line; std::getline(text, line);) {
    // Searching backwards from position 0 can match only at the start of the line. Lines without
    // the prefix, such as the activator's own messages in the same log, are left out.
    if (line.rfind("quorbi-helper: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

bool HelperProcess::waitForLogLines(size_t count) const {
  return eventually([&] { return logLines().size() >= count; }, std::chrono::seconds(5));
}

ProcessResult helperctl(const fs::path& client, const fs::path& socketPath, const std::vector<std::string>& arguments,
                        const RunOptions& options) {
  std::vector<std::string> argv = {client.string(), "--socket", socketPath.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, options);
}

}  // namespace e2e
