// The service unit keeps root to a short list of capabilities. These tests run
// the helper's privileged file-system and peer operations with exactly that
// list in effect, and once more with each listed capability taken away, so a
// capability that is missing from the unit, or one listed without need, shows
// up here rather than as a helper that turns every client away in production.
//
// The unit file is read from the source tree (QUORBI_SERVICE_UNIT_TEMPLATE).
// Needs root with the capabilities in question, and the uid/gid of "nobody"
// (65534) as the other user; skips otherwise.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "core/FileHandle.h"
#include "trust/internal/PeerVetting.h"
#include "ipc/internal/Socket.h"
#include "policy/SidecarAllowlist.h"
#include "support/TempDir.h"

namespace {

constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

const std::map<std::string, int>& knownCapabilities() {
  static const std::map<std::string, int> names = {
      {"CAP_NET_RAW", CAP_NET_RAW},         {"CAP_NET_ADMIN", CAP_NET_ADMIN},
      {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},   {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
      {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH}, {"CAP_KILL", CAP_KILL},
      {"CAP_CHOWN", CAP_CHOWN},             {"CAP_FOWNER", CAP_FOWNER},
      {"CAP_SETUID", CAP_SETUID},           {"CAP_SETGID", CAP_SETGID},
  };
  return names;
}

// The names after CapabilityBoundingSet= in the unit, as capability numbers.
std::set<int> unitCapabilities() {
  std::ifstream unit(QUORBI_SERVICE_UNIT_TEMPLATE);
  EXPECT_TRUE(unit) << "cannot read " << QUORBI_SERVICE_UNIT_TEMPLATE;
  std::set<int> result;
  std::string line;
  const std::string key = "CapabilityBoundingSet=";
  while (std::getline(unit, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream names(line.substr(key.size()));
    std::string name;
    while (names >> name) {
      const auto known = knownCapabilities().find(name);
      if (known == knownCapabilities().end()) {
        ADD_FAILURE() << "the unit grants " << name << ", which no case here accounts for";
        continue;
      }
      result.insert(known->second);
    }
  }
  EXPECT_FALSE(result.empty()) << "no CapabilityBoundingSet= in the unit";
  return result;
}

bool hasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto index = static_cast<unsigned>(capability);
  return (data[index / 32].effective & (1u << (index % 32))) != 0;
}

// Leaves exactly these capabilities effective and permitted in the calling process.
bool limitCapabilities(const std::set<int>& capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (const int capability : capabilities) {
    const auto index = static_cast<unsigned>(capability);
    data[index / 32].effective |= 1u << (index % 32);
    data[index / 32].permitted |= 1u << (index % 32);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs the operation in a child with exactly these capabilities; true when it succeeded.
bool succeedsWith(const std::set<int>& capabilities, const std::function<bool()>& operation) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!limitCapabilities(capabilities)) ::_exit(3);
    ::_exit(operation() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    ADD_FAILURE() << "the child running the operation did not finish normally";
    return false;
  }
  return WEXITSTATUS(status) == 0;
}

class ServiceCapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const auto& [name, capability] : knownCapabilities()) {
      if (!hasEffectiveCapability(capability)) GTEST_SKIP() << "this environment lacks " << name;
    }
    ASSERT_NO_THROW(directory_.emplace(std::filesystem::temp_directory_path(), 0700));
    root_ = directory_->path().string();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }

  // A directory of the other user's, with the given mode.
  std::string otherUsersDirectory(const std::string& name, mode_t mode) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), otherUid, otherGid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::optional<quorbi::testing::TempDir> directory_;
  std::string root_;
};

