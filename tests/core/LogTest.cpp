#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/Log.h"

TEST(Log, ValuesKeepPrintableTextAndEscapeControls) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"quorbinetcap", "quorbinetcap"},
      {"100% %@ %d", "100% %@ %d"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"back\\slash", "back\\slash"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(Log::logValue(row.in), row.out);
  }
}

TEST(Log, WriteLineIsOneLineOnStandardError) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(dup2(pipeFds[1], STDERR_FILENO), STDERR_FILENO);
  Log::writeLine("quorbi-helper: hello");
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(pipeFds[1]);
  char buffer[64] = {};
  ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
  close(pipeFds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "quorbi-helper: hello\n");
}

TEST(Log, LongValuesAreCutAtACharacterBoundary) {
  const std::string id(64 * 1024, 'a');
  const std::string logged = Log::logValue(id);
  EXPECT_LE(logged.size(), Log::kMaxLoggedValueBytes + 32);
  EXPECT_EQ(logged.substr(0, 100), std::string(100, 'a'));
  const std::string marker = "...(" + std::to_string(id.size() - (logged.find("...(")) ) + " more bytes)";
  EXPECT_TRUE(logged.ends_with(marker)) << logged.substr(logged.size() - 40);

  // Escapes count towards the limit, and a multi-byte character is never split.
  std::string mixed;
  for (int i = 0; i < 2000; ++i) mixed += "\n\xc3\xa9";
  const std::string cut = Log::logValue(mixed);
  EXPECT_LE(cut.size(), Log::kMaxLoggedValueBytes + 32);
  const std::string kept = cut.substr(0, cut.find("...("));
  EXPECT_TRUE(kept.ends_with("\\n") || kept.ends_with("\xc3\xa9")) << "cut inside a character";
  EXPECT_EQ(cut.find('\n'), std::string::npos);

  // Short values are untouched by the limit.
  EXPECT_EQ(Log::logValue(std::string(1000, 'b')), std::string(1000, 'b'));
}

TEST(Log, AReaderThatWentAwayDoesNotKillTheWriter) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) _exit(2);
    close(pipeFds[0]);
    dup2(pipeFds[1], STDERR_FILENO);
    Log::writeLine("quorbi-helper: nobody reads this");
    // Still alive, and SIGPIPE left neither pending nor blocked.
    sigset_t pending;
    sigpending(&pending);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    _exit(sigismember(&pending, SIGPIPE) || sigismember(&mask, SIGPIPE) ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
