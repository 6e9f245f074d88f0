// A launch request's identifier and argument vector, as a client could send
// them, through the allowlist lookup and a validator. Byte 0 picks the
// caller's uid and, for an identifier the table does not hold, which
// validator to run anyway; the rest, split at each NUL, is the identifier
// followed by the arguments (the transport lets no NUL inside a string).
//
// An argument 6 that starts with "./" is taken relative to a private
// directory of fixtures made at start-up (a good directory, one writable by
// others, one owned by another uid, a file, a link to the good directory),
// so the on-disk step is reached without touching anything else. The
// fixtures are open to every user, so every caller sees them as root does.
//
// Each answer must be the same twice and must equal what a plain reading of
// the rules gives (the textual steps exactly, the on-disk step by an lstat of
// our own of every prefix of the path, wherever the caller's view is known to
// be root's: for root, and inside the fixtures); the one rule that counts
// grapheme clusters is compared exactly for ASCII text and bounded otherwise.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/SidecarAllowlist.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Result = std::optional<std::string>;

// A validator's answer in the reference model's terms: the problem's text, or none.
Result textOf(const std::optional<SidecarAllowlist::Problem>& problem) {
  return problem ? Result(problem->text) : Result(std::nullopt);
}

void require(bool condition) {
  if (!condition) std::abort();
}

// The fixtures' directory, made once and removed with everything in it
// when the process exits.
struct Fixtures {
  quorbi::testing::TempDir dir;  // mode 0755
  Fixtures() {
    const fs::path& root = dir.path();
    for (const auto& [name, mode] : {std::pair{"good", 0755}, {"group", 0775}, {"open", 0777}, {"other", 0755}}) {
      require(::mkdir((root / name).c_str(), static_cast<mode_t>(mode)) == 0);
      require(::chmod((root / name).c_str(), static_cast<mode_t>(mode)) == 0);
    }
    // Without the right to give a directory away the "other" fixture stays
    // ours, which the reference sees through its own lstat.
    (void)!::chown((root / "other").c_str(), 4242, 4242);
    require(::close(::creat((root / "file").c_str(), 0644)) == 0);
    require(::symlink("good", (root / "link").c_str()) == 0);
  }
};

const fs::path& fixtures() {
  static const Fixtures made;
  return made.dir.path();
}

// This process's own identity, for the caller that needs no change of credentials.
SidecarAllowlist::CallerIdentity ownIdentity() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  return {::getuid(), ::getgid(), groups};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool positiveInteger(std::string_view s) {
  if (s.empty() || s.size() > 12) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return s.find_first_not_of('0') != std::string_view::npos;
}

bool safeToken(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '_' ||
                    c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// 1..65535 by the decimal rule: an optional sign, digits only, fits 64 bits.
bool port(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  const auto significant = s.find_first_not_of('0');
  if (significant == std::string_view::npos) return false;  // zero
  const std::string_view digits = s.substr(significant);
  if (negative || digits.size() > 5) return false;
  const long value = std::stol(std::string(digits));
  return value <= 65535;
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Step 8 for ASCII text: the first character is "/" on its own (nothing in
// ASCII combines with it) and CR LF is the only two-byte character.
bool absoluteAscii(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  std::size_t characters = s.size();
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\r' && s[i + 1] == '\n') --characters;
  }
  return characters <= 1024;
}

// The on-disk rule read plainly: lstat of "/" and of every prefix of the
// path ("" and "." components left out), no link anywhere, then the
// directory, then its ancestors.
Result ownership(const std::string& path, uid_t uid) {
  if (path.size() >= PATH_MAX) return "does not exist";
  std::vector<std::string> names;
  bool trailing = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      names.push_back(name);
      trailing = false;
    } else if (!names.empty()) {
      trailing = true;
    }
    start = end + 1;
  }
  std::vector<struct stat> chain(1);
  if (::lstat("/", &chain[0]) != 0) return "does not exist";
  std::string prefix;
  for (std::size_t i = 0; i < names.size(); ++i) {
    prefix += "/" + names[i];
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return "does not exist";
    if (S_ISLNK(st.st_mode)) return "is not a directory";
    if (!S_ISDIR(st.st_mode) && (i + 1 < names.size() || trailing)) return "does not exist";
    chain.push_back(st);
  }
  const struct stat& st = chain.back();
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != uid) return "is not owned by the calling user";
  if ((st.st_mode & S_IWOTH) != 0) return "is writable by other users";
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const struct stat& ancestor = chain[i];
    if (ancestor.st_uid != 0 && ancestor.st_uid != uid) return "is writable by other users";
    if ((ancestor.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (ancestor.st_mode & S_ISVTX) == 0) {
      return "is writable by other users";
    }
  }
  return std::nullopt;
}

