#include "HelperFaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace e2e;

namespace faults {

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string pidText() { return std::to_string(getpid()); }

std::string roundTrip(const quorbi::FileHandle& handle, const std::string& text) {
  EXPECT_EQ(::write(handle.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::shutdown(handle.get(), SHUT_WR);
  return readToEnd(handle.get());
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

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

StopsHelper::~StopsHelper() {
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

void standInForNetcap(const Bundle& bundle, const fs::path& program) {
  fs::remove(bundle.sidecar());
  fs::copy_file(program, bundle.sidecar());
  fs::permissions(bundle.sidecar(), fs::perms(0755));
  sign(bundle.sidecar(), "io.quorbi.desktop.quorbinetcap");
}

bool comesToServe(const Bundle& bundle) {
  return eventually([&] {
    try {
      return bundle.connect().getVersion() == "1";
    } catch (const quorbi::HelperClientError&) {
      return false;
    }
  });
}

void recordVictim(const std::string& path, const char* property) {
  const VictimRound round = versionAs(kVictim, path);
  EXPECT_EQ(round.status, 0) << "the other user was not served during the attack";
  ::testing::Test::RecordProperty(property, std::to_string(round.took.count()));
}

}  // namespace faults
