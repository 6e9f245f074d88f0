// The SDK from outside the tree: this build installed into a temporary
// prefix, then the example applications of examples/ built against the
// installed files only, the way an application's developer builds them:
//   examples/cpp  CMake, find_package(QuorbiHelper), the shared library and,
//                 in a second tree, the static one;
//   examples/c    a Makefile with pkg-config, through the C interface, with
//                 the shared library and (STATIC=1) the static one.
// Each is signed after linking and run against a helper started on a
// private socket from a signed bundle with the demo sidecars. Besides, each
// installed header must compile on its own, the libraries must export only
// the interface, and an application with the library's internal names must
// build and keep its own.
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "EndToEnd.h"
#include "core/FileHandle.h"
#include "quorbi/BuildSettings.h"
#include "support/RootOnlyDirectory.h"

using namespace e2e;

namespace {

const std::string kPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

RunOptions withEnvironment(std::vector<std::string> environment) {
  RunOptions options;
  environment.push_back(kPath);
  options.environment = std::move(environment);
  return options;
}

// A failed step's exit status and the end of its output (a failed link can
// write a great deal).
std::string describe(const ProcessResult& r) {
  const std::string output = r.out + r.err;
  constexpr std::size_t kTail = 4000;
  return "exit " + std::to_string(r.exitCode) + "\n" +
         (output.size() > kTail ? "[...]" + output.substr(output.size() - kTail) : output);
}

// Everything is made once per run, in one temporary directory.
struct Sdk {
  // Where only root can write, up to /: an application installs its
  // client's libraries so, for the helper trusts no code its user could
  // change. The examples run from it, the clients setgid.
  quorbi::testing::RootOnlyDirectory dir;
  fs::path prefix = dir.path() / "prefix";
  fs::path libdir = prefix / QUORBI_INSTALL_LIBDIR;
  std::string failure;  // the first step that failed, with its output

  fs::path cppShared = dir.path() / "cpp-shared" / "quorbi-example";
  fs::path cppStatic = dir.path() / "cpp-static" / "quorbi-example";
  fs::path cSigned = dir.path() / "c" / "quorbi-example-c";
  fs::path cUnsigned = dir.path() / "c-unsigned" / "quorbi-example-c";
  fs::path cStatic = dir.path() / "c-static" / "quorbi-example-c";

  bool step(const std::string& name, const std::vector<std::string>& argv, const RunOptions& options = {}) {
    if (!failure.empty()) return false;
    const ProcessResult r = run(argv, options);
    if (r.exitCode != 0) failure = name + " failed: " + describe(r);
    return r.exitCode == 0;
  }

  std::vector<std::string> signingOptions() const {
    return {"-DQUORBI_CODESIGN=" + (binDir() / "quorbi-codesign").string(),
            "-DQUORBI_SIGNING_KEY=" + (identityDir() / "team.key").string(),
            "-DQUORBI_SIGNING_CERT=" + (identityDir() / "team.pem").string()};
  }

  void buildCMakeExample(const fs::path& tree, bool linkStatic) {
    std::vector<std::string> configure = {QUORBI_CMAKE_COMMAND, "-S", (sourceDir() / "examples/cpp").string(),
                                          "-B", tree.string(), "-G", "Ninja",
                                          "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                                          "-DCMAKE_CXX_COMPILER=" QUORBI_CXX_COMPILER,
                                          // The header must be clean for an application that is strict.
                                          "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror",
                                          std::string("-DQUORBI_EXAMPLE_STATIC=") + (linkStatic ? "ON" : "OFF")};
    for (const std::string& option : signingOptions()) configure.push_back(option);
    step("configuring examples/cpp", configure);
    step("building examples/cpp", {QUORBI_CMAKE_COMMAND, "--build", tree.string()});
  }

  // The narrow client, built for the socket of the helper it will talk to
  // and installed for the secure start.
  void buildNarrowClient(const fs::path& tree, const fs::path& socket) {
    std::vector<std::string> configure = {QUORBI_CMAKE_COMMAND, "-S", (sourceDir() / "examples/narrow-client").string(),
                                          "-B", tree.string(), "-G", "Ninja",
                                          "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                                          "-DCMAKE_CXX_COMPILER=" QUORBI_CXX_COMPILER,
                                          "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror",
                                          "-DEXAMPLE_HELPER_SOCKET=" + socket.string()};
    for (const std::string& option : signingOptions()) configure.push_back(option);
    step("configuring examples/narrow-client", configure);
    step("building examples/narrow-client", {QUORBI_CMAKE_COMMAND, "--build", tree.string()});
    step("installing examples/narrow-client", {"/bin/sh", (sourceDir() / "scripts/install-client").string(),
                                               QUORBI_CLIENT_GROUP, (tree / "example-capture-client").string()});
  }

