// The rules for a client's running process, on real /proc files of processes
// this test starts: who owns the entries, tracers on any thread, and the
// executable mappings (the executable, files only root can change, signed
// files, changed code pages, anonymous code).

#include "trust/RunningClient.h"
#include "trust/ClientCheck.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <grp.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/FileHandle.h"
#include "support/RootOnlyDirectory.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using trust::ExecutableMapping;
using trust::FileIdentity;

// Serves as uid and as gid. The kernel takes the bare number, so no such account need exist on the
// machine.
constexpr uid_t kOtherUid = 4242;
// Copied wherever a test needs a real library that dlopen accepts, and also used in place as a
// file that is surely not the test's executable.
constexpr const char* kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

// Device and inode together name the file whatever path leads to it. stat follows links, so
// /proc/self/exe gives the executable itself and not the link.
FileIdentity identityOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {status.st_dev, status.st_ino};
}

// Reads to the end of the stream instead of asking for the size first, because /proc files report
// a size of zero. A file that cannot be opened gives an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A process of ours, set up by the given steps, then stopped in pause()
// until the test is done with it. Its /proc directory is opened once it
// reported ready. The steps run in the forked child: system calls and
// simple library calls only.
class Subject {
 public:
  // The constructor returns only once the steps have succeeded in the child, so a test never looks
  // at a half-prepared process. Any failure throws, which fails the test that asked for the
  // subject.
  explicit Subject(const std::function<bool()>& setUp) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      // The steps' result travels as one byte: 'y' lets the parent go on, while after 'n' the
      // child still parks below until the parent kills it.
      const char verdict = setUp() ? 'y' : 'n';
      (void)!::write(ready[1], &verdict, 1);
      // The loop matters twice: pause() returns after a handled signal, and the child must never
      // run on into the test's own code.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char verdict = 0;
    // The parent has closed its own write end by now, so a child that dies during its steps gives
    // end of file here (a read of 0) and not an endless wait.
    const bool reported = ::read(ready[0], &verdict, 1) == 1;
    ::close(ready[0]);
    if (!reported || verdict != 'y') {
      // A constructor that throws gets no destructor call, so the child has to be killed and
      // reaped here or it would stay parked.
      end();
      throw std::runtime_error("the subject could not set itself up");
    }
    // The open handle stays tied to this very process: lookups through it cannot land in a later
    // process that was given the same pid.
    directory_ =
        core::FileHandle(::open(("/proc/" + std::to_string(pid_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ~Subject() { end(); }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int directory() const { return directory_.get(); }
  // Reads smaps afresh on each call, so a file changed or removed after the set-up shows in its
  // present state. Text that does not parse is recorded as a failure and gives an empty list.
  [[nodiscard]] std::vector<ExecutableMapping> mappings() const {
    auto parsed = trust::parseExecutableMappings(readAll("/proc/" + std::to_string(pid_) + "/smaps"));
    EXPECT_TRUE(parsed);
    return parsed.value_or(std::vector<ExecutableMapping>{});
  }

 private:
  // Can run more than once: pid_ becomes -1 after the first time, and the check at the top then
  // returns before kill() could be given a pid that is no longer ours.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Only an interrupted wait is tried again. Reaping leaves no zombie behind, so the subject's
    // /proc entries are gone when this returns.
    while (::waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  core::FileHandle directory_;
};

// Has to come after any change of uid in a subject's steps, since the kernel sets the dumpable
// flag anew when credentials change.
bool nonDumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

// Subjects are forked without an exec, so they run the same executable as this test and its
// identity is the right one to judge them by.
FileIdentity ourExecutable() { return identityOf("/proc/self/exe"); }


using quorbi::testing::RootOnlyDirectory;

// A skip in SetUp keeps the test body from running at all. The parsing tests stand outside this
// fixture, as they need no special rights.
class RunningClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: subjects change uid, and root-owned files are made";
  }
};

}  // namespace

TEST(RunningClientParse, SmapsTextIsParsedStrictly) {
  const std::string header =
      "7f6d242c1000-7f6d24417000 r-xp 00026000 fe:01 332835                     /usr/lib/with space.so\n";
  const std::string fields = "Size:               1368 kB\nAnonymous:             8 kB\nVmFlags: rd ex mr mw me\n";
  // Three mappings, two of them executable. The middle one, r--p, is there to be dropped along
  // with its Anonymous: line: were its 4 kB credited to the mapping before it, the 8 checked below
  // would come out as 4 or 12.
  auto parsed = trust::parseExecutableMappings(
      header + fields + "7f6d24417000-7f6d2446a000 r--p 0017c000 fe:01 332835  /usr/lib/with space.so\n" +
      "Anonymous:             4 kB\n" + "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0   [vsyscall]\n");
  ASSERT_TRUE(parsed);
  // The last mapping, --xp, cannot be read but can be executed, and so counts. It also ends the
  // text without any field lines of its own.
  ASSERT_EQ(parsed->size(), 2u) << "only the executable mappings are kept";
  EXPECT_EQ((*parsed)[0].start, 0x7f6d242c1000u);
  EXPECT_EQ((*parsed)[0].end, 0x7f6d24417000u);
  // The two halves of the device are hexadecimal while the inode is decimal, so fe:01 is major
  // 254, minor 1.
  EXPECT_EQ((*parsed)[0].file, (FileIdentity{makedev(0xfe, 0x01), 332835}));
  EXPECT_EQ((*parsed)[0].path, "/usr/lib/with space.so");
  EXPECT_EQ((*parsed)[0].anonymousKib, 8u) << "the read-only mapping's Anonymous: belongs to it, not to this one";
  EXPECT_EQ((*parsed)[1].path, "[vsyscall]");
  // Device 00:00 with inode 0 means no file, even though the path column holds a name.
  EXPECT_FALSE((*parsed)[1].fileBacked());

  struct Row {
    const char* name;
    std::string text;
  };
  // Each text is wrong in one place and otherwise well formed. The inode 33a835 would pass as
  // hexadecimal, which is why it shows that the field is read as decimal. A single bad line has to
  // fail the whole text, not just be left out.
  const std::vector<Row> malformed = {
      {"no final newline", header.substr(0, header.size() - 1)},
      {"address without dash", "7f6d242c1000 r-xp 00026000 fe:01 332835 /x\n"},
      {"short permissions", "1000-2000 r-x 00026000 fe:01 332835 /x\n"},
      {"device without colon", "1000-2000 r-xp 00026000 fe01 332835 /x\n"},
      {"inode not decimal", "1000-2000 r-xp 00026000 fe:01 33a835 /x\n"},
      {"Anonymous without kB", header + "Anonymous:             8\n"},
      {"Anonymous not a number", header + "Anonymous:             x kB\n"},
  };
  for (const Row& row : malformed) {
    EXPECT_FALSE(trust::parseExecutableMappings(row.text)) << row.name;
  }
}

TEST(RunningClientParse, OurOwnProcessMapsItsExecutableAndTheVdso) {
  const auto parsed = trust::parseExecutableMappings(readAll("/proc/self/smaps"));
  ASSERT_TRUE(parsed);
  bool executable = false, vdso = false;
  for (const ExecutableMapping& mapping : *parsed) {
    // Compared by identity, not by path, so the way the test was started makes no difference.
    executable = executable || mapping.file == ourExecutable();
    vdso = vdso || mapping.path == "[vdso]";
  }
  EXPECT_TRUE(executable);
  EXPECT_TRUE(vdso);
}

TEST_F(RunningClientTest, EntriesBelongToRootOnlyForNonDumpableOrRootProcesses) {
  struct Row {
    const char* name;
    std::function<bool()> setUp;
    bool belongsToRoot;
  };
  // The gid is changed before the uid, because a process that has given up root may no longer
  // change its gid. The last row sets the dumpable flag after the uid change, which would
  // otherwise have cleared it.
  const std::vector<Row> rows = {
      {"root, dumpable", [] { return true; }, true},
      {"another uid, non-dumpable",
       [] { return ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0 && nonDumpable(); }, true},
      {"another uid, dumpable again",
       [] { return ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0; },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Subject subject(row.setUp);
    EXPECT_EQ(trust::entriesBelongToRoot(subject.directory()), row.belongsToRoot);
  }
}

namespace {

void* parkThread(void*) {
  // Never returns, so the thread stays listed under the subject's task directory for the whole
  // test.
  for (;;) ::pause();
}

// Attaches to one thread (not necessarily the leader) and leaves it stopped.
bool seize(pid_t thread) {
  // PTRACE_SEIZE attaches without stopping the thread, so a separate interrupt is needed, and the
  // wait below confirms the stop. The later PTRACE_DETACH works only on a stopped thread.
  if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0) return false;
  int status = 0;
  // __WALL makes the wait accept a thread that is not the leader, which a plain waitpid would not
  // report.
  return ::waitpid(thread, &status, __WALL) == thread;
}

// The thread ids of a process.
std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  // Each entry of the task directory is named after a thread id. The order is not relied on:
  // callers tell the leader by its id being equal to the pid.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    threads.push_back(std::stoi(entry.path().filename().string()));
  }
  return threads;
}

}  // namespace

