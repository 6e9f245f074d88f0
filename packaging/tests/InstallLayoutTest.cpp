// `cmake --install --strip` of this build tree into a temporary prefix must give
// a bundle whose helper still carries a valid signature (stripping removes a
// signature, so signing has to come after it), no team-signed client (which
// anyone could run with arguments of their choosing), units whose ExecStart=
// names the installed helper, units that systemd-analyze accepts without
// a warning, every installed binary hardened, and each package's documents;
// and the package's maintainer scripts, each path of them.
//
// Paths of the build come in as compile definitions: QUORBI_CMAKE_COMMAND,
// QUORBI_BUILD_DIR, QUORBI_BUNDLE_RELATIVE (the bundle under the prefix),
// QUORBI_CHECK_HARDENING (packaging/tests/check-hardening.sh), QUORBI_MAINTAINER_SCRIPTS
// (packaging/debian).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/Process.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status, -1 when the command did not exit normally
  std::string output;
};

// Runs a shell command line built from this build's own paths; stderr joins stdout.
Outcome run(const std::string& command) {
  quorbi::testing::RunOptions options;
  options.inheritEnvironment = true;
  const quorbi::testing::ProcessResult ran = quorbi::testing::runProcess({"/bin/sh", "-c", command + " 2>&1"}, options);
  return {ran.exitCode, ran.out};
}

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

class InstallLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      directory_ = std::make_unique<quorbi::testing::TempDir>(fs::temp_directory_path(), 0700);
    } catch (const std::exception&) {
      return;
    }
    prefix_ = directory_->path();
    const Outcome install = run(quoted(QUORBI_CMAKE_COMMAND) + " --install " + quoted(QUORBI_BUILD_DIR) +
                                " --prefix " + quoted(prefix_.string()) + " --strip");
    installStatus_ = install.status;
    installOutput_ = install.output;
  }
  static void TearDownTestSuite() {
    directory_.reset();
    prefix_.clear();
  }
  void SetUp() override {
    ASSERT_FALSE(prefix_.empty()) << "no temporary prefix";
    ASSERT_EQ(installStatus_, 0) << installOutput_;
  }

  static fs::path macos() { return prefix_ / QUORBI_BUNDLE_RELATIVE / "Contents" / "MacOS"; }
  static fs::path unitDirectory() { return prefix_ / "lib" / "systemd" / "system"; }
  static fs::path codesign() { return prefix_ / "bin" / "quorbi-codesign"; }

  static inline std::unique_ptr<quorbi::testing::TempDir> directory_;
  static inline fs::path prefix_;
  static inline int installStatus_ = -1;
  static inline std::string installOutput_;
};

