// The client library's look at its own process: one text per cause, in the
// helper's order, and what it finds in processes set up to break one rule.

#include "client/internal/SelfCheck.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorbi/BuildSettings.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using quorbi::internal::SelfView;
using trust::MappingVerdict;

// The same path stands written out inside kRefused, so a change to one needs the same change to
// the other; otherwise each refusal row below fails on its opening words.
const std::string kProgram = "/usr/lib/app/client";
const std::string kRefused = "the helper refused this program (/usr/lib/app/client): ";
const std::string kInstall =
    "install this program owned by root, group quorbi-client, mode 2711 (install -o root -g quorbi-client -m 2711 "
    "PROGRAM DESTINATION)";

// A view that passes everything.
SelfView good() {
  // Each field is set explicitly, and no refused mapping is filled in. Most rows below change one
  // field of this view, so the text they expect can come only from that change. 990 is just a
  // number that the group and the effective group share.
  SelfView view;
  view.groupName = "quorbi-client";
  view.group = 990;
  view.effectiveGroup = 990;
  view.secureStart = true;
  view.dumpable = false;
  view.traced = false;
  view.mappingsRead = true;
  return view;
}

// The mapping and the verdict on it go in together: the path ends up in the text, the verdict
// picks which text. An empty path serves for anonymous memory, whose text names no file.
SelfView mapping(MappingVerdict verdict, const std::string& path) {
  SelfView view = good();
  trust::ExecutableMapping m;
  m.path = path;
  view.refusedMapping = m;
  view.refusedBecause = verdict;
  return view;
}