TEST_F(RunningClientTest, ATracerOnAnyThreadIsSeen) {
  const auto twoThreads = [] {
    pthread_t thread;
    return nonDumpable() && ::pthread_create(&thread, nullptr, parkThread, nullptr) == 0;
  };
  {
    const Subject untraced(twoThreads);
    EXPECT_TRUE(trust::noThreadIsTraced(untraced.directory()));
  }
  for (const bool leader : {true, false}) {
    SCOPED_TRACE(leader ? "the leader traced" : "only the second thread traced");
    const Subject traced(twoThreads);
    std::vector<pid_t> threads;
    // Polls up to 500 times, 2 ms apart, so about one second, until both threads are listed.
    for (int i = 0; i < 500 && (threads = threadsOf(traced.pid())).size() < 2; ++i) ::usleep(2000);
    ASSERT_EQ(threads.size(), 2u);
    // The leader's thread id is the pid, so the second thread is whichever of the two entries
    // differs from it.
    const pid_t target = leader ? traced.pid() : (threads[0] == traced.pid() ? threads[1] : threads[0]);
    ASSERT_TRUE(seize(target)) << std::strerror(errno);
    // The kernel reports a tracer for each thread separately. With only the second thread traced,
    // the process's own status file shows none, so a check of the leader alone would miss it.
    EXPECT_FALSE(trust::noThreadIsTraced(traced.directory()));
    EXPECT_FALSE(trust::runningClientIsTrusted(traced.directory(), ourExecutable()));
    ASSERT_EQ(::ptrace(PTRACE_DETACH, target, nullptr, nullptr), 0);
    EXPECT_TRUE(trust::noThreadIsTraced(traced.directory())) << "detached, nothing is traced any more";
  }
}