TEST_F(InstallLayoutTest, InstalledExecutablesAreSignedAfterStripping) {
  struct Case {
    const char* file;
    const char* identifier;
  };
  const Case cases[] = {
      {"quorbi-helper", "io.quorbi.desktop.helper"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.file);
    const fs::path file = macos() / row.file;
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // The installed tool with the anchors compiled into this build: what the helper will demand.
    const std::string requirement = std::string("identifier \"") + row.identifier + "\"";
    const Outcome verify = run(quoted(codesign().string()) + " verify --requirement " +
                               quoted(requirement) + " " + quoted(file.string()));
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
  const Outcome display = run(quoted(codesign().string()) + " display " +
                              quoted((macos() / "quorbi-helper").string()));
  EXPECT_NE(display.output.find("\nOptions: runtime\n"), std::string::npos) << "the helper lacks the hardened-runtime flag:\n"
                                                              << display.output;
  // The embedded property list survives stripping.
  const fs::path plist = prefix_ / "Info.plist";
  const Outcome dump = run("objcopy --dump-section __info_plist=" + quoted(plist.string()) + " " +
                           quoted((macos() / "quorbi-helper").string()) + " /dev/null");
  EXPECT_EQ(dump.status, 0) << dump.output;
  EXPECT_NE(readFile(plist).find("<string>io.quorbi.desktop.helper</string>"), std::string::npos);
}

TEST_F(InstallLayoutTest, ServiceStartsTheInstalledHelper) {
  const std::string unit = readFile(unitDirectory() / "quorbi-helper.service");
  const std::string expected = "\nExecStart=" + (macos() / "quorbi-helper").lexically_normal().string() + "\n";
  EXPECT_NE(unit.find(expected), std::string::npos) << unit;
  // The signing tool is a program of its own on the search path (its package is not the
  // helper's), not a part of the bundle.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(codesign())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(macos() / "quorbi-codesign")));
}

// What dpkg-buildflags gives for hardening=+all, read from each installed binary.
TEST_F(InstallLayoutTest, EveryInstalledBinaryIsHardened) {
#ifdef QUORBI_SANITIZED
  // A sanitizer build leaves _FORTIFY_SOURCE out (cmake/Hardening.cmake); the rest still holds.
  const std::string environment = "QUORBI_HARDENING_NO_FORTIFY=1 ";
#else
  const std::string environment;
#endif
  const Outcome check = run(environment + "sh " + quoted(QUORBI_CHECK_HARDENING) + " " + quoted(prefix_.string()));
  EXPECT_EQ(check.status, 0) << check.output;
  for (const fs::path& binary : {macos() / "quorbi-helper", codesign()}) {
    const std::string name = binary.lexically_relative(prefix_).string();
    EXPECT_NE(("\n" + check.output).find("\nhardened: " + name + "\n"), std::string::npos) << name << "\n" << check.output;
  }
  EXPECT_NE(check.output.find("hardened: lib"), std::string::npos) << "the client library\n" << check.output;
}

// Each package's copyright and changelog, the pages an application's developer reads beside the
// headers, and the examples, as they are in the source.
TEST_F(InstallLayoutTest, EachPackageCarriesItsDocuments) {
  const fs::path doc = prefix_ / "share" / "doc";
  for (const char* package : {"quorbi-helper", "quorbi-codesign", "libquorbi-helper-client1", "quorbi-helper-dev"}) {
    SCOPED_TRACE(package);
    EXPECT_NE(readFile(doc / package / "copyright").find("Format: https://www.debian.org/doc/packaging-manuals/"
                                                        "copyright-format/1.0/\n"),
              std::string::npos);
    const Outcome changelog = run("gzip -dc " + quoted((doc / package / "changelog.gz").string()));
    EXPECT_EQ(changelog.output.rfind("quorbi-helper (", 0), 0U) << changelog.output;
  }
  const fs::path source = fs::path(QUORBI_SOURCE_DIR);
  for (const auto& [installed, original] :
       {std::pair{doc / "quorbi-helper-dev" / "protocol.md", source / "docs" / "protocol.md"},
        std::pair{doc / "quorbi-helper-dev" / "code-signature.md", source / "docs" / "code-signature.md"},
        std::pair{doc / "quorbi-helper-dev" / "examples" / "c" / "Makefile", source / "examples" / "c" / "Makefile"},
        std::pair{doc / "quorbi-helper-dev" / "examples" / "cpp" / "CMakeLists.txt",
                  source / "examples" / "cpp" / "CMakeLists.txt"},
        std::pair{doc / "quorbi-helper" / "SECURITY.md", source / "SECURITY.md"}}) {
    EXPECT_TRUE(fs::exists(installed)) << installed;
    EXPECT_EQ(readFile(installed), readFile(original)) << installed;
  }
}

TEST_F(InstallLayoutTest, NoClientOfTheHelperIsInstalled) {
  for (const fs::path& path : {macos() / "quorbi-helperctl", prefix_ / "bin" / "quorbi-helperctl",
                               prefix_ / "share" / "man" / "man1" / "quorbi-helperctl.1.gz"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
  // Nothing else in the bundle, nor on the search path (the signing tool), is signed under
  // the team but the helper itself.
  for (const fs::path& directory : {macos(), prefix_ / "bin"}) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path() == macos() / "quorbi-helper") continue;
      const Outcome verify = run(quoted(codesign().string()) + " verify --requirement " +
                                 quoted("anchor apple generic") + " " + quoted(entry.path().string()));
      EXPECT_NE(verify.status, 0) << entry.path() << " is signed: " << verify.output;
    }
  }
}

