// The names of the sidecars' scopes, which carry what a later helper needs
// to count them, and the helper outside its service, which keeps its
// sidecars as plain children.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "spawn/SidecarScope.h"

namespace SidecarScope = SpawnSupport::SidecarScope;

TEST(SidecarScope, NamesCarryThePersonAndThePidAndOnlyTheirOwnSpellingIsRead) {
  EXPECT_EQ(SidecarScope::unitName(4321, 1000), "quorbi-sidecar-1000-4321.scope");
  EXPECT_EQ(SidecarScope::unitName(1, 0), "quorbi-sidecar-0-1.scope");
  const struct {
    const char* name;
    bool read;
    uid_t person;
    pid_t pid;
  } rows[] = {
      {"quorbi-sidecar-1000-4321.scope", true, 1000, 4321},
      {"quorbi-sidecar-0-1.scope", true, 0, 1},
      {"quorbi-sidecar-4294967294-4194304.scope", true, 4294967294U, 4194304},
      {"quorbi-sidecar-1000-4321.service", false, 0, 0},
      {"quorbi-sidecar-1000.scope", false, 0, 0},
      {"quorbi-sidecar--4321.scope", false, 0, 0},
      {"quorbi-sidecar-1000-.scope", false, 0, 0},
      {"quorbi-sidecar-1000-0.scope", false, 0, 0},
      {"quorbi-sidecar-1000--5.scope", false, 0, 0},
      {"quorbi-sidecar-01000-4321.scope", false, 0, 0},
      {"quorbi-sidecar-1000-4321-7.scope", false, 0, 0},
      {"quorbi-sidecar-4294967296-1.scope", false, 0, 0},
      {"quorbi-sidecar-x-1.scope", false, 0, 0},
      {"other-1000-4321.scope", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    uid_t person = 77;
    pid_t pid = 77;
    EXPECT_EQ(SidecarScope::parseUnitName(row.name, person, pid), row.read);
    EXPECT_EQ(person, row.read ? row.person : 77U) << "left alone when not read";
    EXPECT_EQ(pid, row.read ? row.pid : 77);
  }
}

// A sidecar still running is recognised by where it is in the tree, whole:
// a user's delegated control group can be given a scope's name, and a
// process there must not be counted as a sidecar charged to someone.
TEST(SidecarScope, OnlyTheScopeInTheSidecarsSliceItselfIsASidecarsGroup) {
  const std::string unit = "quorbi-sidecar-1000-4321.scope";
  const struct {
    std::string group;
    bool ours;
  } rows[] = {
      {"/quorbi.slice/quorbi-sidecars.slice/" + unit, true},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/" + unit, false},
      {"/user.slice/user-1000.slice/user@1000.service/quorbi.slice/quorbi-sidecars.slice/" + unit, false},
      {"/quorbi.slice/quorbi-sidecars.slice/" + unit + "/inner", false},
      {"/quorbi.slice/quorbi-sidecars.slice/x" + unit, false},
      {"/quorbi.slice/quorbi-sidecars.slice/quorbi-sidecar-1000-4322.scope", false},
      {"/quorbi.slice/other.slice/" + unit, false},
      {"quorbi.slice/quorbi-sidecars.slice/" + unit, false},
      {"//quorbi.slice/quorbi-sidecars.slice/" + unit, false},
      {"/" + unit, false},
      {unit, false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.group);
    EXPECT_EQ(SidecarScope::isScopeGroup(row.group, unit), row.ours);
  }
}

// Not running as quorbi-helper.service (a test, a development run), the
// helper makes no scope: its sidecars stay its children, as without systemd.
TEST(SidecarScope, OutsideItsServiceNoScopeIsMade) {
  EXPECT_FALSE(SidecarScope::enableForService());
  EXPECT_FALSE(SidecarScope::enabled());
  EXPECT_FALSE(SidecarScope::placeInOwnScope(::getpid(), ::getuid()));
  EXPECT_TRUE(SidecarScope::runningSidecars().empty());
}

namespace {

// Moves this process into a new control group named as the helper's service,
// in the first hierarchy that lets it; the group's directory, or nothing.
std::string joinServiceGroup() {
  for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/systemd"}) {
    const std::string parent = std::string(root) + "/quorbi-scope-test-" + std::to_string(::getpid());
    const std::string group = parent + "/quorbi-helper.service";
    if (::mkdir(parent.c_str(), 0755) != 0) continue;
    if (::mkdir(group.c_str(), 0755) == 0) {
      const int procs = ::open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
      const bool moved = procs >= 0 && ::write(procs, "0", 1) == 1;
      if (procs >= 0) ::close(procs);
      if (moved) return group;
      ::rmdir(group.c_str());
    }
    ::rmdir(parent.c_str());
  }
  return {};
}

}  // namespace

// A service manager that takes the connection and never answers (busy with
// a reload, or stuck): the launch is held up no longer than the scope's
// bound, and its sidecar stays where it is.
TEST(SidecarScope, AServiceManagerThatNeverAnswersHoldsAPlacementOnlyForItsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and a control group of its own";
  void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GTEST_SKIP() << "no libsystemd.so.0 here";
  ::dlclose(library);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // 's': skipped, with why; 'y': returned false within a few seconds.
    const auto finish = [&](char verdict, const std::string& why) {
      const std::string text = verdict + why;
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    // A socket of this test where systemd's private one is, seen only here.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/systemd", 0755) != 0) {
      finish('s', "no private mount namespace with a /run of its own");
    }
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/private");
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 16) != 0) {
      finish('s', "cannot listen at /run/systemd/private");
    }
    const std::string group = joinServiceGroup();
    if (group.empty()) finish('s', "cannot make and join a control group");
    if (!SidecarScope::enableForService()) finish('n', "scopes not enabled in the service's group");
    const auto start = std::chrono::steady_clock::now();
    const bool placed = SidecarScope::placeInOwnScope(::getpid(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    finish(!placed && took < std::chrono::seconds(4) ? 'y' : 'n',
           "placed " + std::to_string(placed) + " after " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
  }
  ::close(report[1]);
  pollfd readable{report[0], POLLIN, 0};
  std::string text;
  if (::poll(&readable, 1, 20'000) == 1) {
    char buffer[256];
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's groups, now empty.
  for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/systemd"}) {
    const std::string parent = std::string(root) + "/quorbi-scope-test-" + std::to_string(child);
    ::rmdir((parent + "/quorbi-helper.service").c_str());
    ::rmdir(parent.c_str());
  }
  if (!text.empty() && text[0] == 's') GTEST_SKIP() << text.substr(1);
  ASSERT_FALSE(text.empty()) << "the placement still waits after 20 s";
  EXPECT_EQ(text[0], 'y') << text.substr(1);
}
