// The locator in-process: its lexical rules, the link reader, and the
// operations driven through a stand-in for the running process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TempTree.h"
#include "bundle/BundleLocator.h"
#include "bundle/internal/PathText.h"
#include "bundle/internal/RunningProcess.h"
#include "bundle/internal/SystemCalls.h"
#include "core/HelperError.h"

namespace locator_test {
namespace {

using BundleLocator::internal::Location;
using BundleLocator::internal::RunningProcess;

// The extension is what follows the last dot, with its letter case kept. A leading dot gets no
// special treatment, so ".app" and "..app" both give "app". A component without a dot, or with
// nothing after its last one, gives the empty string: "x.app." ends in a dot, so its earlier "app"
// does not count.
TEST(PathText, PathExtension) {
  struct Row {
    const char* component;
    const char* extension;
  };
  const std::vector<Row> rows = {
      {"Quorbi.app", "app"}, {"a.b.app", "app"}, {"x.APP", "APP"}, {"app", ""},  {".app", "app"}, {"x.", ""},
      {"..app", "app"},      {"x.app.", ""},     {"", ""},         {".", ""},    {"..", ""},
      {"x.", ""},            {"a.b", "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.component);
    EXPECT_EQ(BundleLocator::internal::pathExtension(row.component), row.extension);
  }
}

// Parsing drops empty and "." components but keeps "..", and parent() removes the last component
// even when that is "..": "/a/../b" has the parent "/a/..". Only standardized() applies parent
// steps. It takes a, lets ".." remove it, then adds b, giving "/b"; at the root there is nothing
// to remove, so "/../.." becomes "/".
TEST(PathText, LocationOperations) {
  struct Row {
    const char* path;
    const char* text;          // path()
    const char* parent;        // parent().path()
    const char* last;          // lastComponent()
    const char* standardized;  // standardized().path()
  };
  const std::vector<Row> rows = {
      {"/", "/", "/", "", "/"},
      {"/a/b/c", "/a/b/c", "/a/b", "c", "/a/b/c"},
      {"/a/b/", "/a/b", "/a", "b", "/a/b"},
      {"//a//./b/.", "/a/b", "/a", "b", "/a/b"},
      {"/a/../b", "/a/../b", "/a/..", "b", "/b"},
      {"/a/b/..", "/a/b/..", "/a/b", "..", "/a"},
      {"/../..", "/../..", "/..", "..", "/"},
      {"/Q.app/Contents/./x", "/Q.app/Contents/x", "/Q.app/Contents", "x", "/Q.app/Contents/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const Location location = Location::parse(row.path);
    EXPECT_EQ(location.path(), row.text);
    EXPECT_EQ(location.parent().path(), row.parent);
    EXPECT_EQ(location.lastComponent(), row.last);
    EXPECT_EQ(location.standardized().path(), row.standardized);
  }
  // Appended text stays beneath the location, whatever slashes it holds.
  EXPECT_EQ(Location::parse("/b.app").appending("Contents/Resources/").appending("/etc//x").path(),
            "/b.app/Contents/Resources/etc/x");
  // Empty text adds no component, so the path gains no trailing slash either.
  EXPECT_EQ(Location::parse("/b.app").appending("").path(), "/b.app");
}

// Each longest run of bytes that could have begun a valid sequence becomes one replacement
// character, not one per byte. E2 82 followed by z is a cut-off three-byte sequence and gives one.
// In E0 80 AF the byte 80 may not follow E0, so E0 stands alone and the two bytes after it are
// replaced separately, which makes three.
TEST(PathText, Utf8LossyReplacesMaximalIllFormedSubparts) {
  struct Row {
    const char* label;
    std::string bytes;
    std::string text;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // The row with a NUL passes an explicit length, since a plain literal would end at the NUL. In
  // the last row the literal is split because A is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  const std::vector<Row> rows = {
      {"ascii", "/opt/Q.app", "/opt/Q.app"},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"nul is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"invalid lead", "\xFF\xFE", r + r},
      {"truncated three", "\xE2\x82z", r + "z"},
      {"truncated four at end", "\xF0\x9F\x98", r},
      {"overlong two", "\xC0\xAF", r + r},
      {"overlong three", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lead then ascii", "\xC3" "A", r + "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(BundleLocator::internal::utf8Lossy(row.bytes), row.text);
  }
}

TEST(SystemCalls, ReadSymlinkReturnsTargetsOfAnyLength) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  // Around the first buffer's size and well past it; 4000 stays within what
  // every Linux file system stores in a link.
  for (std::size_t length : {1U, 255U, 256U, 257U, 511U, 512U, 1000U, 4000U}) {
    SCOPED_TRACE(length);
    std::string target(length, 't');
    // Slashes go to 100, 201, 302 and so on, which keeps every component of the target to at most
    // 100 characters. Targets of up to 100 characters get none.
    for (std::size_t i = 100; i < length; i += 101) target[i] = '/';
    const std::string path = tree.at("link" + std::to_string(length));
    // The target need not exist: symlink stores the text as given, so only its length matters
    // here. The length in the link's name keeps the names distinct within the one tree.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    const core::SysResult<std::string> read = BundleLocator::internal::readSymlink(path);
    ASSERT_TRUE(read.ok()) << std::strerror(read.error());
    // The whole text is compared because readlink cuts a target that does not fit its buffer
    // without reporting an error.
    EXPECT_EQ(*read, target);
  }
  tree.apply(file("plain"));
  // Each failure keeps readlink's own reason.
  EXPECT_EQ(BundleLocator::internal::readSymlink(tree.at("plain")).error(), EINVAL);
  EXPECT_EQ(BundleLocator::internal::readSymlink(tree.at("absent")).error(), ENOENT);
}

TEST(SystemCalls, FileExistsFollowsLinksAndRefusesNul) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.apply({file("f"), dir("d"), link("good", "f"), link("dangling", "missing")});
  struct Row {
    std::string path;
    bool exists;
  };
  // The last path holds a NUL. Handed to the kernel as a C string it would end there and name "f",
  // which exists, so the expected false shows that such a path is refused and not shortened.
  const std::vector<Row> rows = {
      {"f", true}, {"d", true}, {"good", true}, {"dangling", false}, {"missing", false}, {std::string("f\0x", 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const core::SysResult<void> exists = BundleLocator::internal::fileExists(tree.at(row.path));
    EXPECT_EQ(exists.ok(), row.exists);
    // An error number must be present exactly when the file is reported missing; this checks both
    // directions.
    EXPECT_EQ(exists.error() != 0, !row.exists);
  }
}

// The running process as a test describes it. Single-threaded tests only.
class FakeProcess final : public RunningProcess {
 public:
  // Left empty, it stands for a process whose path cannot be read, and the locator then turns to
  // the argument.
  std::optional<std::string> path;
  std::string argument;
  // Counts the calls, so that a test can tell a fresh query from a remembered answer. It is
  // mutable because the overridden method is const.
  mutable int pathQueries = 0;

  [[nodiscard]] std::optional<std::string> executablePath() const override {
    ++pathQueries;
    return path;
  }
  [[nodiscard]] std::string firstArgument() const override { return argument; }
};

// Folds both outcomes into one string, the path found or the error's description, so that a table
// row can expect either. An exception of another type is not caught here and fails the test.
std::string describe(std::string_view named, const RunningProcess& process) {
  try {
    return BundleLocator::internal::resolveExecutable(named, process);
  } catch (const core::HelperError& error) {
    EXPECT_EQ(error.errorCase(), core::HelperError::Case::bundleResolution);
    return error.description();
  }
}

const std::string kPrefix(core::HelperError::prefix(core::HelperError::Case::bundleResolution));

TEST(BundleLocatorSeam, ExecutablePathAndFallback) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  // The two bundles hold the sidecar in different directories, so the result shows which bundle
  // was searched: Resources means Real.app, MacOS means Link.app.
  tree.apply({file("Real.app/Contents/MacOS/helper"), file("Real.app/Contents/Resources/quorbitun"),
              link("Link.app/Contents/MacOS/helper", "{root}/Real.app/Contents/MacOS/helper"),
              file("Link.app/Contents/MacOS/quorbitun")});
  struct Row {
    const char* label;
    std::optional<std::string> path;
    std::string argument;
    std::string exe;
    std::string result;
  };
  // In the last row the directory above the final MacOS is "..", not Contents. The argument is not
  // collapsed first, so no bundle is recognised even though the kernel would reach the same file.
  const std::vector<Row> rows = {
      {"reported path has its links resolved", "{root}/Link.app/Contents/MacOS/helper", "ignored",
       "{root}/Real.app/Contents/MacOS/helper", "{root}/Real.app/Contents/Resources/quorbitun"},
      {"reported path that cannot be resolved is kept", "{root}/Gone.app/Contents/MacOS/helper", "ignored",
       "{root}/Gone.app/Contents/MacOS/helper",
       kPrefix + "quorbitun not found under {root}/Gone.app (looked in Contents/Resources, Contents/MacOS)"},
      {"fallback argument is not resolved", std::nullopt, "{root}/Link.app/Contents/MacOS/helper",
       "{root}/Link.app/Contents/MacOS/helper", "{root}/Link.app/Contents/MacOS/quorbitun"},
      {"fallback argument kept unaltered", std::nullopt, "{root}/Real.app/Contents/MacOS/../MacOS/helper",
       "{root}/Real.app/Contents/MacOS/../MacOS/helper", kPrefix + "helper is not running from inside an .app bundle"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeProcess process;
    if (row.path) process.path = expand(*row.path, tree.root());
    process.argument = expand(row.argument, tree.root());
    EXPECT_EQ(BundleLocator::internal::currentExecutablePath(process), expand(row.exe, tree.root()));
    EXPECT_EQ(describe("quorbitun", process), expand(row.result, tree.root()));
  }
}

TEST(BundleLocatorSeam, NothingIsCachedBetweenCalls) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.apply({file("A.app/Contents/Resources/quorbitun"), file("B.app/Contents/MacOS/quorbitun")});
  FakeProcess process;
  // The helper file itself is never created. A path that cannot be resolved is used as reported,
  // so the bundle is found from the text alone.
  process.path = tree.at("A.app/Contents/MacOS/helper");
  EXPECT_EQ(describe("quorbitun", process), tree.at("A.app/Contents/Resources/quorbitun"));
  EXPECT_EQ(process.pathQueries, 1);

  process.path = tree.at("B.app/Contents/MacOS/helper");
  EXPECT_EQ(describe("quorbitun", process), tree.at("B.app/Contents/MacOS/quorbitun"));
  EXPECT_EQ(process.pathQueries, 2);

  // The file system is asked afresh too: a sidecar that appears is found.
  tree.apply(file("B.app/Contents/Resources/quorbitun"));
  // The copy in MacOS is still there; the new one wins because Resources is looked in first.
  EXPECT_EQ(describe("quorbitun", process), tree.at("B.app/Contents/Resources/quorbitun"));
  EXPECT_EQ(BundleLocator::internal::appBundleRoot(process), tree.at("B.app"));
  // Three resolveExecutable calls and one appBundleRoot call, each asking for the path once.
  EXPECT_EQ(process.pathQueries, 4);
}

TEST(BundleLocatorSeam, CandidateIsTestedWhereItIsReturned) {
  // Resources is a link, so the kernel would take "../x" from Resources to
  // far/x while the lexical form is Contents/x: the existence test must look
  // at the path that is handed back, not at another file.
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.apply({dir("far/inner"), file("far/x"), link("Q.app/Contents/Resources", "{root}/far/inner"),
              dir("Q.app/Contents/MacOS")});
  FakeProcess process;
  process.path = tree.at("Q.app/Contents/MacOS/helper");
  // far/x exists and is what the kernel would open through Resources/../x, yet the lookup must
  // fail, because Contents/x does not exist yet. The message repeats the name as it was asked for.
  EXPECT_EQ(describe("../x", process),
            kPrefix + "../x not found under " + tree.at("Q.app") + " (looked in Contents/Resources, Contents/MacOS)");

  tree.apply(file("Q.app/Contents/x"));
  EXPECT_EQ(describe("../x", process), tree.at("Q.app/Contents/x"));
}

TEST(BundleLocatorSeam, NameWithNulNamesNoFile) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.apply(file("Q.app/Contents/Resources/quorbitun"));
  FakeProcess process;
  process.path = tree.at("Q.app/Contents/MacOS/helper");
  // Nine letters, the NUL and the x make 11. Without the length the string would stop at the NUL
  // and become "quorbitun", which the tree does hold.
  const std::string name("quorbitun\0x", 11);
  EXPECT_EQ(describe(name, process),
            kPrefix + name + " not found under " + tree.at("Q.app") + " (looked in Contents/Resources, Contents/MacOS)");
}

TEST(BundleLocator, PublicFunctionsReadThisProcess) {
  // The test binary lives in the build tree, not in a bundle.
  EXPECT_EQ(BundleLocator::currentExecutablePath(), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(BundleLocator::appBundleRoot(), std::nullopt);
  EXPECT_THROW((void)BundleLocator::resolveExecutable("quorbitun"), core::HelperError);
}

}  // namespace
}  // namespace locator_test