TEST_F(RunningClientTest, MappingsOfAPlainClientAreTrusted) {
  const Subject subject([] { return nonDumpable(); });
  // This is the baseline for the refusals in the tests below: a subject that does nothing but turn
  // non-dumpable passes, so a refusal there comes from what its other steps or the changed file
  // added.
  EXPECT_TRUE(trust::mappingsAreTrusted(subject.mappings(), ourExecutable()));
  EXPECT_TRUE(trust::runningClientIsTrusted(subject.directory(), ourExecutable()));
  // The same mappings judged against another executable: ours is then just
  // a file (in a build tree, whoever owns it), and the executable named is
  // not mapped at all.
  EXPECT_FALSE(trust::mappingsAreTrusted(subject.mappings(), identityOf(kSystemLibrary)));
}

TEST_F(RunningClientTest, LoadedLibrariesAreTrustedOnlyWhenOnlyRootCanChangeThem) {
  const RootOnlyDirectory root;
  const fs::path system = root.path() / "libz-root.so.1";
  fs::copy_file(kSystemLibrary, system);
  ::chmod(system.c_str(), 0644);

  // The change to the file is kept apart from loading it, so that each row starts from the same
  // good library, already mapped.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool trustedUnsigned;
  };
  const std::vector<Row> rows = {
      {"owned by root, in root's directories", [](const fs::path&) {}, true},
      {"group-writable", [](const fs::path& file) { ::chmod(file.c_str(), 0664); }, false},
      {"owned by the user", [](const fs::path& file) { (void)!::chown(file.c_str(), kOtherUid, kOtherUid); }, false},
      {"in a directory the user owns",
       [](const fs::path& file) { (void)!::chown(file.parent_path().c_str(), kOtherUid, kOtherUid); }, false},
      {"in a directory anyone may write", [](const fs::path& file) { ::chmod(file.parent_path().c_str(), 01777); },
       false},
      {"deleted after loading", [](const fs::path& file) { fs::remove(file); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row and removed at its end, since a row may change the directory's owner
    // or mode and that must not carry over to the next.
    const fs::path directory = root.path() / "lib";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0755);
    const fs::path library = directory / "libz-copy.so.1";
    fs::copy_file(kSystemLibrary, library, fs::copy_options::overwrite_existing);
    ::chmod(library.c_str(), 0644);
    const Subject subject([&] { return nonDumpable() && ::dlopen(library.c_str(), RTLD_NOW) != nullptr; });
    // Runs in the parent after the subject has loaded the library. What counts is therefore who
    // can change the file now, not how it stood when it was mapped.
    row.arrange(library);
    // Must follow the change above: a removed file is marked as deleted only in smaps text read
    // afterwards.
    const auto mappings = subject.mappings();
    EXPECT_EQ(trust::mappingsAreTrusted(mappings, ourExecutable()), row.trustedUnsigned);
    fs::remove_all(directory);
  }
}