  // PKG_CONFIG_PATH either in make's environment or, as the Makefile's comment
  // offers too, on its command line.
  enum class PathGiven { environment, commandLine };
  void buildMakeExample(const fs::path& tree, bool sign, PathGiven path, bool linkStatic = false) {
    fs::create_directories(tree);
    for (const char* file : {"Makefile", "main.c"}) fs::copy_file(sourceDir() / "examples/c" / file, tree / file);
    std::vector<std::string> make = {"/usr/bin/make", "-C", tree.string(), "CC=" QUORBI_C_COMPILER,
                                     "CFLAGS=-std=c99 -Wall -Wextra -Wpedantic -Werror",
                                     "LDFLAGS=-Wl,-rpath," + libdir.string()};
    if (sign) {
      make.push_back("CODESIGN=" + (binDir() / "quorbi-codesign").string());
      make.push_back("SIGNING_KEY=" + (identityDir() / "team.key").string());
      make.push_back("SIGNING_CERT=" + (identityDir() / "team.pem").string());
    }
    if (linkStatic) make.push_back("STATIC=1");
    const std::string searchPath = "PKG_CONFIG_PATH=" + (libdir / "pkgconfig").string();
    if (path == PathGiven::commandLine) {
      make.push_back(searchPath);
      step("building examples/c", make, withEnvironment({}));
    } else {
      step("building examples/c", make, withEnvironment({searchPath}));
    }
  }

  Sdk() {
    // The install signs the helper with the build's own identity.
    step("installing", {QUORBI_CMAKE_COMMAND, "--install", QUORBI_BUILD_DIR, "--prefix", prefix.string()});
    buildCMakeExample(dir.path() / "cpp-shared", false);
    buildCMakeExample(dir.path() / "cpp-static", true);
    buildMakeExample(dir.path() / "c", true, PathGiven::commandLine);
    buildMakeExample(dir.path() / "c-unsigned", false, PathGiven::environment);
    buildMakeExample(dir.path() / "c-static", true, PathGiven::commandLine, true);
    // Installed as an application installs its client, for the secure start.
    for (const fs::path& program : {cppShared, cppStatic, cSigned, cUnsigned, cStatic}) {
      step("installing " + program.string(), {"/bin/sh", (sourceDir() / "scripts/install-client").string(),
                                              QUORBI_CLIENT_GROUP, program.string()});
    }
  }
};

class SdkTest : public ::testing::Test {
 protected:
  // Made on first use and shared by both suites; removed at exit.
  static void SetUpTestSuite() {
#ifndef QUORBI_SANITIZED
    static Sdk made;
    sdk = &made;
#endif
  }
  void SetUp() override {
#ifdef QUORBI_SANITIZED
    GTEST_SKIP() << "the installed libraries carry the sanitizers' instrumentation, which an "
                    "application built outside this tree does not link";
#endif
    ASSERT_EQ(sdk->failure, "");
  }
  static inline Sdk* sdk = nullptr;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(SdkTest, InstalledFilesAreWhereAnApplicationLooks) {
  const std::string so = "libquorbi-helper-client.so";
  for (const fs::path& file :
       {sdk->prefix / "include/quorbi/HelperClient.h", sdk->prefix / "include/quorbi/helper_client.h",
        sdk->libdir / (so + ".1"), sdk->libdir / (so + "." QUORBI_VERSION), sdk->libdir / so,
        sdk->libdir / "libquorbi-helper-client.a", sdk->libdir / "pkgconfig/quorbi-helper-client.pc",
        sdk->libdir / "pkgconfig/quorbi-helper-client-static.pc",
        sdk->libdir / "cmake/QuorbiHelper/QuorbiHelperConfig.cmake",
        sdk->libdir / "cmake/QuorbiHelper/QuorbiHelperConfigVersion.cmake",
        sdk->prefix / "share/varlink/io.quorbi.desktop.helper.varlink",
        sdk->prefix / "share/doc/quorbi-helper/protocol.md"}) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  // The links a linker and the loader follow, and the name the loader asks for.
  EXPECT_EQ(fs::read_symlink(sdk->libdir / so), so + ".1");
  EXPECT_EQ(fs::read_symlink(sdk->libdir / (so + ".1")), so + "." QUORBI_VERSION);
  const ProcessResult soname = run({"/usr/bin/objdump", "-p", (sdk->libdir / so).string()});
  EXPECT_NE(soname.out.find("SONAME               " + so + ".1\n"), std::string::npos) << soname.out;
  EXPECT_EQ(readFile(sdk->prefix / "share/varlink/io.quorbi.desktop.helper.varlink"),
            readFile(sourceDir() / "src/protocol/io.quorbi.desktop.helper.varlink"));
  EXPECT_EQ(readFile(sdk->prefix / "share/doc/quorbi-helper/protocol.md"), readFile(sourceDir() / "docs/protocol.md"));

  // pkg-config's answers name the installed tree.
  const RunOptions options = withEnvironment({"PKG_CONFIG_PATH=" + (sdk->libdir / "pkgconfig").string()});
  const ProcessResult flags =
      run({"/usr/bin/pkg-config", "--cflags", "--libs", "quorbi-helper-client"}, options);
  ASSERT_EQ(flags.exitCode, 0) << describe(flags);
  std::istringstream tokens(flags.out);
  std::vector<std::string> seen;
  for (std::string token; tokens >> token;) {
    if (token.rfind("-I", 0) == 0) {
      EXPECT_EQ(fs::path(token.substr(2)).lexically_normal(), sdk->prefix / "include") << flags.out;
    } else if (token.rfind("-L", 0) == 0) {
      EXPECT_EQ(fs::path(token.substr(2)).lexically_normal(), sdk->libdir) << flags.out;
    }
    seen.push_back(token.substr(0, 2));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"-I", "-L", "-l"})) << flags.out;
  EXPECT_NE(flags.out.find(" -lquorbi-helper-client"), std::string::npos) << flags.out;
  const ProcessResult version = run({"/usr/bin/pkg-config", "--modversion", "quorbi-helper-client"}, options);
  EXPECT_EQ(version.out, QUORBI_VERSION "\n");

