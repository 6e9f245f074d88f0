// The pipe directory judged as its caller sees it, on a path nobody else can
// redirect. These tests make other users' files with chown to unused uids and
// run the validation with those identities, so they need root; each skips
// without it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/FileHandle.h"
#include "policy/SidecarAllowlist.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

using SidecarAllowlist::CallerIdentity;
using SidecarAllowlist::validateTunArguments;

namespace {

constexpr uid_t kAlice = 61001;
constexpr uid_t kBob = 61002;
constexpr gid_t kShared = 61000;  // a group both of them are in, where a test says so

const CallerIdentity alice{kAlice, kAlice, {}};
const CallerIdentity aliceInShared{kAlice, kAlice, {kShared}};

const std::string kNotDirectory = "\"arg 6 (pipe directory) is not a directory\"";
const std::string kMissing = "\"arg 6 (pipe directory) does not exist\"";
const std::string kNotOwned = "\"arg 6 (pipe directory) is not owned by the calling user\"";
const std::string kWritable = "\"arg 6 (pipe directory) is writable by other users\"";
const std::string kAccepted = "none";

// The whole validation with the directory in place, its answer quoted.
std::string judged(const std::string& pipeDirectory, const CallerIdentity& caller) {
  const std::vector<std::string> args = {"4242", "quorbi-pipe", "127.0.0.1", "1080", "1500", "0", pipeDirectory};
  const auto result = validateTunArguments(args, caller);
  return result ? "\"" + result->text + "\"" : kAccepted;
}

// For a forked child: become alice, with kShared as her one supplementary
// group. System calls only.
bool becomeAliceInShared() {
  const gid_t groups[] = {kShared};
  return ::setgroups(1, groups) == 0 && ::setresgid(kAlice, kAlice, kAlice) == 0 &&
         ::setresuid(kAlice, kAlice, kAlice) == 0;
}

// A case of the tables below: the directory judged, who asks, and the answer.
struct CallerRow {
  const char* name;
  std::string path;
  CallerIdentity caller;
  std::string expected;
};

class PipeDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other uids and to examine as them";
  }

  // A directory at base/relative with this owner and mode (chmod after
  // chown, so neither the umask nor chown clears a set-id or sticky bit).
  std::string directory(const std::string& relative, mode_t mode, uid_t uid, gid_t gid) const {
    const std::string path = base.file(relative);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string file(const std::string& relative, uid_t uid) const {
    const std::string path = base.file(relative);
    core::FileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << path;
    EXPECT_EQ(::fchown(fd.get(), uid, uid), 0) << path;
    return path;
  }
  std::string link(const std::string& relative, const std::string& target) const {
    const std::string path = base.file(relative);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  quorbi::testing::TempDir base;  // root's, mode 0755, in the sticky /tmp
};

// A child process of the given user that sits in directory until killed,
// for the /proc links that lead into another process's view.
class ProcessIn {
 public:
  ProcessIn(const std::string& directory, uid_t uid) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dumpable again after the change of ids, as a process the user
      // started itself is, so that the user may look into it.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
          ::prctl(PR_SET_DUMPABLE, 1) != 0 || ::chdir(directory.c_str()) != 0) {
        ::_exit(1);
      }
      for (;;) ::pause();
    }
  }
  ~ProcessIn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ProcessIn(const ProcessIn&) = delete;
  ProcessIn& operator=(const ProcessIn&) = delete;

  [[nodiscard]] std::string proc() const { return "/proc/" + std::to_string(pid_); }
  // Bounded wait until the child has taken its new credentials and directory.
  [[nodiscard]] bool settledIn(const std::string& directory) const {
    return quorbi::testing::eventually(
        [&] {
          char target[4096];
          const ssize_t n = ::readlink((proc() + "/cwd").c_str(), target, sizeof target - 1);
          return n > 0 && std::string(target, static_cast<size_t>(n)) == directory;
        },
        std::chrono::seconds(5));
  }

 private:
  pid_t pid_ = -1;
};