TEST_F(InstallLayoutTest, UnitsPassSystemdAnalyzeVerify) {
  if (run("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // From the unit directory, so that the units are loaded from the installed files; the manual
  // pages they name are found under the prefix.
  const Outcome verify = run("cd " + quoted(unitDirectory().string()) + " && MANPATH=" +
                             quoted((prefix_ / "share" / "man").string() + ":") +
                             " systemd-analyze verify quorbi-helper.socket quorbi-helper.service");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "") << "systemd-analyze has warnings";
}


// The maintainer scripts of the helper's package (packaging/debian), run as dpkg runs them,
// with every program they call (systemctl, deb-systemd-helper, deb-systemd-invoke,
// systemd-sysusers) replaced by a stub that records its arguments. A running systemd is
// made visible to the script alone: a private mount namespace with /run/systemd/system.
class MaintainerScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the script sees a running systemd in a mount namespace";
    ASSERT_NO_THROW(directory_.emplace(fs::temp_directory_path(), 0700));
    work_ = directory_->path();
    fs::create_directories(work_ / "bin");
    for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke", "systemd-sysusers"}) {
      const fs::path stub = work_ / "bin" / tool;
      std::ofstream(stub) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << quoted((work_ / "calls").string())
                          << "\nexit 0\n";
      fs::permissions(stub, fs::perms::owner_all);
    }
    if (run("unshare --mount true").status != 0) GTEST_SKIP() << "no mount namespace can be made here";
  }

  // Runs packaging/debian/SCRIPT with its arguments; the calls it made, one per line.
  std::string calls(const std::string& script, const std::string& arguments, bool systemdRunning,
                    const std::string& dpkgRoot = {}) {
    std::error_code ignored;
    fs::remove(work_ / "calls", ignored);
    std::string line = "PATH=" + quoted((work_ / "bin").string()) + ":/usr/bin:/bin";
    if (!dpkgRoot.empty()) line += " DPKG_ROOT=" + quoted(dpkgRoot);
    line += " sh " + quoted((fs::path(QUORBI_MAINTAINER_SCRIPTS) / script).string()) + " " + arguments;
    // /run is replaced for the script alone, so that it sees a running systemd or none.
    const std::string setUp =
        std::string("mount -t tmpfs tmpfs /run") + (systemdRunning ? " && mkdir -p /run/systemd/system" : "");
    const Outcome outcome = run("unshare --mount sh -c " + quoted(setUp + " && " + line));
    EXPECT_EQ(outcome.status, 0) << script << " " << arguments << "\n" << outcome.output;
    return readFile(work_ / "calls");
  }

  std::optional<quorbi::testing::TempDir> directory_;
  fs::path work_;
};

TEST_F(MaintainerScriptsTest, EachPathCallsWhatItMust) {
  if (fs::exists("/usr/lib/sysusers.d/quorbi-helper.conf")) {
    GTEST_SKIP() << "the package is installed here: its postinst would make the client group too";
  }
  const std::string enable =
      "deb-systemd-helper unmask quorbi-helper.socket\n"
      "deb-systemd-helper --quiet was-enabled quorbi-helper.socket\n"
      "deb-systemd-helper enable quorbi-helper.socket\n";
  const struct {
    const char* name;
    const char* script;
    const char* arguments;
    bool systemdRunning;
    std::string expected;
  } rows[] = {
      {"first install", "postinst", "configure", true,
       enable + "systemctl --system daemon-reload\ndeb-systemd-invoke start quorbi-helper.socket\n"},
      {"upgrade: the socket keeps listening, a running helper restarts", "postinst", "configure 0.9", true,
       enable +
           "systemctl --system daemon-reload\ndeb-systemd-invoke start quorbi-helper.socket\n"
           "deb-systemd-invoke restart quorbi-helper.service\n"},
      {"install without a running systemd: enablement only", "postinst", "configure", false, enable},
      {"removal stops both units", "prerm", "remove", true,
       "deb-systemd-invoke stop quorbi-helper.socket quorbi-helper.service\n"},
      {"an upgrade stops nothing", "prerm", "upgrade 1.0", true, ""},
      {"removed: masked", "postrm", "remove", true,
       "systemctl --system daemon-reload\ndeb-systemd-helper mask quorbi-helper.socket\n"},
      {"purged: every trace of the enablement goes", "postrm", "purge", true,
       "deb-systemd-helper purge quorbi-helper.socket\ndeb-systemd-helper unmask quorbi-helper.socket\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(calls(row.script, row.arguments, row.systemdRunning), row.expected);
  }
}

// Installed into another root (dpkg --root with DPKG_ROOT set), nothing acts on the running
// system: no unit is started or reloaded, and the client group is made in that root, from the
// sysusers file installed there.
TEST_F(MaintainerScriptsTest, AnotherRootIsLeftToItselfAndGetsItsGroup) {
  const fs::path root = work_ / "root";
  fs::create_directories(root / "usr/lib/sysusers.d");
  std::ofstream(root / "usr/lib/sysusers.d/quorbi-helper.conf") << "g quorbi-client -\n";
  const std::string made = calls("postinst", "configure", true, root.string());
  EXPECT_NE(made.find("systemd-sysusers --root=" + root.string() + " quorbi-helper.conf\n"), std::string::npos)
      << made;
  EXPECT_EQ(made.find("systemctl"), std::string::npos) << made;
  EXPECT_EQ(made.find("deb-systemd-invoke"), std::string::npos) << made;
  EXPECT_EQ(calls("prerm", "remove", true, root.string()), "");
}

}  // namespace
