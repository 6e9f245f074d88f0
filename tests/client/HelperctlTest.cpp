// quorbi-helperctl run as a separate process against a real listener: what
// it prints where, its exit status, and the --bridge copy in both directions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "TestServer.h"

extern char** environ;

namespace {

using ipc::testing::TestServer;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

Outcome runHelperctl(const std::vector<std::string>& arguments, const std::string& input = "") {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv{QUORBI_TEST_HELPERCTL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return outcome;
  }
  std::thread errors([&] { outcome.err = readAll(err[0]); });
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  outcome.out = readAll(out[0]);
  errors.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(Helperctl, PrintsAndExitsAsDocumented) {
  TestServer server;
  const std::string& socket = server.socketPath();
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string out, err;
  } rows[] = {
      {"version", {"--socket", socket, "version"}, "", 0, "1\n", ""},
      {"launch prints the pid", {"--socket", socket, "launch", "pipe", "1"}, "", 0, "4242\n", ""},
      {"failed launch", {"--socket", socket, "launch", "nope", "a"}, "", 1, "", "Unknown sidecar id: nope\n"},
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

TEST(Helperctl, RefusesBadUsageWithStatusTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {}, {"status"}, {"--socket"}, {"--socket", "/nonexistent"}, {"version", "extra"}, {"launch"}, {"launch", "--bridge"},
  };
  for (const auto& arguments : rows) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Outcome outcome = runHelperctl(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("usage: quorbi-helperctl", 0), 0U);
  }
}

TEST(Helperctl, ReportsAnUnreachableHelper) {
  const Outcome outcome = runHelperctl({"--socket", "/nonexistent/helper.sock", "version"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("connect"), std::string::npos);
}

}  // namespace
