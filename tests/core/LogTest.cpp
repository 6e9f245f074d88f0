#include <gtest/gtest.h>

#include <fcntl.h>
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