// The helper examines a pipe directory of the caller's as the caller (taking on its file-system
// uid, gid and groups, which needs CAP_SETUID and CAP_SETGID; without them every path does not
// exist); and the TUN sidecar creates its pipe there.
TEST_F(ServiceCapabilitiesTest, UnitCapabilitiesCoverTheFileSystemWork) {
  const std::string privateHome = otherUsersDirectory("home", 0700);
  const std::string pipeDirectory = privateHome + "/pipes";
  ASSERT_EQ(::mkdir(pipeDirectory.c_str(), 0755), 0);
  ASSERT_EQ(::chown(pipeDirectory.c_str(), otherUid, otherGid), 0);
  const auto examineAsCaller = [&] {
    const SidecarAllowlist::CallerIdentity caller{otherUid, otherGid, {otherGid}};
    return SidecarAllowlist::internal::directoryOwnershipProblem(pipeDirectory, caller) == std::nullopt;
  };

  struct Case {
    const char* name;
    std::function<bool()> operation;
    int needs;  // taking this capability away must make the operation fail
  };
  const Case cases[] = {
      {"examine the pipe directory as the caller (uid)", examineAsCaller, CAP_SETUID},
      {"examine the pipe directory as the caller (gid, groups)", examineAsCaller, CAP_SETGID},
      {"create a pipe in the caller's pipe directory",
       [&] {
         const std::string pipe = pipeDirectory + "/pipe";
         return ::mkfifo(pipe.c_str(), 0600) == 0 && ::unlink(pipe.c_str()) == 0;
       },
       CAP_DAC_OVERRIDE},
      {"hand the pipe to the pipe directory's owner",
       [&] {
         const std::string pipe = pipeDirectory + "/pipe";
         const core::FileHandle created(
             ::open(pipe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
         const bool handed = created && ::fchown(created.get(), otherUid, otherGid) == 0;
         return ::unlink(pipe.c_str()) == 0 && handed;
       },
       CAP_CHOWN},
  };

  const std::set<int> granted = unitCapabilities();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(succeedsWith(granted, row.operation)) << "fails with the unit's capabilities";
    std::set<int> reduced = granted;
    reduced.erase(row.needs);
    EXPECT_FALSE(succeedsWith(reduced, row.operation)) << "works without the capability the unit grants for it";
  }
}

// What the unit documents about sidecars' own privileges: a sidecar can drop root (groups, gid,
// then uid), after which it holds no capability, or give up its capabilities and stay uid 0.
TEST_F(ServiceCapabilitiesTest, UnitLetsASidecarDropRootOrItsCapabilities) {
  const auto dropRoot = [] {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(otherGid, otherGid, otherGid) == 0 &&
           ::setresuid(otherUid, otherUid, otherUid) == 0 && ::getuid() == otherUid &&
           !hasEffectiveCapability(CAP_NET_ADMIN) && !hasEffectiveCapability(CAP_DAC_OVERRIDE);
  };
  const std::set<int> granted = unitCapabilities();
  EXPECT_TRUE(succeedsWith(granted, dropRoot)) << "a sidecar cannot drop root under the unit";
  for (const int needed : {CAP_SETUID, CAP_SETGID}) {
    std::set<int> reduced = granted;
    reduced.erase(needed);
    EXPECT_FALSE(succeedsWith(reduced, dropRoot)) << "dropping root works without capability " << needed;
  }
  EXPECT_TRUE(succeedsWith(granted, [] {
    return limitCapabilities({}) && !hasEffectiveCapability(CAP_NET_ADMIN) && !hasEffectiveCapability(CAP_DAC_OVERRIDE);
  })) << "a sidecar cannot give up its capabilities under the unit";
}

// A client runs under another uid; the helper must pin it by pidfd, see that it is alive, open
// its executable and read its status and mappings through /proc, all with the unit's
// capabilities.
TEST_F(ServiceCapabilitiesTest, UnitCapabilitiesLetThePeerCheckSeeAnotherUsersClient) {
  const core::FileHandle listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listening);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "quorbi-capabilities-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file to clean up
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);

  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(release[1]);
    // An ordinary client: another uid, and non-dumpable, as the client library makes it
    // (the helper refuses a dumpable peer).
    if (::setgroups(0, nullptr) != 0 || ::setresgid(otherGid, otherGid, otherGid) != 0 ||
        ::setresuid(otherUid, otherUid, otherUid) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) {
      ::_exit(1);
    }
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0 || ::connect(connection, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(1);
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  ASSERT_GT(client, 0);
  const core::FileHandle releaseClient(release[1]);

  const core::FileHandle connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection);
  const auto credentials = ipc::internal::peerCredentials(connection.get());
  ASSERT_TRUE(credentials);
  ASSERT_EQ(credentials->uid, otherUid);

  // Stands in for the signature check: it only proves that the executable was opened and is
  // readable.
  const trust::PeerCheck readsExecutable = [](int executable, std::string_view) {
    char magic[4];
    return ::pread(executable, magic, sizeof magic, 0) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0
               ? trust::PeerCheckOutcome::passed
               : trust::PeerCheckOutcome::refused;
  };
  const trust::internal::CheckTerms terms{std::make_shared<trust::internal::CheckScheduler>(1, 1, 1), credentials->uid,
                                        std::chrono::seconds(30)};
  const auto vetting = [&] {
    return trust::internal::peerPassesVetting(connection.get(), *credentials, "requirement", readsExecutable, terms);
  };

  const std::set<int> granted = unitCapabilities();
  EXPECT_TRUE(succeedsWith(granted, vetting)) << "the peer check fails with the unit's capabilities";
  std::set<int> withoutPtrace = granted;
  withoutPtrace.erase(CAP_SYS_PTRACE);
  EXPECT_FALSE(succeedsWith(withoutPtrace, vetting)) << "the peer check works without CAP_SYS_PTRACE";

  ASSERT_EQ(::write(releaseClient.get(), "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
