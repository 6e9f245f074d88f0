// Socket activation: the test binary re-executes itself with a listening
// socket at descriptor 3 and the LISTEN_* variables set for its own pid, the
// way systemd starts the helper, and the child role checks the adoption.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "ipc/internal/Socket.h"

namespace ipc::internal {
namespace {

constexpr const char* kRoleVariable = "QUORBI_IPC_TEST_ACTIVATION_ROLE";

bool inChildRole(const char* role) {
  const char* value = std::getenv(kRoleVariable);
  return value != nullptr && std::strcmp(value, role) == 0;
}

// Runs this test binary again as a child with count sockets from 3 on.
int runActivatedChild(const char* testName, const char* role, int count) {
  int sockets[2] = {-1, -1};
  for (int i = 0; i < count; ++i) {
    sockets[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sa_family_t family = AF_UNIX;  // an address of the family alone autobinds an abstract name
    EXPECT_EQ(::bind(sockets[i], reinterpret_cast<const sockaddr*>(&family), sizeof family), 0);
    EXPECT_EQ(::listen(sockets[i], 1), 0);
    // Out of the way of 3 and 4, so the child's dup2 always makes a fresh,
    // inheritable copy.
    const int high = ::fcntl(sockets[i], F_DUPFD_CLOEXEC, 100);
    ::close(sockets[i]);
    sockets[i] = high;
  }
  std::string self(4096, '\0');
  self.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", self.data(), self.size())));
  std::string filter = std::string("--gtest_filter=Activation.") + testName;
  std::string roleVariable = std::string(kRoleVariable) + "=" + role;
  std::string fdsVariable = "LISTEN_FDS=" + std::to_string(count);
  // LISTEN_PID is written by the child itself, digits only, after fork.
  std::string pidVariable = "LISTEN_PID=0000000000";
  char* argv[] = {self.data(), filter.data(), nullptr};
  char* envp[] = {roleVariable.data(), fdsVariable.data(), pidVariable.data(), nullptr};

  const pid_t child = ::fork();
  if (child == 0) {
    char* digits = pidVariable.data() + std::strlen("LISTEN_PID=");
    unsigned long pid = static_cast<unsigned long>(::getpid());
    char reversed[16];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + pid % 10);
      pid /= 10;
    } while (pid != 0);
    for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
    digits[n] = '\0';
    for (int i = 0; i < count; ++i) {
      if (::dup2(sockets[i], 3 + i) < 0) ::_exit(100);  // the copy is inheritable
    }
    ::execve(argv[0], argv, envp);
    ::_exit(101);
  }
  for (int i = 0; i < count; ++i) ::close(sockets[i]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Activation, AdoptsTheOnePassedSocket) {
  if (inChildRole("one")) {
    core::FileHandle socket = adoptActivatedSocket();
    EXPECT_EQ(socket.get(), 3);
    EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(3, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);  // not passed on to children
    return;
  }
  EXPECT_EQ(runActivatedChild("AdoptsTheOnePassedSocket", "one", 1), 0);
}

TEST(Activation, RefusesMoreThanOneSocket) {
  if (inChildRole("two")) {
    EXPECT_THROW((void)adoptActivatedSocket(), std::system_error);
    return;
  }
  EXPECT_EQ(runActivatedChild("RefusesMoreThanOneSocket", "two", 2), 0);
}

TEST(Activation, FindsNothingWithoutActivation) {
  if (std::getenv(kRoleVariable) != nullptr) return;
  ::unsetenv("LISTEN_FDS");
  EXPECT_FALSE(adoptActivatedSocket().valid());
}

}  // namespace
}  // namespace ipc::internal