// The calling thread's credential lines, as the kernel shows them.
std::string threadCredentials() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  std::string out;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:") ||
        line.starts_with("CapEff:")) {
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace

// What the caller could not find out itself, the helper does not tell it: a
// path it cannot reach answers as a missing one does, whatever is there.
TEST_F(PipeDirectory, PathsTheCallerCannotReachDoNotExist) {
  const std::string bobs = directory("bob", 0700, kBob, kBob);
  directory("bob/alices", 0755, kAlice, kAlice);  // would pass, if alice could get there
  directory("bob/open", 0777, kAlice, kAlice);
  file("bob/file", kBob);
  link("bob/link", "alices");
  const std::string visible = directory("visible", 0755, kAlice, kAlice);

  struct Row {
    std::string path;
    std::string expected;
  };
  std::vector<Row> rows = {
      {bobs + "/alices", kMissing},
      {bobs + "/open", kMissing},
      {bobs + "/file", kMissing},
      {bobs + "/link", kMissing},
      {bobs + "/missing", kMissing},
      {bobs + "/alices/", kMissing},
      // Beneath something that is not a directory, as the caller's lstat says.
      {"/etc/shadow/", kMissing},
      {"/etc/shadow/x", kMissing},
      // What anyone may see stays visible: a root file is not a directory...
      {"/etc/shadow", kNotDirectory},
      // ...and bob's directory itself is not alice's.
      {bobs, kNotOwned},
      {visible, kAccepted},
  };

  // Root's home, where the system keeps it private: inside it, even a
  // directory of alice's own does not exist for her.
  struct stat rootHome {};
  std::optional<quorbi::testing::TempDir> inRootDirectory;
  std::optional<std::string> inRoot;
  if (::lstat("/root", &rootHome) == 0 && S_ISDIR(rootHome.st_mode) && rootHome.st_uid == 0 &&
      (rootHome.st_mode & 0077) == 0) {
    ASSERT_NO_THROW(inRootDirectory.emplace("/root", 0700));
    inRoot = inRootDirectory->path().string();
    ASSERT_EQ(::chown(inRoot->c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::chmod(inRoot->c_str(), 0755), 0);
    rows.push_back({*inRoot, kMissing});
    rows.push_back({"/root/.bash_history", kMissing});
    rows.push_back({"/root/quorbi-no-such-file", kMissing});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(judged(row.path, alice), row.expected);
  }
  if (inRoot) {
    // Root itself sees it, and is told so.
    EXPECT_EQ(judged(*inRoot, CallerIdentity{0, 0, {}}), kNotOwned);
  } else {
    ADD_FAILURE() << "/root is not a private directory of root's here; its rows were not run";
  }
}

// The caller's groups count exactly as the kernel counts them for the caller:
// a directory it reaches only through a group works, one that its group may
// not enter does not exist, and neither depends on the helper's own groups.
TEST_F(PipeDirectory, TheCallersGroupsDecideWhatItReaches) {
  directory("groupOnly", 0750, 0, kShared);
  const std::string throughGroup = directory("groupOnly/pipes", 0755, kAlice, kAlice);
  directory("groupDenied", 0705, 0, kShared);  // the group class may not search; others may
  const std::string deniedToGroup = directory("groupDenied/pipes", 0755, kAlice, kAlice);

  const CallerRow rows[] = {
      {"reached through a supplementary group", throughGroup, aliceInShared, kAccepted},
      {"reached through the effective gid", throughGroup, CallerIdentity{kAlice, kShared, {}}, kAccepted},
      {"not in the group", throughGroup, alice, kMissing},
      {"in the group that may not search", deniedToGroup, aliceInShared, kMissing},
      {"outside that group, others may search", deniedToGroup, alice, kAccepted},
  };
  for (const CallerRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(judged(row.path, row.caller), row.expected);
  }
}

// No symbolic link and no /proc magic link anywhere on the way, whatever it
// points to: each form that once reached a good directory is refused.
TEST_F(PipeDirectory, NoLinkOnTheWayIsFollowed) {
  const std::string good = directory("good", 0755, kAlice, kAlice);
  link("link", good);
  link("relativeLink", "good");
  link("middle", base.path().string());
  const ProcessIn sitter(good, kAlice);
  ASSERT_TRUE(sitter.settledIn(good));
  const core::FileHandle open(::open(good.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open);

  ASSERT_EQ(judged(good, alice), kAccepted);  // the directory itself is fine
  const std::vector<std::string> redirections = {
      base.file("link"),
      base.file("link/"),
      base.file("link/."),
      base.file("relativeLink/"),
      base.file("middle/good"),
      base.file("middle/good/"),
      "/proc/self/root" + good,
      "/proc/thread-self/root" + good,
      "/proc/self/cwd/",
      sitter.proc() + "/cwd",
      sitter.proc() + "/cwd/",
      sitter.proc() + "/root" + good,
      "/proc/self/fd/" + std::to_string(open.get()) + "/",
      "/dev/fd/" + std::to_string(open.get()) + "/",
  };
  for (const CallerIdentity& caller : {alice, CallerIdentity{0, 0, {}}}) {
    for (const std::string& path : redirections) {
      SCOPED_TRACE(path + " as uid " + std::to_string(caller.uid));
      EXPECT_EQ(judged(path, caller), kNotDirectory);
    }
  }
}

// Where /proc hides other users' processes (hidepid=invisible, a common
// hardening), the caller cannot see bob's; the helper's root capabilities
// (ptrace access among them) must not show it to her. Run in a child with a
// mount namespace of its own, so the extra /proc is nobody else's.
TEST_F(PipeDirectory, ProcessesHiddenFromTheCallerDoNotExist) {
  const std::string mountPoint = directory("proc", 0755, 0, 0);
  const ProcessIn bobs(base.path().string(), kBob);
  const ProcessIn hers(base.path().string(), kAlice);
  ASSERT_TRUE(bobs.settledIn(base.path().string()));
  ASSERT_TRUE(hers.settledIn(base.path().string()));
  const std::string bobsEntry = mountPoint + bobs.proc().substr(5);  // "/proc/PID" -> MOUNT/PID
  const std::string hersEntry = mountPoint + hers.proc().substr(5);

  const CallerRow rows[] = {
      {"another user's process", bobsEntry, alice, kMissing},
      {"a directory inside it", bobsEntry + "/task", alice, kMissing},
      {"her own process", hersEntry, alice, kAccepted},
      {"root sees them all", bobsEntry, CallerIdentity{0, 0, {}}, kNotOwned},
  };

  int answers[2];
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", mountPoint.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0) {
      ::_exit(77);
    }
    std::string out;
    for (const CallerRow& row : rows) out += judged(row.path, row.caller) + "\n";
    const bool written = ::write(answers[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(answers[1]);
  const core::FileHandle reader(answers[0]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a /proc with hidepid here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  size_t start = 0;
  for (const CallerRow& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.substr(start, end - start), row.expected);
    start = end + 1;
  }
}

// Every ancestor must keep others from renaming or replacing what lies
// beneath it; sticky directories such as /tmp do, for entries of the caller's.
TEST_F(PipeDirectory, AncestorsOthersCouldChangeAreRefused) {
  struct Row {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::string expected;
  };
  const Row rows[] = {
      {"sticky, open to all, root's (like /tmp)", 01777, 0, 0, kAccepted},
      {"sticky, shared by a group", 03775, 0, kShared, kAccepted},
      {"root's, closed to others", 0755, 0, 0, kAccepted},
      {"the caller's own", 0755, kAlice, kAlice, kAccepted},
      {"the caller's own, group may write", 0775, kAlice, kAlice, kWritable},
      {"shared by a group, not sticky", 02775, 0, kShared, kWritable},
      {"open to all, not sticky", 0777, 0, 0, kWritable},
      {"others may write, not sticky", 0757, 0, 0, kWritable},
      {"another user's, closed", 0755, kBob, kBob, kWritable},
      {"another user's, sticky", 01777, kBob, kBob, kWritable},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Appended rather than "p" + std::to_string(...): GCC 12 at -O3 takes the latter's inlined
    // insert for an overlapping copy (-Wrestrict), which fails the release build.
    std::string parent = "p";
    parent += std::to_string(index++);
    directory(parent, row.mode, row.owner, row.group);
    const std::string pipes = directory(parent + "/pipes", 0755, kAlice, kAlice);
    EXPECT_EQ(judged(pipes, alice), row.expected) << "parent";
    // A grandparent counts just as much.
    directory(parent + "/pipes/deeper", 0755, kAlice, kAlice);
    EXPECT_EQ(judged(pipes + "/deeper", alice), row.expected) << "grandparent";
  }

  // The directory itself is judged first: its own problems come before an
  // ancestor's, in the order the messages have always had.
  directory("open", 0777, 0, 0);
  directory("open/bobs", 0755, kBob, kBob);
  EXPECT_EQ(judged(base.file("open/bobs"), alice), kNotOwned);
  // A group-writable directory of the caller's is fine as the directory
  // itself, also when named with a "." after it, which is no ancestor.
  const std::string groupWritable = directory("groupWritable", 0775, kAlice, kAlice);
  EXPECT_EQ(judged(groupWritable, alice), kAccepted);
  EXPECT_EQ(judged(groupWritable + "/.", alice), kAccepted);
  EXPECT_EQ(judged(groupWritable + "//./", alice), kAccepted);
}

// The attack this rule exists for: in a group directory without the sticky
// bit, alice exchanges her approved directory with bob's as fast as she can
// while asking for it. No answer may ever accept what she names there; the
// loop runs until both states of the race have been seen many times.
TEST_F(PipeDirectory, SwappedDirectoryIsNeverAccepted) {
  const std::string shared = directory("shared", 02775, 0, kShared);
  const std::string hers = directory("shared/a", 0755, kAlice, kAlice);
  const std::string his = directory("shared/b", 0755, kBob, kBob);
  file("shared/b/secret", kBob);

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (!becomeAliceInShared()) ::_exit(1);
    for (;;) {
      if (::renameat2(AT_FDCWD, hers.c_str(), AT_FDCWD, his.c_str(), RENAME_EXCHANGE) != 0) ::_exit(2);
    }
  }
  int swapped = 0;
  int inPlace = 0;
  int accepted = 0;
  int other = 0;
  for (int i = 0; i < 400000 && (swapped < 200 || inPlace < 200); ++i) {
    const std::string answer = judged(hers, aliceInShared);
    if (answer == kNotOwned) {
      ++swapped;
    } else if (answer == kWritable) {
      ++inPlace;
    } else if (answer == kAccepted) {
      ++accepted;
    } else {
      ++other;
      ADD_FAILURE() << answer;
    }
  }
  int status = 0;
  const bool stillSwapping = ::waitpid(swapper, &status, WNOHANG) == 0;
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, &status, 0);
  ASSERT_TRUE(stillSwapping) << "the swapper stopped early (exit status " << status << ")";

  EXPECT_EQ(accepted, 0) << "accepted " << accepted << " times";
  EXPECT_EQ(other, 0);
  EXPECT_GT(swapped, 0) << "the exchange was never seen: the race did not run";
  EXPECT_GT(inPlace, 0);
}

// With the sticky bit the same exchange is refused by the kernel, and the
// directory is accepted every time; alice's attempts never succeed.
TEST_F(PipeDirectory, StickyGroupDirectoryCannotBeSwappedAndIsAccepted) {
  directory("shared", 03775, 0, kShared);
  const std::string hers = directory("shared/a", 0755, kAlice, kAlice);
  const std::string his = directory("shared/b", 0755, kBob, kBob);

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (!becomeAliceInShared()) ::_exit(1);
    for (int i = 0; i < 20000; ++i) {
      if (::renameat2(AT_FDCWD, hers.c_str(), AT_FDCWD, his.c_str(), RENAME_EXCHANGE) == 0) ::_exit(3);
      if (errno != EPERM) ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  int rounds = 0;
  while (::waitpid(swapper, &status, WNOHANG) == 0) {
    ASSERT_EQ(judged(hers, aliceInShared), kAccepted);
    ++rounds;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "swapper status " << status;
  EXPECT_EQ(judged(his, aliceInShared), kNotOwned);
  EXPECT_GT(rounds, 0);
}

// The caller's identity is taken on by the examining thread alone and given
// back afterwards: another thread keeps root's credentials throughout, and
// the examining thread ends with exactly the ones it had.
TEST_F(PipeDirectory, TheCallersIdentityStaysOnTheExaminingThread) {
  const std::string good = directory("good", 0755, kAlice, kAlice);
  const std::string before = threadCredentials();
  ASSERT_NE(before, "");

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread examiner([&] {
    const std::string own = threadCredentials();
    for (int i = 0; i < 20000; ++i) {
      if (judged(good, aliceInShared) != kAccepted) ++wrong;
    }
    if (threadCredentials() != own) wrong += 1000000;
    done = true;
  });
  int looks = 0;
  while (!done) {
    EXPECT_EQ(threadCredentials(), before);
    ++looks;
  }
  examiner.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(looks, 0);

  EXPECT_EQ(judged(good, aliceInShared), kAccepted);
  EXPECT_EQ(threadCredentials(), before);
}
