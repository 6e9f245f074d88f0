#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "policy/SidecarAllowlist.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using SidecarAllowlist::CallerIdentity;
using SidecarAllowlist::validatePcapArguments;
using SidecarAllowlist::validateTunArguments;
using Args = std::vector<std::string>;

namespace {

// Written out in full here, so a change of wording in the validators fails these tests. The pid
// message is expected from both validators.
constexpr const char* kPid = "arg 0 (parent pid) must be a positive integer";
constexpr const char* kPipeName = "arg 1 (pipe name) has invalid characters";
constexpr const char* kSocks = "arg 2 (socks address) has invalid characters";
constexpr const char* kPort = "arg 3 (socks port) must be 1..65535";
constexpr const char* kMtu = "arg 4 (mtu) must be a positive integer";
constexpr const char* kHijack = "arg 5 (hijack ipv6) must be 0 or 1";
constexpr const char* kAbsolute = "arg 6 (pipe directory) must be an absolute path";

std::string show(const std::optional<std::string>& result) { return result ? "\"" + *result + "\"" : "none"; }
std::string show(const std::optional<SidecarAllowlist::Problem>& result) {
  return show(result ? std::optional<std::string>(result->text) : std::nullopt);
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

using quorbi::testing::TempDir;

// The identity this test process itself has, so that examining the file
// system as that caller needs no change of credentials.
CallerIdentity self() {
  // Asked with size 0, getgroups only returns the number of groups. The second call fills the
  // vector, which is then cut to the number it reports.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  return {getuid(), getgid(), groups};
}

// Another user, with a group of its own number and no others.
CallerIdentity user(uid_t uid) { return {uid, uid, {}}; }

// The order is that of the numbers in the messages: 0 parent pid, 1 pipe name, 2 socks address, 3
// socks port, 4 mtu, 5 hijack ipv6, 6 pipe directory.
Args tunArgs(std::string pipeDirectory) {
  return {"4242", "quorbi-pipe", "127.0.0.1", "1080", "1500", "0", std::move(pipeDirectory)};
}

}  // namespace

// The pid rows pin 1 to 12 ASCII digits, not all of them zero. Length counts, not value:
// 000000000001 has 12 digits and passes, while 0000000000001 has 13 and is refused although it
// also means 1. A wrong number of arguments is reported whatever they contain.
TEST(ValidatePcap, Table) {
  struct Row {
    Args args;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {{}, "expected 1 argument (parent pid), got 0"},
      {{"1", "2"}, "expected 1 argument (parent pid), got 2"},
      {{"x", "y", "z"}, "expected 1 argument (parent pid), got 3"},
      {{"1"}, std::nullopt},
      {{"42"}, std::nullopt},
      {{"007"}, std::nullopt},
      {{"000000000001"}, std::nullopt},
      {{"999999999999"}, std::nullopt},
      {{"0"}, kPid},
      {{"000"}, kPid},
      {{"-1"}, kPid},
      {{"+1"}, kPid},
      {{" 1"}, kPid},
      {{"1 "}, kPid},
      {{"1.0"}, kPid},
      {{""}, kPid},
      {{"0000000000001"}, kPid},
      {{"1000000000000"}, kPid},
      {{"\xd9\xa1"}, kPid},           // ARABIC-INDIC DIGIT ONE
      {{"\xef\xbc\x91"}, kPid},       // FULLWIDTH DIGIT ONE
      {{std::string("1\0", 2)}, kPid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.empty() ? "(empty)" : "[" + row.args[0] + "] size " + std::to_string(row.args.size()));
    EXPECT_EQ(show(validatePcapArguments(row.args, user(1000))), show(row.expected));
  }
}

// Covers the checks that need only the text of the arguments. The directory is a real one of this
// process's own, so a row without a fault passes the whole validation, including the look at the
// disk.
TEST(ValidateTun, TextualSteps) {
  TempDir dir;
  const std::string good = dir.path().string();
  struct Row {
    const char* name;
    Args args;
    std::optional<std::string> expected;
  };
  // Changes one argument of a passing list, so a fault in the answer comes from that argument
  // alone.
  auto with = [&](size_t index, std::string value) {
    Args args = tunArgs(good);
    args[index] = std::move(value);
    return args;
  };
  // Port, mtu and hijack follow different rules. The port is a number with an optional sign and
  // any amount of leading zeros, so +80 and 080 pass, and values around the int64 limits must give
  // the range message instead of wrapping into 1..65535. The mtu is limited to 12 digits like the
  // pid, and hijack must be exactly "0" or "1", so 01 fails. For the directory, "does not exist"
  // shows that the text was accepted: a slash and 1023 letters make 1024 characters and get that
  // far, one more letter does not.
  const std::vector<Row> rows = {
      {"six", Args(6, "x"), "expected 7 arguments, got 6"},
      {"eight", Args(8, "x"), "expected 7 arguments, got 8"},
      {"zero", Args{}, "expected 7 arguments, got 0"},
      {"all good", tunArgs(good), std::nullopt},
      {"only first fault", [&] { Args a = with(0, "0"); a[3] = "0"; return a; }(), kPid},
      {"pid 13 digits", with(0, "0000000000001"), kPid},
      {"name 256", with(1, repeat("a", 256)), std::nullopt},
      {"name 257", with(1, repeat("a", 257)), kPipeName},
      {"name alphabet", with(1, "aZ09._:-"), std::nullopt},
      {"name empty", with(1, ""), kPipeName},
      {"name slash", with(1, "a/b"), kPipeName},
      {"name space", with(1, "a b"), kPipeName},
      {"name non-ascii", with(1, "caf\xc3\xa9"), kPipeName},
      {"name nul", with(1, std::string("a\0b", 3)), kPipeName},
      {"socks ipv4", with(2, "127.0.0.1"), std::nullopt},
      {"socks ipv6", with(2, "::1"), std::nullopt},
      {"socks host", with(2, "localhost"), std::nullopt},
      {"socks bracketed", with(2, "[::1]"), kSocks},
      {"socks empty", with(2, ""), kSocks},
      {"socks 257", with(2, repeat("1", 257)), kSocks},
      {"port 1", with(3, "1"), std::nullopt},
      {"port 65535", with(3, "65535"), std::nullopt},
      {"port 080", with(3, "080"), std::nullopt},
      {"port +80", with(3, "+80"), std::nullopt},
      {"port 0", with(3, "0"), kPort},
      {"port 65536", with(3, "65536"), kPort},
      {"port -1", with(3, "-1"), kPort},
      {"port empty", with(3, ""), kPort},
      {"port sign only", with(3, "+"), kPort},
      {"port two signs", with(3, "+-80"), kPort},
      {"port leading space", with(3, " 80"), kPort},
      {"port trailing space", with(3, "80 "), kPort},
      {"port hex", with(3, "0x50"), kPort},
      {"port twenty digits", with(3, "12345678901234567890"), kPort},
      {"port int64 max", with(3, "9223372036854775807"), kPort},
      {"port int64 min", with(3, "-9223372036854775808"), kPort},
      {"port past int64", with(3, "-9223372036854775809"), kPort},
      {"port long zeros", with(3, repeat("0", 40) + "80"), std::nullopt},
      {"mtu big", with(4, "999999999999"), std::nullopt},
      {"mtu zero", with(4, "0"), kMtu},
      {"mtu 13 digits", with(4, "1000000000000"), kMtu},
      {"hijack 1", with(5, "1"), std::nullopt},
      {"hijack 00", with(5, "00"), kHijack},
      {"hijack 01", with(5, "01"), kHijack},
      {"hijack true", with(5, "true"), kHijack},
      {"hijack space", with(5, " 1"), kHijack},
      {"hijack empty", with(5, ""), kHijack},
      {"dir relative", with(6, "tmp/x"), kAbsolute},
      {"dir empty", with(6, ""), kAbsolute},
      {"dir dotdot inside name", with(6, "/tmp/a..b"), kAbsolute},
      {"dir dotdot component", with(6, "/tmp/x/../y"), kAbsolute},
      {"dir combining mark after slash", with(6, "/\xcc\x81tmp"), kAbsolute},
      {"dir 1025", with(6, "/" + repeat("a", 1024)), kAbsolute},
      {"dir 1024 passes step 8", with(6, "/" + repeat("a", 1023)), "arg 6 (pipe directory) does not exist"},
      // 1024 characters but 2047 bytes: the limit counts characters, not bytes.
      {"dir 1024 two-byte chars", with(6, "/" + repeat("\xc3\xa9", 1023)), "arg 6 (pipe directory) does not exist"},
      // e + combining acute is one character of three bytes.
      {"dir 1024 clusters", with(6, "/" + repeat("e\xcc\x81", 1023)), "arg 6 (pipe directory) does not exist"},
      {"dir 1025 clusters", with(6, "/" + repeat("e\xcc\x81", 1024)), kAbsolute},
      // CR LF is one character.
      {"dir crlf counted once", with(6, "/" + repeat("\r\n", 1023)), "arg 6 (pipe directory) does not exist"},
      {"dir dot segment passes", with(6, good + "/."), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Kept to show that validation leaves the caller's list as it was, for refused lists as well
    // as accepted ones.
    const auto before = row.args;
    EXPECT_EQ(show(validateTunArguments(row.args, self())), show(row.expected));
    EXPECT_EQ(row.args, before);
  }
}

// Pins what the last path component may be: a real directory that others cannot write to. Group
// write is allowed, as in d775, but write for others is refused even with the sticky bit, as in
// d1777.
TEST(ValidateTun, PipeDirectoryOnDisk) {
  TempDir dir;
  const CallerIdentity me = self();
  // With a umask of 022, mkdir alone would turn 0777 into 0755 and the row would expect the wrong
  // answer. EXPECT is used because gtest's ASSERT macros need a function returning void.
  auto makeDir = [&](const char* name, mode_t mode) {
    fs::path p = dir.path() / name;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);  // chmod, not mkdir, so the umask cannot interfere
    return p.string();
  };
  const std::string d755 = makeDir("d755", 0755);
  const std::string d775 = makeDir("d775", 0775);
  const std::string d757 = makeDir("d757", 0757);
  const std::string d777 = makeDir("d777", 0777);
  const std::string d1777 = makeDir("d1777", 01777);
  const std::string file = (dir.path() / "file").string();
  { FILE* f = fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
  const std::string link = (dir.path() / "link").string();
  // The target is accepted when named directly, so the refusal of the link can only be due to the
  // link itself.
  ASSERT_EQ(symlink(d755.c_str(), link.c_str()), 0);
  const std::string dangling = (dir.path() / "dangling").string();
  // Its target is missing, yet the answer must be "is not a directory": the link is judged, not
  // what it points to.
  ASSERT_EQ(symlink("/nonexistent-quorbi", dangling.c_str()), 0);

  struct Row {
    std::string path;
    std::optional<std::string> problem;
  };
  // The last row gives the length 5 so that the bytes after the NUL are kept. A C call would stop
  // at the NUL and see only d755, which is good, so the path has to be refused as a whole.
  const std::vector<Row> rows = {
      {d755, std::nullopt},
      {d775, std::nullopt},
      {d755 + "/", std::nullopt},
      {d757, "is writable by other users"},
      {d777, "is writable by other users"},
      {d1777, "is writable by other users"},
      {file, "is not a directory"},
      {link, "is not a directory"},
      // lstat would follow a link named with a trailing slash; no link is
      // followed anywhere on the way now.
      {link + "/", "is not a directory"},
      {dangling, "is not a directory"},
      {(dir.path() / "missing").string(), "does not exist"},
      {file + "/sub", "does not exist"},
      {"/" + repeat("a", 300), "does not exist"},  // ENAMETOOLONG
      {d755 + std::string("\0/etc", 5), "does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto expected = row.problem ? std::optional<std::string>("arg 6 (pipe directory) " + *row.problem) : std::nullopt;
    EXPECT_EQ(show(validateTunArguments(tunArgs(row.path), me)), show(expected));
  }
}

TEST(ValidateTun, PipeDirectoryOwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chown a directory to another uid";
  TempDir dir;
  const uid_t other = 4242;
  // Mode 0777 has two faults for a stranger, which is what shows their order; 0755 has only the
  // ownership one. The names come out in decimal, other493 and other511.
  for (mode_t mode : {mode_t{0755}, mode_t{0777}}) {
    fs::path p = dir.path() / ("other" + std::to_string(mode));
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
    ASSERT_EQ(chown(p.c_str(), other, 0), 0);
    SCOPED_TRACE(p.string());
    // Ownership is reported before write permission.
    EXPECT_EQ(show(validateTunArguments(tunArgs(p.string()), user(0))),
              show("arg 6 (pipe directory) is not owned by the calling user"));
    // For its owner the first fault falls away and the mode alone decides: 0755 is accepted, 0777
    // is not.
    EXPECT_EQ(show(validateTunArguments(tunArgs(p.string()), user(other))),
              show(mode == 0777 ? std::optional<std::string>("arg 6 (pipe directory) is writable by other users")
                                : std::nullopt));
  }
}

// The second argument is a limit. Counting 1000 letters with limit 5 gives 6, one past it, which
// is enough to know the text is too long; only results up to the limit are true counts.
TEST(Graphemes, CountsAndFirstCluster) {
  using SidecarAllowlist::internal::firstGrapheme;
  using SidecarAllowlist::internal::graphemeCount;
  EXPECT_EQ(graphemeCount("", 10), 0u);
  EXPECT_EQ(graphemeCount("abc", 10), 3u);
  EXPECT_EQ(graphemeCount("\r\n", 10), 1u);
  EXPECT_EQ(graphemeCount("e\xcc\x81", 10), 1u);
  EXPECT_EQ(graphemeCount("\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 10), 1u);  // a flag: two regional indicators
  EXPECT_EQ(graphemeCount("\xff\xfe", 10), 2u);                          // invalid bytes count one each
  EXPECT_EQ(graphemeCount(repeat("a", 1000), 5), 6u);                    // counting stops past the limit
  // The accent joins the slash into one character of three bytes, so such a path does not begin
  // with a plain slash. TextualSteps expects it to be refused as not absolute.
  EXPECT_EQ(firstGrapheme("/\xcc\x81" "x"), "/\xcc\x81");
  EXPECT_EQ(firstGrapheme("/tmp"), "/");
  EXPECT_EQ(firstGrapheme(""), "");
}