  // The static module names the archive itself, so the linker cannot pick the
  // shared library; the C example linked with it needs no client library at run time.
  const ProcessResult staticFlags =
      run({"/usr/bin/pkg-config", "--static", "--libs", "quorbi-helper-client-static"}, options);
  ASSERT_EQ(staticFlags.exitCode, 0) << describe(staticFlags);
  EXPECT_NE(staticFlags.out.find(" -l:libquorbi-helper-client.a "), std::string::npos) << staticFlags.out;
  EXPECT_EQ(staticFlags.out.find("-lquorbi-helper-client"), std::string::npos) << staticFlags.out;
  for (const auto& [program, linksShared] : {std::pair{sdk->cStatic, false}, std::pair{sdk->cSigned, true}}) {
    const ProcessResult needed = run({"/usr/bin/readelf", "-d", program.string()});
    EXPECT_EQ(needed.out.find("[libquorbi-helper-client.so.1]") != std::string::npos, linksShared)
        << program << "\n" << needed.out;
  }
}

TEST_F(SdkTest, EachHeaderCompilesAlone) {
  const fs::path include = sdk->prefix / "include";
  const struct {
    const char* header;
    const char* compiler;
    std::vector<std::string> language;
  } rows[] = {
      {"quorbi/HelperClient.h", QUORBI_CXX_COMPILER, {"-x", "c++", "-std=c++17"}},
      {"quorbi/helper_client.h", QUORBI_C_COMPILER, {"-x", "c", "-std=c99"}},
      {"quorbi/helper_client.h", QUORBI_CXX_COMPILER, {"-x", "c++", "-std=c++17"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.header) + " as " + row.language[1]);
    const fs::path source = sdk->dir.path() / "alone.src";
    { std::ofstream(source) << "#include <" << row.header << ">\n"; }
    std::vector<std::string> argv = {row.compiler};
    argv.insert(argv.end(), row.language.begin(), row.language.end());
    for (const char* option : {"-fsyntax-only", "-Wall", "-Wextra", "-Wpedantic", "-Werror"}) argv.push_back(option);
    argv.push_back("-I" + include.string());
    argv.push_back(source.string());
    const ProcessResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
  }
}

