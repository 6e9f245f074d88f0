// The stand-in TUN sidecar runs as root inside a directory of the calling
// user's. It must reach that directory without following a symbolic link in
// any component, and hand the file it records to the directory's owner, both
// where openat2 works and where it fails with ENOSYS, as it does under the
// service unit (RestrictSUIDSGID=yes) and on kernels before 5.6.
//
// The stand-in built from demo/sidecars/quorbitun.cpp comes in as
// QUORBI_STAND_IN_TUN. Needs root (the directory belongs to "nobody", 65534);
// skips otherwise.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t ownerUid = 65534;
constexpr gid_t ownerGid = 65534;

enum class Openat2 { asTheKernelHasIt, failsWithEnosys };

// In the calling process from now on: openat2 fails with ENOSYS, everything else is allowed.
bool filterOpenat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs the body in a child, openat2 filtered or not; the child's exit status, -1 if it did not exit.
int inChild(Openat2 mode, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (mode == Openat2::failsWithEnosys && !filterOpenat2()) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The stand-in, started as the helper starts it, with this pipe directory; its exit status.
int runStandIn(Openat2 mode, const std::string& pipeDirectory) {
  return inChild(mode, [&] {
    std::vector<std::string> arguments = {QUORBI_STAND_IN_TUN, "4242", "quorbi0", "127.0.0.1", "1080", "1500", "0",
                                          pipeDirectory};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 101;
  });
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

class StandInTunTest : public ::testing::TestWithParam<Openat2> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the pipe directory to another user";
    if (GetParam() == Openat2::failsWithEnosys) {
      // The filter itself must work, or the fallback would go untested.
      const int probe = inChild(Openat2::failsWithEnosys, [] {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY;
        return ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) < 0 && errno == ENOSYS ? 0 : 1;
      });
      ASSERT_EQ(probe, 0) << "cannot make openat2 fail with ENOSYS here";
    }
  }

  // A directory of the other user's, mode 0755.
  fs::path ownersDirectory(const std::string& name) {
    const fs::path path = root_.path() / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(::chown(path.c_str(), ownerUid, ownerGid), 0);
    return path;
  }

  quorbi::testing::TempDir root_;
};

TEST_P(StandInTunTest, RecordsItsArgumentsForTheDirectorysOwner) {
  const fs::path pipes = ownersDirectory("pipes");
  // A doubled and a trailing slash reach the same directory.
  const std::string given = root_.path().string() + "//pipes/";
  ASSERT_EQ(runStandIn(GetParam(), given), 0);

  const fs::path record = pipes / "quorbi0.args";
  struct stat status{};
  ASSERT_EQ(::lstat(record.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_uid, ownerUid);
  EXPECT_EQ(status.st_gid, ownerGid);
  EXPECT_EQ(readFile(record), std::string(QUORBI_STAND_IN_TUN) + "\n4242\nquorbi0\n127.0.0.1\n1080\n1500\n0\n" + given + "\n");
}

TEST_P(StandInTunTest, RefusesASymbolicLinkInAnyComponent) {
  const fs::path real = ownersDirectory("real");
  ASSERT_EQ(::mkdir((real / "pipes").c_str(), 0755), 0);
  ASSERT_EQ(::chown((real / "pipes").c_str(), ownerUid, ownerGid), 0);
  fs::create_directory_symlink(real, root_.path() / "link");
  fs::create_directory_symlink(real / "pipes", root_.path() / "pipes-link");

  struct Case {
    const char* name;
    std::string pipeDirectory;
  };
  const Case cases[] = {
      {"the last component", (root_.path() / "pipes-link").string()},
      {"the last component, with a trailing slash", (root_.path() / "pipes-link").string() + "/"},
      {"a component on the way", (root_.path() / "link" / "pipes").string()},
      {"a magic link", "/proc/self/root" + (real / "pipes").string()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(runStandIn(GetParam(), row.pipeDirectory), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(real / "pipes" / "quorbi0.args")));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, StandInTunTest, ::testing::Values(Openat2::asTheKernelHasIt, Openat2::failsWithEnosys),
                         [](const ::testing::TestParamInfo<Openat2>& parameter) {
                           return parameter.param == Openat2::asTheKernelHasIt ? "AsTheKernelHasIt" : "FailsWithEnosys";
                         });

}  // namespace
