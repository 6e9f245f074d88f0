#include "ipc/internal/RunningClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "core/FileHandle.h"

namespace ipc::internal {

namespace {

// A process with this many executable mappings is not a client; the bound
// keeps what one check holds small whatever the peer maps.
constexpr std::size_t kMaxExecutableMappings = 8192;
// One smaps line is short; a longer one is not the kernel's.
constexpr std::size_t kMaxLineLength = 8192;

template <class Number>
bool parseNumber(std::string_view text, Number& value, int base) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits off the next field, separated by one or more spaces.
std::string_view nextField(std::string_view& rest) {
  const auto begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const auto end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

bool isHeaderLine(std::string_view line) {
  // Field lines begin with a capital letter ("Size:", "VmFlags:"); headers
  // with an address in lower-case hexadecimal.
  return !line.empty() && ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'));
}

// "START-END PERMS OFFSET MAJOR:MINOR INODE [PATH]"; sets executable.
bool parseHeader(std::string_view line, ExecutableMapping& mapping, bool& executable) {
  std::string_view rest = line;
  const std::string_view range = nextField(rest);
  const std::string_view perms = nextField(rest);
  const std::string_view offset = nextField(rest);
  const std::string_view device = nextField(rest);
  const std::string_view inode = nextField(rest);
  const auto dash = range.find('-');
  const auto colon = device.find(':');
  std::uint64_t offsetValue = 0;
  unsigned major = 0, minor = 0;
  std::uint64_t inodeValue = 0;
  if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() != 4 ||
      !parseNumber(range.substr(0, dash), mapping.start, 16) || !parseNumber(range.substr(dash + 1), mapping.end, 16) ||
      !parseNumber(offset, offsetValue, 16) || !parseNumber(device.substr(0, colon), major, 16) ||
      !parseNumber(device.substr(colon + 1), minor, 16) || !parseNumber(inode, inodeValue, 10)) {
    return false;
  }
  executable = perms[2] == 'x';
  mapping.file = FileIdentity{makedev(major, minor), static_cast<ino_t>(inodeValue)};
  // The path is the rest of the line after the padding; it may hold spaces.
  const auto begin = rest.find_first_not_of(' ');
  mapping.path = begin == std::string_view::npos ? std::string() : std::string(rest.substr(begin));
  mapping.anonymousKib = 0;
  return true;
}

// Feeds smaps line by line, keeping only the executable mappings.
class SmapsParser {
 public:
  bool line(std::string_view text) {
    if (text.size() > kMaxLineLength) return false;
    if (isHeaderLine(text)) {
      ExecutableMapping mapping;
      bool executable = false;
      if (!parseHeader(text, mapping, executable)) return false;
      inExecutable_ = executable;
      if (!executable) return true;
      if (mappings_.size() >= kMaxExecutableMappings) return false;
      mappings_.push_back(std::move(mapping));
      return true;
    }
    constexpr std::string_view anonymous = "Anonymous:";
    if (!text.starts_with(anonymous)) return true;
    if (!inExecutable_) return true;
    std::string_view rest = text.substr(anonymous.size());
    const std::string_view value = nextField(rest);
    const std::string_view unit = nextField(rest);
    if (unit != "kB" || !parseNumber(value, mappings_.back().anonymousKib, 10)) return false;
    return true;
  }
  std::vector<ExecutableMapping> take() { return std::move(mappings_); }

