#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/FileHandle.h"
#include "support/TempDir.h"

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
      // The backslash is escaped too, so a value's own "\n" cannot pass
      // for an escaped line feed.
      {"back\\slash", "back\\\\slash"},
      {"a\\nb", "a\\\\nb"},
      {"\\x1b", "\\\\x1b"},
      // C1 controls: CSI (a terminal's escape introducer) and NEL (a line
      // break to some readers); the first and last of the range.
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      // Line and paragraph separators.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      // Bidirectional controls: embeddings and overrides, isolates, marks.
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"gpj.\xe2\x80\xae" "exe", "gpj.\\u202eexe"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      // Noncharacters: the journal's reader takes an entry holding one for
      // binary and shows "[blob data]" instead of the line. The first and
      // last of the block, the two at the end of the first and the last
      // plane, and one beyond the first plane, which needs eight digits.
      {"a\xef\xb7\x90" "b\xef\xb7\xaf", "a\\ufdd0b\\ufdef"},
      {"\xef\xbf\xbe\xef\xbf\xbf", "\\ufffe\\uffff"},
      {"\xf0\x9f\xbf\xbe", "\\U0001fffe"},
      {"\xf4\x8f\xbf\xbf", "\\U0010ffff"},
      // Neighbours that stay as they are.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xf0\x9f\x98\x80 \xe4\xb8\xad", "\xf0\x9f\x98\x80 \xe4\xb8\xad"},
      {"\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd\xf4\x8f\xbf\xbd",
       "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd\xf4\x8f\xbf\xbd"},
      // Bytes that are not UTF-8 are escaped one by one: a lone
      // continuation byte, a C1 control's byte alone, a truncated sequence,
      // an overlong slash, a surrogate, a code point above U+10FFFF.
      {"\x80", "\\x80"},
      {"\x9b[31m", "\\x9b[31m"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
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

TEST(Log, JournalEntriesUseTheNativeFormat) {
  const std::vector<Log::Field> fields = {
      {"QUORBI_CLIENT_UID", "1000"},
      {"QUORBI_SIDECAR_ID", "pc%ap"},
      {"QUORBI_EMPTY", ""},
      {"QUORBI_LINES", std::string("two\nlines\0!", 11)},
  };
  const std::string entry = Log::journalEntry("quorbi-helper: launched quorbinetcap (pid 7) [x=y]", fields);
  const std::string binaryLength("\x0b\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(entry,
            "PRIORITY=6\n"
            "SYSLOG_IDENTIFIER=quorbi-helper\n"
            "MESSAGE=quorbi-helper: launched quorbinetcap (pid 7) [x=y]\n"
            "QUORBI_CLIENT_UID=1000\n"
            "QUORBI_SIDECAR_ID=pc%ap\n"
            "QUORBI_EMPTY=\n"
            "QUORBI_LINES\n" +
                binaryLength + std::string("two\nlines\0!", 11) + "\n");
  EXPECT_EQ(Log::journalEntry("line", {}), "PRIORITY=6\nSYSLOG_IDENTIFIER=quorbi-helper\nMESSAGE=line\n");
}

namespace {

// A journal of the test's own: a datagram socket bound in a temporary
// directory, read without blocking for long.
class FakeJournal {
 public:
  FakeJournal() : path_((directory_.path() / "socket").string()) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const timeval timeout{5, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  void close() { socket_.reset(); }
  std::optional<std::string> receive() {
    std::string buffer(64 * 1024, '\0');
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  quorbi::testing::TempDir directory_;
  std::string path_;
  core::FileHandle socket_;
};

}  // namespace

TEST(Log, TheJournalSinkSendsOneDatagramPerEntry) {
  FakeJournal journal;
  Log::JournalSink sink(journal.path());
  const std::vector<Log::Field> fields = {{"QUORBI_CLIENT_UID", "1000"}, {"QUORBI_RESULT", "failed"}};
  const std::string line = "quorbi-helper: launchSidecar(" + Log::logValue("a\nb") + ") failed: x";
  ASSERT_TRUE(sink.send(line, fields));
  ASSERT_TRUE(sink.send("quorbi-helper: second", {}));
  EXPECT_EQ(journal.receive(), Log::journalEntry(line, fields));
  EXPECT_EQ(journal.receive(), Log::journalEntry("quorbi-helper: second", {}));
  EXPECT_EQ(journal.receive(), std::nullopt) << "more than one datagram per entry";

  // No journal listening: the sink says so, and its caller falls back to
  // standard error.
  journal.close();
  EXPECT_FALSE(sink.send(line, fields));
  EXPECT_FALSE(Log::JournalSink(std::string(200, 'x')).send(line, fields)) << "a path too long for a socket";
}

TEST(Log, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  const std::string ours = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const char* saved = ::getenv("JOURNAL_STREAM");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Row {
    std::optional<std::string> value;
    bool journal;
  };
  const Row rows[] = {
      {std::nullopt, false},
      {ours, true},
      {std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1), false},
      {std::to_string(status.st_dev + 1) + ":" + std::to_string(status.st_ino), false},
      {ours + "x", false},
      {ours + ":1", false},
      {"", false},
      {"garbage", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    if (row.value) {
      ::setenv("JOURNAL_STREAM", row.value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(Log::standardErrorIsJournal(), row.journal);
  }
  if (restore) {
    ::setenv("JOURNAL_STREAM", restore->c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}