TEST_F(RunningClientTest, ALibraryItsUserCanWriteIsRefusedWhateverItHolds) {
  // A file of the user's, even in root's directories: whatever signature it
  // carries, its user can rewrite the mapped code through the page cache.
  const RootOnlyDirectory root;
  const fs::path library = root.path() / "libz-user.so.1";
  fs::copy_file(kSystemLibrary, library);
  ASSERT_EQ(::chown(library.c_str(), kOtherUid, kOtherUid), 0);
  const Subject subject([&] { return nonDumpable() && ::dlopen(library.c_str(), RTLD_NOW) != nullptr; });
  const auto mappings = subject.mappings();
  const auto mapped = std::find_if(mappings.begin(), mappings.end(),
                                   [&](const ExecutableMapping& m) { return m.path == library.string(); });
  ASSERT_NE(mapped, mappings.end());
  // Asks for the verdict and not just a refusal, so the test cannot pass because the mapping was
  // turned down for some other reason.
  EXPECT_EQ(trust::judgeMapping(*mapped, ourExecutable()), trust::MappingVerdict::changeableFile);
  EXPECT_FALSE(trust::mappingsAreTrusted(mappings, ourExecutable()));
  EXPECT_FALSE(trust::runningClientIsTrusted(subject.directory(), ourExecutable()));
  // Given to root, the same mapping passes: the owner was the reason.
  ASSERT_EQ(::chown(library.c_str(), 0, 0), 0);
  // The mapping is the one parsed before the chown, so the new verdict can only come from looking
  // at the file again.
  EXPECT_EQ(trust::judgeMapping(*mapped, ourExecutable()), trust::MappingVerdict::rootOnly);
}