// The whole text is compared, not a fragment, so any rewording of the check has to be made here as
// well.
TEST(SelfCheck, NamesTheFirstThingWrongAndHowToFixIt) {
  struct Row {
    const char* name;
    std::function<SelfView()> view;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {
      {"nothing wrong", good, std::nullopt},
      {"no secure start demanded", [] {
         // With an empty group name the check passes even though the group and secure start fields
         // keep their defaults. Only dumpable is set by hand, so this row says nothing about a
         // dumpable process.
         SelfView view;
         view.groupName = "";
         view.dumpable = false;
         return view;
       }, std::nullopt},
      {"the group does not exist", [] {
         SelfView view = good();
         // The effective group stays 990 here, yet the missing group is what gets reported:
         // without it there is nothing to compare 990 with.
         view.group.reset();
         return view;
       }, kRefused + "the client group quorbi-client does not exist on this system; install quorbi-helper, whose "
                     "package creates it, then " + kInstall},
      {"another effective group (and nothing else right)", [] {
         // Built from a bare view rather than good(), with a tracer attached as well. The text
         // expected is the one about the group, which shows that the group is judged before the
         // tracer; its closing advice mentions the tracer all the same.
         SelfView view;
         view.groupName = "quorbi-client";
         view.group = 990;
         view.effectiveGroup = 1000;
         view.traced = true;
         return view;
       }, kRefused + "its effective group is 1000, not the client group quorbi-client, which only a secure start of "
                     "an installed client has; " + kInstall + " and run the installed file, without a tracer"},
      {"the group without a secure start", [] {
         SelfView view = good();
         // The effective group still matches (990 and 990), so only the missing secure start can
         // cause this refusal.
         view.secureStart = false;
         return view;
       }, kRefused + "it holds the client group quorbi-client but was not started securely (AT_SECURE is not 1): the "
                     "group came from its parent, newgrp or a membership, not from its own setgid file; " + kInstall +
                     " and start it from a process whose real group is not quorbi-client"},
      {"dumpable", [] {
         SelfView view = good();
         view.dumpable = true;
         return view;
       }, kRefused + "it is dumpable (prctl PR_SET_DUMPABLE 1), so other processes of its user could change it; do "
                     "not make it dumpable again while it talks to the helper"},
      {"traced", [] {
         SelfView view = good();
         view.traced = true;
         return view;
       }, kRefused + "it is traced (a debugger, strace or another ptrace tracer is attached); run it without one"},
      {"a library its user can change", [] { return mapping(MappingVerdict::changeableFile, "/home/u/libx.so"); },
       kRefused + "it runs code from /home/u/libx.so, which someone other than root can change; install that file "
                  "owned by root, writable by nobody else, in directories only root can write, or do not load it "
                  "(LD_PRELOAD, LD_LIBRARY_PATH, a plug-in)"},
      {"a changed code page", [] { return mapping(MappingVerdict::changedPages, "/usr/lib/libc.so.6"); },
       kRefused + "a code page of /usr/lib/libc.so.6 was changed in memory (a breakpoint or a patch); run it "
                  "unchanged"},
      {"code in anonymous memory", [] { return mapping(MappingVerdict::anonymousCode, ""); },
       kRefused + "it runs code from anonymous memory (generated at run time, as a JIT does); connect from a "
                  "process that generates no code"},
  };
  for (const Row& row : rows) {
    // Both sides are optionals, so a row expecting nullopt fails on any text at all, even an empty
    // one.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quorbi::internal::selfCheckProblem(row.view(), kProgram), row.text);
  }
}

// What a forked child of this test (installed for the secure start) finds
// after one change to itself.
std::string problemInChild(const std::function<bool()>& change) {
  // The text travels over a pipe because the child's memory is its own after the fork. Making the
  // change in a child also keeps it out of the test process, so the calls below do not affect each
  // other.
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A change that could not be made ends the child with 2, which the status check in the parent
    // turns into a failure instead of a misleading result. _exit also keeps the child from running
    // the test program's exit handlers.
    if (!change()) ::_exit(2);
    // The look comes after the change and inside the changed process. The program is called "P"
    // here, which is why the texts below start with "the helper refused this program (P): ".
    const auto problem = quorbi::internal::selfCheckProblem(quorbi::internal::lookAtSelf(QUORBI_CLIENT_GROUP), "P");
    // A pass is sent as the word "none", so it differs from a child that wrote nothing.
    const std::string text = problem.value_or("none");
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  // Reading ends at end of file, which comes only because the parent closed its own writing end
  // first; with that end open this loop would wait forever. Draining the pipe before waitpid also
  // means the child is never stuck on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(SelfCheck, SeesWhatThisProcessDoes) {
  if (std::string_view(QUORBI_CLIENT_GROUP).empty()) GTEST_SKIP() << "this tree is built without the secure start";
  // The kernel sets AT_SECURE at exec and a fork keeps it, so what holds for this process holds
  // for the children too.
  if (::getauxval(AT_SECURE) != 1) GTEST_SKIP() << "this test binary was not started securely (installed 2711)";
  // The unchanged child comes first: unless it passes, a refusal further down could stem from the
  // surroundings rather than from the change.
  EXPECT_EQ(problemInChild([] { return true; }), "none");
  const std::string refused = "the helper refused this program (P): ";
  // Setting the effective group back to the real one gives up what the setgid file granted. The
  // group number depends on who runs the test, so only the start of the text is compared: rfind
  // with position 0 gives 0 exactly when the text begins with the given words.
  EXPECT_EQ(problemInChild([] { return ::setegid(::getgid()) == 0; }).rfind(refused + "its effective group is ", 0),
            0u);
  const quorbi::testing::TempDir dir;
  const fs::path library = dir.path() / "libz.so.1";
  // The copy is an ordinary, loadable library; what gets it refused is where it lies and who may
  // write there. The directory must outlive the child that loads it.
  fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", library);
  // The dlopen runs in the child, so the library is never mapped into the test process, where
  // later children would inherit it.
  EXPECT_EQ(problemInChild([&] { return ::dlopen(library.c_str(), RTLD_NOW) != nullptr; }),
            refused + "it runs code from " + library.string() +
                ", which someone other than root can change; install that file owned by root, writable by nobody "
                "else, in directories only root can write, or do not load it (LD_PRELOAD, LD_LIBRARY_PATH, a "
                "plug-in)");
  // Nothing is written to this page or run from it; an executable mapping with no file behind it
  // is enough for the refusal.
  EXPECT_EQ(problemInChild([] {
              void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
              return code != MAP_FAILED;
            }).rfind(refused + "it runs code from anonymous memory", 0),
            0u);
}

}  // namespace
