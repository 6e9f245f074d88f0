// The locator run for real: a copy of locator_probe is started from inside a
// temporary tree, so the path examined is the kernel's /proc/self/exe (or,
// in fallback mode, the argv[0] the probe was really given).
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/Io.h"
#include "TempTree.h"
#include "core/FileHandle.h"
#include "core/HelperError.h"

// Handed to posix_spawn, so the probe runs with this process's environment.
extern char** environ;

namespace locator_test {
namespace {

// Both the name the probe is asked to resolve and the name of the files put into the trees, so the
// two cannot drift apart.
const std::string kSidecar = "quorbinetcap";
// Must stay the same text that the probe prints when it finds no bundle.
const std::string kNone = "(none)";

// Takes the prefix from HelperError itself, so the expected lines follow any change to it and the
// rows spell out only the message.
std::string failure(const std::string& message) {
  return std::string(core::HelperError::prefix(core::HelperError::Case::bundleResolution)) + message;
}

const std::string kNotInBundle = failure("helper is not running from inside an .app bundle");

std::string notFoundUnder(const std::string& bundle) {
  return failure(kSidecar + " not found under " + bundle + " (looked in Contents/Resources, Contents/MacOS)");
}

// Selects the probe's MODE argument: system looks up the real process, fallback hides the
// executable path so that only argv[0] is left.
enum class Mode { system, fallback };

// One row of the table. The rows use designated initializers, which must follow the order in which
// the members are declared, so moving a member here means reordering the rows too. Members a row
// leaves out take the defaults given here.
struct Case {
  const char* label = "";
  std::vector<Entry> tree{};
  std::string exec{};                  // what is started, relative to the root
  Mode mode = Mode::system;
  std::optional<std::string> argv0{};  // default: the absolute path started
  // A relative argv[0] is judged from here. With "./probe" and Q.app/Contents/MacOS the bundle is
  // Q.app, while the bare name "probe" started from the root lies in no bundle, although the same
  // file is running.
  std::string cwd{};                   // relative to the root; empty is the root
  // Once a running file is unlinked, Linux adds " (deleted)" to the target of /proc/self/exe. The
  // rows using this member expect the path without that addition, while a file whose real name
  // ends in the same text must keep it.
  std::vector<Entry> whileRunning{};   // applied after the start, before any lookup
  // When unset, the exe line is not checked. The root and result lines are compared for every row,
  // so a row has to fill in both; left out, they would expect an empty value.
  std::optional<std::string> exe{};    // expected lines; "{root}" is the root
  std::string root{};
  std::string result{};
};

struct Output {
  std::string exe;
  std::string root;
  std::string result;
};

// Starts the probe, applies `whileRunning`, lets it go on by closing its
// input, and collects its three lines.
std::optional<Output> runProbe(const TempTree& tree, const Case& row) {
  int input[2];
  int output[2];
  // Close-on-exec keeps the pipe's own descriptors out of the probe, which gets only the copies
  // made on 0 and 1. If it inherited the write end of its own input, it would never see the end of
  // that input and would wait forever.
  if (::pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
  // Each end gets its owner at once, so that every early return below closes whatever has been
  // opened.
  core::FileHandle inputRead(input[0]);
  core::FileHandle inputWrite(input[1]);
  if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  core::FileHandle outputRead(output[0]);
  core::FileHandle outputWrite(output[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors made by dup2 do not carry the close-on-exec flag, so these two survive into
  // the probe as its standard input and output.
  posix_spawn_file_actions_adddup2(&actions, inputRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
  const std::string cwd = row.cwd.empty() ? tree.root() : tree.at(row.cwd);
  // The directory changes in the child only; the test process keeps its own. The change comes
  // before the program is executed, so a relative program path would be looked up from the new
  // directory.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  const std::string path = tree.at(row.exec);
  // argv[0] is independent of the file that is started, which lets a row hand the probe a
  // relative, bare or empty name. These strings are not const because posix_spawn takes pointers
  // to mutable characters.
  std::string argv0 = row.argv0 ? expand(*row.argv0, tree.root()) : path;
  std::string mode = row.mode == Mode::system ? "system" : "fallback";
  std::string name = kSidecar;
  // The probe expects exactly two arguments after its name and exits with 2 otherwise.
  char* argv[] = {argv0.data(), mode.data(), name.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself and need not set errno, so the returned value is
  // what gets reported.
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << path << ": " << spawned;
    return std::nullopt;
  }
  // The probe now has its own copies. Had this process kept the output's write end open, the read
  // loop below would never reach the end of the output.
  inputRead.reset();
  outputWrite.reset();

  // posix_spawn has returned, so the probe's image is mapped: renaming or
  // deleting its file now changes only the name.
  tree.apply(row.whileRunning);
  // This closes the last write end, which ends the probe's input and starts its lookups. It has to
  // come after the tree has been changed, or the probe might look things up before the change.
  inputWrite.reset();

  std::string text;
  char buffer[4096];
  // A single read may return only part of the text, so the loop goes on until the probe has closed
  // its output by exiting. A read error ends it as well, and the parsing below then judges what
  // has arrived.
  for (;;) {
    const ssize_t got = core::retryOnInterrupt([&] { return ::read(outputRead.get(), buffer, sizeof buffer); });
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Waiting comes after the output has been drained: a probe blocked on a full pipe could not
  // exit, and both processes would wait for each other. The wait also reaps the child.
  int status = 0;
  (void)core::retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
  // Not fatal, so the output is still parsed and a failed run can show what the probe printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;

  Output parsed;
  std::size_t start = 0;
  // The fields stand in the order in which the probe prints its lines. The keys themselves are not
  // compared, so a change of order there must be repeated here.
  for (std::string* line : {&parsed.exe, &parsed.root, &parsed.result}) {
    const std::size_t end = text.find('\n', start);
    // The first equals sign of a line ends its key, so later ones belong to the value. For
    // "exe=/a" and its newline, equals is 3 and end is 6, so the value is the two characters from
    // position 4. A sign found beyond end belongs to a later line, which means this one has no
    // key.
    const std::size_t equals = text.find('=', start);
    if (end == std::string::npos || equals == std::string::npos || equals > end) {
      ADD_FAILURE() << "unexpected probe output: " << text;
      return std::nullopt;
    }
    *line = text.substr(equals + 1, end - equals - 1);
    start = end + 1;
  }
  return parsed;
}

// A deep prefix makes the executable's path longer than the first buffer
// the path query tries, so the growing path is taken for real.
const std::string kDeep = [] {
  // Twelve directories of 200 letters and a slash make 2,412 characters. Each name stays below the
  // 255 bytes that common Linux file systems allow, and the whole leaves room for the root and the
  // bundle within the 4,096 of PATH_MAX.
  std::string prefix;
  for (int i = 0; i < 12; ++i) prefix += std::string(200, static_cast<char>('a' + i)) + "/";
  return prefix;
}();

// Both end in a slash, so a file name can be added directly.
const std::string kMacOS = "Q.app/Contents/MacOS/";
const std::string kResources = "Q.app/Contents/Resources/";

// The rows pin down the shape of a bundle: a directory with the extension app, then Contents, then
// exactly one directory holding the executable, with letter case significant. For
// Q.app/Contents/Library/LaunchServices/probe the directory above the executable's own is Library,
// not Contents, so there is no bundle. Links are followed in system mode and left alone in
// fallback mode. The table is a function, so it is built when the test runs, after the string
// constants it uses.
std::vector<Case> cases() {
  return {
      {.label = "executable in Contents/MacOS",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .exe = "{root}/" + kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "executable in another directory directly beneath Contents",
       .tree = {probe("Q.app/Contents/Helpers/probe"), file(kMacOS + kSidecar)},
       .exec = "Q.app/Contents/Helpers/probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kMacOS + kSidecar},
      {.label = "executable two levels beneath Contents",
       .tree = {probe("Q.app/Contents/Library/LaunchServices/probe"), file(kResources + kSidecar)},
       .exec = "Q.app/Contents/Library/LaunchServices/probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "executable directly in Contents",
       .tree = {probe("Q.app/Contents/probe"), file(kResources + kSidecar)},
       .exec = "Q.app/Contents/probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "contents in lower case",
       .tree = {probe("Q.app/contents/MacOS/probe"), file("Q.app/contents/Resources/" + kSidecar)},
       .exec = "Q.app/contents/MacOS/probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "bundle extension in upper case",
       .tree = {probe("Q.APP/Contents/MacOS/probe"), file("Q.APP/Contents/Resources/" + kSidecar)},
       .exec = "Q.APP/Contents/MacOS/probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "bundle named .app alone: the extension is what follows its dot",
       .tree = {probe(".app/Contents/MacOS/probe"), file(".app/Contents/Resources/" + kSidecar)},
       .exec = ".app/Contents/MacOS/probe",
       .root = "{root}/.app",
       .result = "{root}/.app/Contents/Resources/" + kSidecar},
      {.label = "bundle named app has no extension",
       .tree = {probe("app/Contents/MacOS/probe"), file("app/Contents/Resources/" + kSidecar)},
       .exec = "app/Contents/MacOS/probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "extension is what follows the last dot",
       .tree = {probe("a.b.app/Contents/MacOS/probe"), file("a.b.app/Contents/Resources/" + kSidecar)},
       .exec = "a.b.app/Contents/MacOS/probe",
       .root = "{root}/a.b.app",
       .result = "{root}/a.b.app/Contents/Resources/" + kSidecar},
      {.label = "started through a link: the bundle is the target's",
       .tree = {probe("Real.app/Contents/MacOS/probe"), file("Real.app/Contents/Resources/" + kSidecar),
                file("Link.app/Contents/Resources/" + kSidecar),
                link("Link.app/Contents/MacOS/probe", "../../../Real.app/Contents/MacOS/probe")},
       .exec = "Link.app/Contents/MacOS/probe",
       .exe = "{root}/Real.app/Contents/MacOS/probe",
       .root = "{root}/Real.app",
       .result = "{root}/Real.app/Contents/Resources/" + kSidecar},
      {.label = "started through a link in a bundle to an executable outside one",
       .tree = {probe("bin/probe"), file("Link.app/Contents/Resources/" + kSidecar),
                link("Link.app/Contents/MacOS/probe", "../../../bin/probe")},
       .exec = "Link.app/Contents/MacOS/probe",
       .exe = "{root}/bin/probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "started through a linked bundle directory",
       .tree = {probe("Real.app/Contents/MacOS/probe"), file("Real.app/Contents/MacOS/" + kSidecar),
                link("Alias.app", "Real.app")},
       .exec = "Alias.app/Contents/MacOS/probe",
       .root = "{root}/Real.app",
       .result = "{root}/Real.app/Contents/MacOS/" + kSidecar},
      {.label = "Resources wins over MacOS",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar), file(kMacOS + kSidecar)},
       .exec = kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "only MacOS holds the sidecar",
       .tree = {probe(kMacOS + "probe"), dir("Q.app/Contents/Resources"), file(kMacOS + kSidecar)},
       .exec = kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kMacOS + kSidecar},
      {.label = "dangling link in Resources does not exist",
       .tree = {probe(kMacOS + "probe"), link(kResources + kSidecar, "missing"), file(kMacOS + kSidecar)},
       .exec = kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kMacOS + kSidecar},
      {.label = "directory of that name in Resources counts",
       .tree = {probe(kMacOS + "probe"), dir(kResources + kSidecar), file(kMacOS + kSidecar)},
       .exec = kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "link in Resources to a file elsewhere: the link's own path",
       .tree = {probe(kMacOS + "probe"), file("elsewhere/" + kSidecar),
                link(kResources + kSidecar, "{root}/elsewhere/" + kSidecar)},
       .exec = kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "neither candidate exists",
       .tree = {probe(kMacOS + "probe"), dir("Q.app/Contents/Resources")},
       .exec = kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = notFoundUnder("{root}/Q.app")},
      {.label = "path longer than the first buffer",
       .tree = {probe(kDeep + kMacOS + "probe"), file(kDeep + kResources + kSidecar)},
       .exec = kDeep + kMacOS + "probe",
       .exe = "{root}/" + kDeep + kMacOS + "probe",
       .root = "{root}/" + kDeep + "Q.app",
       .result = "{root}/" + kDeep + kResources + kSidecar},
      {.label = "bundle path that is not UTF-8 is kept byte for byte",
       .tree = {probe("Q\xff.app/Contents/MacOS/probe"), file("Q\xff.app/Contents/Resources/" + kSidecar)},
       .exec = "Q\xff.app/Contents/MacOS/probe",
       .root = "{root}/Q\xff.app",
       .result = "{root}/Q\xff.app/Contents/Resources/" + kSidecar},
      {.label = "message naming a bundle path that is not UTF-8 is valid UTF-8",
       .tree = {probe("Q\xff.app/Contents/MacOS/probe")},
       .exec = "Q\xff.app/Contents/MacOS/probe",
       .root = "{root}/Q\xff.app",
       .result = notFoundUnder("{root}/Q\xEF\xBF\xBD.app")},

      // The running file renamed over or deleted: the bundle stays the one
      // the process was started from.
      {.label = "executable deleted while running",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .whileRunning = {removed(kMacOS + "probe")},
       .exe = "{root}/" + kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "executable replaced while running",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .whileRunning = {probe(kMacOS + "probe")},
       .exe = "{root}/" + kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "executable really named with the deleted marker",
       .tree = {probe(kMacOS + "probe (deleted)"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe (deleted)",
       .exe = "{root}/" + kMacOS + "probe (deleted)",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "executable named with the marker, deleted while running",
       .tree = {probe(kMacOS + "probe (deleted)"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe (deleted)",
       .whileRunning = {removed(kMacOS + "probe (deleted)")},
       .exe = "{root}/" + kMacOS + "probe (deleted)",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "another file takes the marker's name after the deletion",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .whileRunning = {removed(kMacOS + "probe"), file(kMacOS + "probe (deleted)")},
       .exe = "{root}/" + kMacOS + "probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},

      // No executable path: argv[0] as given, relative to the working
      // directory, links left alone.
      {.label = "fallback: relative argv[0] through a link is not resolved",
       .tree = {probe("Real.app/Contents/MacOS/probe"), file("Real.app/Contents/Resources/" + kSidecar),
                link("Link.app/Contents/MacOS/probe", "../../../Real.app/Contents/MacOS/probe"),
                file("Link.app/Contents/MacOS/" + kSidecar)},
       .exec = "Link.app/Contents/MacOS/probe",
       .mode = Mode::fallback,
       .argv0 = "Link.app/Contents/MacOS/probe",
       .exe = "Link.app/Contents/MacOS/probe",
       .root = "{root}/Link.app",
       .result = "{root}/Link.app/Contents/MacOS/" + kSidecar},
      {.label = "fallback: absolute argv[0] through a link is not resolved",
       .tree = {probe("Real.app/Contents/MacOS/probe"), file("Real.app/Contents/Resources/" + kSidecar),
                link("Link.app/Contents/MacOS/probe", "../../../Real.app/Contents/MacOS/probe"),
                file("Link.app/Contents/MacOS/" + kSidecar)},
       .exec = "Link.app/Contents/MacOS/probe",
       .mode = Mode::fallback,
       .exe = "{root}/Link.app/Contents/MacOS/probe",
       .root = "{root}/Link.app",
       .result = "{root}/Link.app/Contents/MacOS/" + kSidecar},
      {.label = "fallback: ./probe inside the bundle",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .mode = Mode::fallback,
       .argv0 = "./probe",
       .cwd = kMacOS,
       .exe = "./probe",
       .root = "{root}/Q.app",
       .result = "{root}/" + kResources + kSidecar},
      {.label = "fallback: a bare name is relative to the working directory",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .mode = Mode::fallback,
       .argv0 = "probe",
       .exe = "probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "fallback: a parent step is not collapsed to reach a bundle",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .mode = Mode::fallback,
       .argv0 = "../MacOS/probe",
       .cwd = "Q.app/Contents/Resources",
       .exe = "../MacOS/probe",
       .root = kNone,
       .result = kNotInBundle},
      {.label = "fallback: empty argv[0]",
       .tree = {probe(kMacOS + "probe"), file(kResources + kSidecar)},
       .exec = kMacOS + "probe",
       .mode = Mode::fallback,
       .argv0 = "",
       .exe = "",
       .root = kNone,
       .result = kNotInBundle},
  };
}

TEST(LocatorProbe, RunsFromInsideTrees) {
  for (const Case& row : cases()) {
    SCOPED_TRACE(row.label);
    // A new tree for each row, so that files left by one row cannot satisfy the lookups of the
    // next.
    TempTree tree;
    ASSERT_FALSE(tree.root().empty()) << "no temporary directory";
    tree.apply(row.tree);
    const std::optional<Output> output = runProbe(tree, row);
    // Ends the whole test, so the rows after a probe that could not be run are not tried. The
    // comparisons below do not stop it, and a wrong line is reported together with its row's
    // label.
    ASSERT_TRUE(output.has_value());
    if (row.exe) {
      EXPECT_EQ(output->exe, expand(*row.exe, tree.root()));
    }
    EXPECT_EQ(output->root, expand(row.root, tree.root()));
    // Paths and messages treat bytes differently. For a bundle named Q, FF, .app the root line
    // must hold the byte FF unchanged, and so must a path that was found, while the not-found
    // message must show U+FFFD in its place.
    EXPECT_EQ(output->result, expand(row.result, tree.root()));
  }
}

}  // namespace
}  // namespace locator_test
