// The person a connected peer is charged to, as the accepting thread tells
// it: its own uid in the helper's namespace, the owner of its outermost
// namespace below the helper's otherwise, however deep, and nothing for a
// peer already gone. A namespace's answer is remembered only while the
// namespace is held, and no more namespaces are held than the bound.
#include "trust/internal/Person.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace trust::internal {
namespace {

bool writeFile(const char* path, const char* text, std::size_t length) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  ::close(fd);
  return written;
}

// A listening socket in the abstract namespace, which a process in any user
// namespace of this network namespace can reach.
class Listening {
 public:
  Listening() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address_.sun_family = AF_UNIX;
    std::snprintf(address_.sun_path + 1, sizeof address_.sun_path - 1, "quorbi-person-test-%d",
                  static_cast<int>(::getpid()));
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(address_.sun_path + 1));
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address_), length_) != 0 || ::listen(fd_.get(), 64) != 0) {
      fd_.reset();
    }
  }
  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const sockaddr_un& address() const { return address_; }
  [[nodiscard]] socklen_t length() const { return length_; }

 private:
  core::FileHandle fd_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

// A process of uid owner, depth user namespaces down (each mapping only the
// uid of the one above as its root), connected to the listening socket and
// kept until the peer is ended.
class Peer {
 public:
  Peer(const Listening& listening, uid_t owner, int depth) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    // Everything the child writes is made before the fork.
    std::vector<std::string> maps;
    for (int level = 0; level < depth; ++level) {
      maps.push_back("0 " + std::to_string(level == 0 ? owner : 0) + " 1\n");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(owner, owner, owner) != 0 ||
          ::setresuid(owner, owner, owner) != 0 ||
          // Made undumpable by the change of uid, its /proc files would stay
          // root's, and its maps could not be written.
          ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
        ::_exit(2);
      }
      for (const std::string& map : maps) {
        if (::unshare(CLONE_NEWUSER) != 0 || !writeFile("/proc/self/setgroups", "deny", 4) ||
            !writeFile("/proc/self/uid_map", map.c_str(), map.size()) ||
            !writeFile("/proc/self/gid_map", map.c_str(), map.size())) {
          ::_exit(3);
        }
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&listening.address()), listening.length()) != 0) {
        ::_exit(4);
      }
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
      (void)!::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    const bool connected = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (connected) socket_ = core::FileHandle(::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  ~Peer() { end(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The helper's side of the connection, and the peer's credentials.
  [[nodiscard]] int socket() const { return socket_.get(); }
  [[nodiscard]] std::optional<PeerCredentials> credentials() const {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (!socket_ || ::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
  }
  // Ends the process and reaps it; the connection stays open.
  void end() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  core::FileHandle socket_;
};

std::optional<uid_t> personOf(PeerPersons& persons, const Peer& peer) {
  const auto credentials = peer.credentials();
  if (!credentials) return std::nullopt;
  return persons.of(peer.socket(), *credentials, PeerPersons::Clock::now());
}

// Each test runs both ways to the peer's namespace: through its pidfd, and
// through its /proc directory as on kernels before 6.11.
class PeerPersonsBothWays : public ::testing::TestWithParam<bool> {};

TEST_P(PeerPersonsBothWays, AreTheOwnersOfTheOutermostNamespaceAndRememberedOnlyWhileHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  Listening listening;
  ASSERT_TRUE(listening.ok());
  PeerPersons persons(GetParam());

  struct Case {
    uid_t owner;
    int depth;
  };
  // The helper's own namespace, one below, and three below: the owner each
  // time, whatever uid the peer runs as inside.
  for (const Case c : {Case{4701, 0}, Case{4702, 1}, Case{4703, 3}}) {
    Peer peer(listening, c.owner, c.depth);
    ASSERT_GE(peer.socket(), 0) << c.depth;
    EXPECT_EQ(personOf(persons, peer), std::optional<uid_t>(c.owner)) << c.depth << " below";
  }
  // Only the namespaces below the helper's are remembered.
  EXPECT_EQ(persons.known(), 2U);

  // A namespace whose last process has gone is still held while it is
  // remembered; once given up, its inode number may pass to a namespace of
  // another owner, which must be told as its own.
  {
    Peer gone(listening, 4704, 1);
    EXPECT_EQ(personOf(persons, gone), std::optional<uid_t>(4704));
  }

  // Many namespaces: the bound holds, and each is still told right, the
  // ones made after the first were given up included.
  for (uid_t owner = 4800; owner < 4800 + PeerPersons::kKnownNamespaces + 4; ++owner) {
    Peer peer(listening, owner, 1);
    EXPECT_EQ(personOf(persons, peer), std::optional<uid_t>(owner));
  }
  EXPECT_EQ(persons.known(), PeerPersons::kKnownNamespaces);

  // Unused for their time, they are all given up.
  const auto now = PeerPersons::Clock::now();
  EXPECT_TRUE(persons.forgetStale(now).has_value());
  EXPECT_EQ(persons.known(), PeerPersons::kKnownNamespaces);
  EXPECT_FALSE(persons.forgetStale(now + PeerPersons::kKnownFor).has_value());
  EXPECT_EQ(persons.known(), 0U);
}

TEST_P(PeerPersonsBothWays, APeerAlreadyGoneHasNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  Listening listening;
  ASSERT_TRUE(listening.ok());
  PeerPersons persons(GetParam());
  for (const int depth : {0, 1}) {
    Peer peer(listening, 4710, depth);
    const auto credentials = peer.credentials();
    ASSERT_TRUE(credentials);
    peer.end();
    EXPECT_EQ(persons.of(peer.socket(), *credentials, PeerPersons::Clock::now()), std::nullopt) << depth << " below";
  }
}

INSTANTIATE_TEST_SUITE_P(PeerPersons, PeerPersonsBothWays, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& way) { return way.param ? "Pidfd" : "Proc"; });

}  // namespace
}  // namespace trust::internal