Result referencePcap(const std::vector<std::string>& a) {
  if (a.size() != 1) return "expected 1 argument (parent pid), got " + std::to_string(a.size());
  if (!positiveInteger(a[0])) return "arg 0 (parent pid) must be a positive integer";
  return std::nullopt;
}

// Nothing when step 8 cannot be decided here (non-ASCII pipe directory), or
// step 10 cannot (the caller's view is not known to be root's).
std::optional<Result> referenceTun(const std::vector<std::string>& a, uid_t uid, bool seesAsRoot,
                                   const Result& actual) {
  if (a.size() != 7) return Result("expected 7 arguments, got " + std::to_string(a.size()));
  if (!positiveInteger(a[0])) return Result("arg 0 (parent pid) must be a positive integer");
  if (!safeToken(a[1])) return Result("arg 1 (pipe name) has invalid characters");
  if (!safeToken(a[2])) return Result("arg 2 (socks address) has invalid characters");
  if (!port(a[3])) return Result("arg 3 (socks port) must be 1..65535");
  if (!positiveInteger(a[4])) return Result("arg 4 (mtu) must be a positive integer");
  if (a[5] != "0" && a[5] != "1") return Result("arg 5 (hijack ipv6) must be 0 or 1");
  const std::string& dir = a[6];
  const Result notAbsolute = "arg 6 (pipe directory) must be an absolute path";
  if (ascii(dir)) {
    if (!absoluteAscii(dir)) return notAbsolute;
  } else {
    // Grapheme clusters never outnumber bytes, and nothing combines with
    // "/" across an ASCII byte: these cases are decided without counting.
    if (dir.empty() || dir[0] != '/') return notAbsolute;
    const bool surelyPasses = dir.size() <= 1024 && (dir.size() == 1 || static_cast<unsigned char>(dir[1]) < 0x80);
    if (!surelyPasses && actual == notAbsolute) return notAbsolute;
  }
  if (dir.find("..") != std::string::npos) return notAbsolute;
  if (!seesAsRoot) return std::nullopt;
  if (Result problem = ownership(dir, uid)) return Result("arg 6 (pipe directory) " + *problem);
  return Result(std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  static const SidecarAllowlist::CallerIdentity kCallers[4] = {
      {0, 0, {}}, {4242, 4242, {}}, {65534, 65534, {}}, ownIdentity()};
  const SidecarAllowlist::CallerIdentity& caller = kCallers[(flags >> 1) & 3U];
  const uid_t uid = caller.uid;

  std::vector<std::string> fields(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::string identifier = fields.front();
  std::vector<std::string> arguments(fields.begin() + 1, fields.end());
  bool inFixtures = false;
  if (arguments.size() == 7 && arguments[6].starts_with("./")) {
    arguments[6] = (fixtures() / arguments[6].substr(2)).string();
    inFixtures = true;
  }

  const auto entry = SidecarAllowlist::entry(identifier);
  require(entry.has_value() == (identifier == "pcap" || identifier == "tun"));
  const bool tun = entry ? entry->id == "tun" : (flags & 1U) != 0;
  if (entry) {
    require(entry->id == identifier);
    require(entry->executableName == (tun ? "quorbitun" : "quorbinetcap"));
  }
  const auto validate = tun ? &SidecarAllowlist::validateTunArguments : &SidecarAllowlist::validatePcapArguments;

  const std::vector<std::string> copy = arguments;
  const Result first = textOf(validate(arguments, caller));
  require(arguments == copy);  // never rewritten
  require(textOf(validate(arguments, caller)) == first);
  if (first) require(first->find('\n') == std::string::npos && !first->empty());

  if (tun) {
    const bool seesAsRoot = uid == 0 || inFixtures || (uid == ::geteuid() && uid == ::getuid());
    if (const auto expected = referenceTun(arguments, uid, seesAsRoot, first)) require(*expected == first);
  } else {
    require(referencePcap(arguments) == first);
  }
  return 0;
}