 private:
  std::vector<ExecutableMapping> mappings_;
  bool inExecutable_ = false;
};

// Reads smaps through the pinned directory, a chunk at a time.
std::optional<std::vector<ExecutableMapping>> readExecutableMappings(int processDirectory) {
  const FileHandle smaps(::openat(processDirectory, "smaps", O_RDONLY | O_CLOEXEC));
  if (!smaps) return std::nullopt;
  SmapsParser parser;
  std::string pending;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(smaps.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
      if (!parser.line(std::string_view(pending).substr(start, newline - start))) return std::nullopt;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineLength) return std::nullopt;
  }
  // The kernel ends every line; a tail without one is not its text.
  if (!pending.empty()) return std::nullopt;
  return parser.take();
}

bool writableByOthers(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Reads a small /proc file whole; nothing when it cannot be read or is larger than limit.
std::optional<std::string> readSmallFile(int directory, const char* name, std::size_t limit) {
  const FileHandle file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::nullopt;
  text.resize(used);
  return text;
}

// The value of "TracerPid:" in a status text; nothing when it is missing.
std::optional<long> tracerPid(std::string_view status) {
  constexpr std::string_view key = "\nTracerPid:";
  const auto at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  const auto begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  long value = 0;
  if (!parseNumber(rest.substr(begin), value, 10)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<ExecutableMapping>> parseExecutableMappings(std::string_view smaps) {
  SmapsParser parser;
  while (!smaps.empty()) {
    const auto newline = smaps.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    if (!parser.line(smaps.substr(0, newline))) return std::nullopt;
    smaps.remove_prefix(newline + 1);
  }
  return parser.take();
}

bool onlyRootCanChange(const ExecutableMapping& mapping) noexcept {
  const std::string_view path = mapping.path;
  if (!mapping.fileBacked() || !path.starts_with('/')) return false;
  // Each step opens one name relative to a directory already judged, so
  // nothing but root can have swapped what the next step sees.
  FileHandle current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    struct stat status {};
    if (::fstat(current.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        writableByOthers(status)) {
      return false;
    }
    const auto slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string name(rest.substr(0, slash));
    // The kernel prints no empty, "." or ".." component; a path with one
    // is not a file's own.
    if (name.empty() || name == "." || name == "..") return false;
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    FileHandle next(::openat(current.get(), name.c_str(), flags));
    if (!next) return false;
    if (last) {
      struct stat file {};
      return ::fstat(next.get(), &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == 0 &&
             !writableByOthers(file) && FileIdentity{file.st_dev, file.st_ino} == mapping.file;
    }
    current = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

int openMappedFile(const ExecutableMapping& mapping) noexcept {
  if (!mapping.fileBacked() || !mapping.path.starts_with('/')) return -1;
  // O_PATH opens nothing for reading: a FIFO or device at that path is not
  // touched before it is known to be the regular file that is mapped.
  const FileHandle located(::open(mapping.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!located) return -1;
  struct stat status {};
  if (::fstat(located.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      !(FileIdentity{status.st_dev, status.st_ino} == mapping.file)) {
    return -1;
  }
  // Reopening through the descriptor's own /proc entry reads the very file
  // just identified, whatever happens to the path meanwhile.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", located.get());
  return ::open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

bool mappingsAreTrusted(const std::vector<ExecutableMapping>& mappings, FileIdentity executable,
                        const SignedFileCheck& signedFile) noexcept {
  try {
    bool executableMapped = false;
    std::set<std::pair<dev_t, ino_t>> accepted;
    for (const ExecutableMapping& mapping : mappings) {
      if (!mapping.fileBacked()) {
        // Code written into anonymous memory is nobody's signed code. The
        // kernel's own pages carry their names; nothing else can take them.
        if (mapping.path != "[vdso]" && mapping.path != "[vsyscall]") return false;
        continue;
      }
      // A private copy of a code page (a tracer's breakpoint, a patch)
      // means the page no longer is what the file says.
      if (mapping.anonymousKib != 0) return false;
      if (mapping.file == executable) {
        executableMapped = true;
        continue;
      }
      const std::pair key{mapping.file.device, mapping.file.inode};
      if (accepted.contains(key)) continue;
      bool trusted = onlyRootCanChange(mapping);
      if (!trusted && signedFile) {
        const FileHandle file(openMappedFile(mapping));
        trusted = file && signedFile(file.get());
      }
      if (!trusted) return false;
      accepted.insert(key);
    }
    return executableMapped;
  } catch (...) {
    return false;
  }
}

bool entriesBelongToRoot(int processDirectory) noexcept {
  // Looked up by name, so the kernel recomputes the owner from the
  // process's state now (a descriptor opened earlier would keep the old one).
  struct stat status {};
  return ::fstatat(processDirectory, "status", &status, 0) == 0 && status.st_uid == 0;
}

bool noThreadIsTraced(int processDirectory) noexcept {
  try {
    // ptrace holds threads, not processes: the leader's status speaks only
    // for the leader, so every thread is read.
    const int tasks = ::openat(processDirectory, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return false;
    DIR* listing = ::fdopendir(tasks);
    if (listing == nullptr) {
      ::close(tasks);
      return false;
    }
    bool untraced = true;
    std::size_t threads = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) untraced = false;  // the listing failed
        break;
      }
      if (entry->d_name[0] == '.') continue;
      ++threads;
      const std::string status = std::string(entry->d_name) + "/status";
      const auto text = readSmallFile(::dirfd(listing), status.c_str(), 16 * 1024);
      if (!text) {
        // A thread that ended since the listing has no tracer any more.
        if (errno == ENOENT || errno == ESRCH) continue;
        untraced = false;
        break;
      }
      const auto tracer = tracerPid(*text);
      if (!tracer || *tracer != 0) {
        untraced = false;
        break;
      }
    }
    ::closedir(listing);
    return untraced && threads != 0;
  } catch (...) {
    return false;
  }
}

bool runningClientIsTrusted(int processDirectory, FileIdentity executable,
                            const SignedFileCheck& signedFile) noexcept {
  // Non-dumpable first: from then on no process of the client's user can
  // attach, so a tracer seen absent next cannot arrive afterwards, and the
  // mappings read last cannot be rewritten by anyone but root or the
  // process itself.
  if (!entriesBelongToRoot(processDirectory)) return false;
  if (!noThreadIsTraced(processDirectory)) return false;
  try {
    const auto mappings = readExecutableMappings(processDirectory);
    return mappings && mappingsAreTrusted(*mappings, executable, signedFile);
  } catch (...) {
    return false;
  }
}

}  // namespace ipc::internal