TEST_F(RunningClientTest, ChangedCodePagesAndAnonymousCodeAreRefused) {
  struct Row {
    const char* name;
    std::function<bool()> setUp;
  };
  const std::vector<Row> rows = {
      {"anonymous executable memory",
       [] {
         void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         // The store makes the kernel supply a real page. The comma expression then yields true,
         // so the step succeeds whenever the mapping did.
         return code != MAP_FAILED && (static_cast<char*>(code)[0] = '\xc3', true);
       }},
      {"a code page of the executable rewritten in place",
       [] {
         // Our own executable mapped again, executable, and one page of it
         // written: the page is now a private copy, not the file's.
         const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
         void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
         // Write access is allowed although the file was opened read-only, because the mapping is
         // private and a write never reaches the file.
         if (code == MAP_FAILED || ::mprotect(code, 4096, PROT_READ | PROT_WRITE) != 0) return false;
         // Volatile: an optimising build would drop a plain store of the byte it just read.
         volatile char* page = static_cast<volatile char*>(code);
         // Even storing the same value makes the kernel copy the page. The bytes still equal the
         // file's, so only the count of anonymous memory gives the change away.
         page[0] = page[0];
         // Execution is given back because only executable mappings are kept by the parser; left
         // at read and write, the changed page would never be judged.
         return ::mprotect(code, 4096, PROT_READ | PROT_EXEC) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Subject subject([&] { return nonDumpable() && row.setUp(); });
    EXPECT_FALSE(trust::mappingsAreTrusted(subject.mappings(), ourExecutable()));
    EXPECT_FALSE(trust::runningClientIsTrusted(subject.directory(), ourExecutable()));
  }
}

TEST_F(RunningClientTest, OnlyRootCanChangeNeedsTheVeryFileThroughRootOnlyDirectories) {
  const RootOnlyDirectory root;
  const fs::path directory = root.path() / "dir";
  fs::create_directory(directory);
  ::chmod(directory.c_str(), 0755);
  const fs::path file = directory / "code";
  { std::ofstream(file) << "code"; }
  ::chmod(file.c_str(), 0755);
  const fs::path other = directory / "other";
  { std::ofstream(other) << "other"; }
  fs::create_symlink(file, directory / "link");
  fs::create_directory_symlink(directory, root.path() / "dirlink");

  // Fills in only the path and the identity, the two things the rows below vary.
  const auto mapping = [](const std::string& path, FileIdentity identity) {
    ExecutableMapping m;
    m.path = path;
    m.file = identity;
    return m;
  };
  const FileIdentity code = identityOf(file);
  struct Row {
    const char* name;
    ExecutableMapping mapping;
    bool onlyRoot;
  };
  // All rows but the last carry the true identity of the file. The two links, the .. and the empty
  // component all lead to that very file, so comparing device and inode alone would accept them:
  // the path as written has to be refused. The last row is the reverse, a good path with no file
  // identity.
  const std::vector<Row> rows = {
      {"the file itself", mapping(file.string(), code), true},
      {"another file at the path", mapping(other.string(), code), false},
      {"a link to the file", mapping((directory / "link").string(), code), false},
      {"through a linked directory", mapping((root.path() / "dirlink/code").string(), code), false},
      {"with a .. component", mapping((directory / "../dir/code").string(), code), false},
      {"with an empty component", mapping(root.path().string() + "//dir/code", code), false},
      {"deleted", mapping(file.string() + " (deleted)", code), false},
      {"relative", mapping("code", code), false},
      {"anonymous", mapping(file.string(), FileIdentity{}), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trust::onlyRootCanChange(row.mapping), row.onlyRoot) << row.name;
  }
}

namespace {

// An auxv of native words, as the kernel writes it.
std::string auxv(const std::vector<std::pair<unsigned long, unsigned long>>& entries) {
  std::string bytes;
  for (const auto& [type, value] : entries) {
    // Type, then value, each as wide as an unsigned long, so one entry takes 16 bytes on a 64-bit
    // machine.
    bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  return bytes;
}

}  // namespace

TEST_F(RunningClientTest, OnlyAnAuxvWithAtSecureOneIsASecureStart) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // nothing: no auxv at all
    bool secure;
  };
  // AT_NULL ends the vector, so an AT_SECURE behind it does not count. The cut at 12 bytes leaves,
  // on a 64-bit machine, a whole type and half of its value; on a little-endian one that half
  // already holds the 1, and still it must not be accepted.
  const std::vector<Row> rows = {
      {"AT_SECURE 1", auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 1}, {AT_NULL, 0}}), true},
      {"AT_SECURE 0", auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 0}, {AT_NULL, 0}}), false},
      {"AT_SECURE 2", auxv({{AT_SECURE, 2}, {AT_NULL, 0}}), false},
      {"no AT_SECURE entry", auxv({{AT_PAGESZ, 4096}, {AT_NULL, 0}}), false},
      {"AT_SECURE after the end", auxv({{AT_NULL, 0}, {AT_SECURE, 1}}), false},
      {"cut inside an entry", auxv({{AT_SECURE, 1}, {AT_NULL, 0}}).substr(0, 12), false},
      {"empty", std::string(), false},
      {"unreadable", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const quorbi::testing::TempDir dir;
    if (row.file) {
      std::ofstream(dir.path() / "auxv", std::ios::binary) << *row.file;
    }
    // An ordinary directory can stand in for a /proc one because the check is given only a
    // directory handle and finds auxv through it.
    const core::FileHandle directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(trust::startedSecurely(directory.get()), row.secure);
  }
}

