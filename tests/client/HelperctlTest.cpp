// quorbi-helperctl run as a separate process against a real listener: what
// it prints where, its exit status, and the --bridge copy in both directions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "support/Process.h"

// POSIX leaves it to the program to declare this variable. The test that spawns the tool itself
// passes it on as the child's environment.
extern char** environ;

namespace {

using ipc::testing::TestServer;

// Keeps the two output streams apart, because the tests check which of them each text goes to as
// well as what it says.
struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome runHelperctl(const std::vector<std::string>& arguments, const std::string& input = "") {
  // The tool's path comes first as argv[0], and the caller's arguments follow unchanged, so an
  // empty list runs the tool with none at all.
  std::vector<std::string> argv{QUORBI_TEST_HELPERCTL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  quorbi::testing::RunOptions options;
  options.input = input;
  options.inheritEnvironment = true;
  const quorbi::testing::ProcessResult ran = quorbi::testing::runProcess(argv, options);
  // 126 and 127 are the runner's own: the tool never ran.
  EXPECT_TRUE(ran.exitCode != 126 && ran.exitCode != 127) << "quorbi-helperctl could not be started";
  return {ran.exitCode, ran.out, ran.err};
}

TEST(Helperctl, PrintsAndExitsAsDocumented) {
  TestServer server;
  const std::string& socket = server.socketPath();
  // A plain launch prints the pid on standard output. With --bridge that stream carries the
  // socket's bytes, so the pid moves to standard error: echo gives "ping\npong\n" on one and 4343
  // on the other. The last row has empty input and must still deliver the whole "hello" before the
  // tool exits.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string out, err;
  } rows[] = {
      {"version", {"--socket", socket, "version"}, "", 0, "1\n", ""},
      {"launch prints the pid", {"--socket", socket, "launch", "pipe", "1"}, "", 0, "4242\n", ""},
      {"unknown sidecar: the helper's text, then the ids this tool knows",
       {"--socket", socket, "launch", "nope", "a"}, "", 1, "",
       "Unknown sidecar id: nope\nquorbi-helperctl: valid sidecar ids: pcap, tun\n"},
      {"--socket=PATH", {"--socket=" + socket, "version"}, "", 0, "1\n", ""},
      {"arguments after the id are the sidecar's, options or not", {"--socket", socket, "launch", "pipe", "--help"},
       "", 0, "4242\n", ""},
      {"bridge: pid on stderr, stdin to the socket and back", {"--socket", socket, "launch", "--bridge", "echo"},
       "ping\npong\n", 0, "ping\npong\n", "4343\n"},
      {"bridge until the socket ends", {"--socket", socket, "launch", "--bridge", "pipe"}, "", 0, "hello", "4242\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = runHelperctl(row.arguments, row.input);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
  }
}

TEST(Helperctl, RefusesBadUsageWithStatusTwoNamingTheProblem) {
  // Every row has to be refused from the arguments alone, as no server runs in this test. In the
  // row with /nonexistent the option takes the path as its value, which leaves no command.
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
  } rows[] = {
      {{}, "no command given"},
      {{"status"}, "unknown command 'status'"},
      {{"--frobnicate", "version"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--socket"}, "option '--socket' needs a path"},
      {{"--socket", "/nonexistent"}, "no command given"},
      {{"version", "extra"}, "unexpected argument 'extra' after 'version'"},
      {{"launch"}, "'launch' needs a sidecar id"},
      {{"launch", "--bridge"}, "'launch' needs a sidecar id"},
      {{"launch", "--frobnicate", "pcap", "1"}, "unknown option '--frobnicate' for 'launch'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    const Outcome outcome = runHelperctl(row.arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // The problem first, with the tool's name, then the usage.
    const std::string first = "quorbi-helperctl: " + row.problem + "\n";
    // substr stops at the end of a shorter text, so missing output shows as a mismatch and does
    // not throw.
    EXPECT_EQ(outcome.err.substr(0, first.size()), first);
    EXPECT_NE(outcome.err.find("\nusage: quorbi-helperctl"), std::string::npos) << outcome.err;
  }
}

TEST(Helperctl, HelpAndVersionGoToStandardOutputWithoutAHelper) {
  // No socket exists at this path: none of these may try to connect.
  const std::string socket = "/nonexistent/helper.sock";
  // Help wins over whatever else is missing or present: "launch --help" does not complain about
  // the absent id, and the words after a leading --help are not acted on. Only after a sidecar id
  // does --help belong to the sidecar, as the launch of "pipe" above shows.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--socket", socket, "--help"}, {"launch", "--help"},
        {"--help", "launch", "--bridge", "tun"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Outcome outcome = runHelperctl(arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out.rfind("usage: quorbi-helperctl [--socket PATH] version\n", 0), 0U) << outcome.out;
    // The help names the sidecars of the compiled-in allowlist and the exit codes.
    EXPECT_NE(outcome.out.find("(pcap, tun)"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Exit status: 0 done; 1 "), std::string::npos) << outcome.out;
  }
  // The option prints the tool's own name and version and needs no helper, whereas the command
  // "version" asks the helper for its version.
  const Outcome version = runHelperctl({"--socket", socket, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorbi-helperctl (quorbi-helper) 1.0\n");
  EXPECT_EQ(version.err, "");
}

TEST(Helperctl, RefusesToBridgeASidecarWithoutASocketBeforeAskingTheHelper) {
  TestServer server;
  // tun is a valid id and comes with arguments of its own, so the complaint is about --bridge
  // alone. The status is 2, as for other bad usage.
  const Outcome outcome =
      runHelperctl({"--socket", server.socketPath(), "launch", "--bridge", "tun", "1", "quorbi0", "127.0.0.1", "1080",
                    "1500", "0", "/tmp"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "quorbi-helperctl: '--bridge' needs a sidecar with a socket, and tun has none (those with one: pcap)\n");
  // Nothing was launched: the tool never even connected.
  EXPECT_EQ(server.delegate.calls.load(), 0);
  std::lock_guard lock(server.delegate.record->mutex);
  EXPECT_TRUE(server.delegate.record->launches.empty());
}

TEST(Helperctl, AFullStandardOutputIsAFailure) {
  TestServer server;
  // /dev/full takes nothing: a version printed there must not exit 0.
  posix_spawn_file_actions_t actions;
  // The runner above captures standard output, so this test spawns the tool directly. These
  // actions open the two devices as descriptors 1 and 2 in the child only, and the test's own
  // streams stay as they are.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes pointers to mutable characters, so each argument is a named string whose
  // buffer lives until the call returns. The array must end with a null pointer.
  std::string program = QUORBI_TEST_HELPERCTL, option = "--socket", socket = server.socketPath(), command = "version";
  char* argv[] = {program.data(), option.data(), socket.data(), command.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit; a tool killed by a signal, such as
  // SIGPIPE, fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Helperctl, ReportsAnUnreachableHelper) {
  const Outcome outcome = runHelperctl({"--socket", "/nonexistent/helper.sock", "version"});
  // Status 1, not 2: the arguments were right and the request failed. Only the start of the
  // message is fixed, up to the reason that connecting failed.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err.rfind("quorbi-helperctl: connect to /nonexistent/helper.sock: ", 0), 0U) << outcome.err;
}

}  // namespace