// Whether a defined global symbol (mangled) belongs to the interface or to
// the standard library's own instantiations.
bool allowedGlobal(const std::string& symbol) {
  for (const char* prefix : {"_ZN6quorbi", "_ZNK6quorbi", "_ZTIN6quorbi", "_ZTSN6quorbi", "_ZTVN6quorbi",
                             "quorbi_helper_", "QUORBI_HELPER_CLIENT_1"}) {
    if (symbol.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(SdkTest, LibrariesExportOnlyTheInterface) {
  const ProcessResult shared = run({"/usr/bin/nm", "-D", "--defined-only", "--format=posix",
                                    (sdk->libdir / "libquorbi-helper-client.so").string()});
  ASSERT_EQ(shared.exitCode, 0) << describe(shared);
  std::vector<std::string> exported;
  for (const std::string& line : lines(shared.out)) {
    const std::string symbol = line.substr(0, line.find(' '));
    exported.push_back(symbol);
    EXPECT_TRUE(allowedGlobal(symbol.substr(0, symbol.find('@')))) << "exported: " << symbol;
  }
  EXPECT_NE(std::find(exported.begin(), exported.end(), "quorbi_helper_launch_sidecar@@QUORBI_HELPER_CLIENT_1"),
            exported.end());

  const ProcessResult archive = run({"/usr/bin/nm", "-g", "--defined-only", "--format=posix",
                                     (sdk->libdir / "libquorbi-helper-client.a").string()});
  ASSERT_EQ(archive.exitCode, 0) << describe(archive);
  // Inline functions and template instances stay weak (the linker merges
  // them with an application's identical copies); every strong global
  // definition must be the interface's.
  for (const std::string& line : lines(archive.out)) {
    std::istringstream fields(line);
    std::string symbol, type;
    if (!(fields >> symbol >> type) || symbol.back() == ':') continue;
    if (type == "T" || type == "D" || type == "B" || type == "R") {
      EXPECT_TRUE(allowedGlobal(symbol)) << "global in the archive: " << symbol << " " << type;
    }
  }
}

TEST_F(SdkTest, AnApplicationWithTheLibrarysInternalNamesKeepsItsOwn) {
  const fs::path source = sourceDir() / "tests/sdk/NameClash.cpp";
  const struct {
    const char* name;
    std::vector<std::string> link;
  } rows[] = {
      {"static", {(sdk->libdir / "libquorbi-helper-client.a").string()}},
      {"shared", {"-L" + sdk->libdir.string(), "-lquorbi-helper-client", "-Wl,-rpath," + sdk->libdir.string()}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path program = sdk->dir.path() / (std::string("clash-") + row.name);
    std::vector<std::string> argv = {QUORBI_CXX_COMPILER, "-std=c++17", "-Wall", "-Wextra", "-Werror",
                                     "-I" + (sdk->prefix / "include").string(), "-o", program.string(),
                                     source.string()};
    argv.insert(argv.end(), row.link.begin(), row.link.end());
    const ProcessResult built = run(argv);
    ASSERT_EQ(built.exitCode, 0) << describe(built);
    const ProcessResult ran = run({program.string()});
    EXPECT_EQ(ran.exitCode, 0) << describe(ran);
    EXPECT_EQ(ran.out, "ok\n");
  }
}

// The examples against a running helper: root only, as the helper is.
class SdkExamples : public SdkTest {
 protected:
  static void SetUpTestSuite() {
    SdkTest::SetUpTestSuite();
    if (sdk == nullptr || geteuid() != 0 || !sdk->failure.empty()) return;
    bundle = std::make_unique<TempDir>();
    makeBundle(bundle->path() / "Quorbi.app");
    helper = std::make_unique<HelperProcess>(bundle->path() / "Quorbi.app/Contents/MacOS/quorbi-helper",
                                             bundle->path() / "helper.sock", bundle->path() / "helper.log");
    sdk->buildNarrowClient(sdk->dir.path() / "narrow", bundle->path() / "helper.sock");
  }
  static void TearDownTestSuite() {
    helper.reset();
    bundle.reset();
  }
  void SetUp() override {
    SdkTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root; these tests need root";
  }
  static inline std::unique_ptr<TempDir> bundle;
  static inline std::unique_ptr<HelperProcess> helper;
};

TEST_F(SdkExamples, EachExampleAsksForTheVersionAndTalksToALaunchedSidecar) {
  for (const fs::path& program : {sdk->cppShared, sdk->cppStatic, sdk->cSigned, sdk->cStatic}) {
    SCOPED_TRACE(program.string());
    const ProcessResult r = run({program.string(), helper->socketPath().string()});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3U) << r.out;
    EXPECT_EQ(out[0], "version 1");
    ASSERT_EQ(out[1].rfind("pcap pid ", 0), 0U) << out[1];
    EXPECT_GT(std::stoi(out[1].substr(9)), 0);
    // The stand-in quorbinetcap echoes what it reads.
    EXPECT_EQ(out[2], "pcap answered hello");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SdkExamples, AnUnsignedProgramIsToldWhyItWasRefused) {
  const std::size_t logBefore = helper->logLines().size();
  const std::string advice = "): it closed the connection before its first reply; the likely causes are the "
                             "program's code signature (check it with: quorbi-codesign verify ";
  {
    SCOPED_TRACE("the C interface");
    const std::string program = sdk->cUnsigned.string();
    const ProcessResult r = run({program, helper->socketPath().string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorbi-example-c: the helper refused this program (" + program + advice + program +
                         ") or the checks of the running program (it must be started securely, non-dumpable, untraced, and map only "
                         "its own executable and code that only root can change) (status 2)\n");
  }
  {
    SCOPED_TRACE("quorbi-helperctl as built, unsigned, installed for the secure start");
    const std::string program = (bundle->path() / "quorbi-helperctl-unsigned").string();
    fs::copy_file(binDir() / "quorbi-helperctl", program, fs::copy_options::overwrite_existing);
    ASSERT_EQ(run({"/bin/sh", (sourceDir() / "scripts/install-client").string(), QUORBI_CLIENT_GROUP, program}).exitCode,
              0);
    const ProcessResult r = helperctl(program, helper->socketPath(), {"version"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorbi-helperctl: the helper refused this program (" + program + advice + program +
                         ") or the checks of the running program (it must be started securely, non-dumpable, "
                         "untraced, and map only its own executable and code that only root can change)\n");
  }
  {
    SCOPED_TRACE("quorbi-helperctl as built, not installed: the first rule it breaks is named");
    const std::string program = (binDir() / "quorbi-helperctl").string();
    const ProcessResult r = helperctl(program, helper->socketPath(), {"version"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    if (!std::string_view(QUORBI_CLIENT_GROUP).empty()) {
      const std::string group = QUORBI_CLIENT_GROUP;
      EXPECT_EQ(r.err, "quorbi-helperctl: the helper refused this program (" + program +
                           "): its effective group is 0, not the client group " + group +
                           ", which only a secure start of an installed client has; install this program owned by "
                           "root, group " + group + ", mode 2711 (install -o root -g " + group +
                           " -m 2711 PROGRAM DESTINATION) and run the installed file, without a tracer\n");
    }
  }
  // The helper itself said nothing about either.
  EXPECT_EQ(helper->logLines().size(), logBefore);
}

}  // namespace

namespace {

// Starts the narrow client as the application would, with one end of a
// socket pair as its input, and returns its exit status and what it sent.
struct NarrowAnswer {
  int exitCode = -1;
  char verdict = 0;
  std::string text;
  core::FileHandle socket;
};

NarrowAnswer askNarrowClient(const fs::path& client, const std::vector<std::string>& arguments, uid_t uid) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<std::string> strings = {client.string()};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* environment[] = {path, nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    if (::dup2(pair[1], 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), environment);
    ::_exit(127);
  }
  ::close(pair[1]);
  NarrowAnswer answer;
  char buffer[4096];
  iovec part{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
  if (n > 0) {
    answer.verdict = buffer[0];
    answer.text.assign(buffer + 1, static_cast<size_t>(n - 1));
    if (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      answer.socket = core::FileHandle(fd);
    }
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  answer.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return answer;
}

}  // namespace

TEST_F(SdkExamples, TheNarrowClientHandsTheApplicationItsSidecarAndTakesNothingFromIt) {
  const fs::path client = sdk->dir.path() / "narrow/example-capture-client";
  for (const uid_t uid : {0u, 65534u}) {
    SCOPED_TRACE(uid);
    NarrowAnswer answer = askNarrowClient(client, {}, uid);
    EXPECT_EQ(answer.exitCode, 0) << answer.text;
    ASSERT_EQ(answer.verdict, 'y') << answer.text;
    ASSERT_TRUE(answer.socket);
    // The stand-in quorbinetcap echoes what it reads.
    ASSERT_EQ(::write(answer.socket.get(), "hi\n", 3), 3);
    char echoed[3] = {};
    EXPECT_EQ(::read(answer.socket.get(), echoed, sizeof echoed), 3);
    EXPECT_EQ(std::string(echoed, 3), "hi\n");
  }
  // Whatever the caller adds, nothing is asked for it.
  const std::size_t logBefore = helper->logLines().size();
  const NarrowAnswer relayed = askNarrowClient(client, {"tun", "1"}, 65534);
  EXPECT_EQ(relayed.exitCode, 2);
  EXPECT_EQ(relayed.verdict, 0);
  EXPECT_EQ(helper->logLines().size(), logBefore);
}