TEST_F(RunningClientTest, ASetgidStartIsSecureAndAnOrdinaryOneIsNot) {
  // A root-owned setgid copy of a system program, run by another uid.
  const RootOnlyDirectory root;
  const fs::path program = root.path() / "sleep";
  fs::copy_file("/usr/bin/sleep", program);
  // The owner and group are set before the mode, because chown can clear the setgid bit of an
  // executable.
  ASSERT_EQ(::chown(program.c_str(), 0, kOtherUid), 0);
  ASSERT_EQ(::chmod(program.c_str(), 02711), 0);
  for (const bool withBit : {true, false}) {
    SCOPED_TRACE(withBit ? "setgid" : "without the setgid bit");
    if (!withBit) {
      ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The groups and the gid go first, while the child is still root. Its gid 65534 differs from
      // the program's group 4242, so with the bit set the exec changes the effective gid, and that
      // is what makes the kernel report a secure start.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
      ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Judged once the exec is done and the program runs: its executable is
    // the copy, and it sleeps in its own sleep call. (The executable changes
    // early in the exec, before the new auxiliary vector is written; a slow
    // machine can be caught in between.)
    const std::string proc = "/proc/" + std::to_string(child);
    // The syscall file begins with the number of the call the process is blocked in. While the
    // process is running it holds a word instead, so the extraction fails and the answer is no.
    const auto sleeping = [&] {
      std::istringstream call(readAll(proc + "/syscall"));
      long number = -1;
      return static_cast<bool>(call >> number) && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
    };
    bool started = false;
    // At most 3000 rounds of 10 ms, about 30 seconds; normally it ends as soon as the program
    // sleeps.
    for (int i = 0; i < 3000 && !started; ++i) {
      // With an error code, a link that cannot be read gives an empty path, which just means
      // another round, and not an exception that would leave the child behind.
      std::error_code error;
      started = fs::read_symlink(proc + "/exe", error) == program && sleeping();
      if (!started) ::usleep(10000);
    }
    EXPECT_TRUE(started);
    const core::FileHandle directory(
        ::open(("/proc/" + std::to_string(child)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(trust::startedSecurely(directory.get()), withBit);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // This test process was started by ctest, not securely.
  const core::FileHandle self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(trust::startedSecurely(self.get()));
}

TEST_F(RunningClientTest, CheckClientShowsAMappedFilesNameWithoutItsControlCharacters) {
  // The process looked at chooses the names of the files it maps; root reads
  // them on a terminal. A name holding a terminal's escape sequence (here one
  // that sets the window title) is shown escaped, never as it is. (The
  // kernel itself writes only the line feed escaped.)
  const quorbi::testing::TempDir dir;
  // Holds an escape, a bell, a carriage return and a line feed, each of them a control character
  // that is legal in a file name.
  const std::string name = "lib\x1b]0;owned\x07\r\n.so";
  const fs::path file = dir.path() / name;
  fs::copy_file(kSystemLibrary, file);
  const Subject subject([&] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Mapping one page as executable is enough to be listed; the library need not be loaded.
    return fd >= 0 && ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) != MAP_FAILED;
  });
  const auto findings =
      trust::checkRunningClient(subject.pid(), std::nullopt, [](int) { return std::optional<std::string>(); });
  bool named = false;
  for (const trust::ClientFinding& finding : findings) {
    for (const char c : finding.detail) {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
      // negative there and wrongly count as below 0x20.
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << finding.check << ": " << finding.detail;
    }
    // The doubled backslashes stand for the escaped text itself, such as the four characters \x1b.
    // The search stops before the line feed, which the kernel has already rewritten, so it does
    // not depend on how that part is shown.
    named = named || (!finding.passed && finding.detail.find("lib\\x1b]0;owned\\x07\\r") != std::string::npos);
  }
  EXPECT_TRUE(named) << "the refused mapping is named, escaped";
}
