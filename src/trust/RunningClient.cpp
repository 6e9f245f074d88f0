#include "trust/RunningClient.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "core/FileHandle.h"

namespace trust {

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
  // Assigned in place: the parser reuses one mapping, and its path's room.
  if (begin == std::string_view::npos) {
    mapping.path.clear();
  } else {
    mapping.path.assign(rest.substr(begin));
  }
  mapping.anonymousKib = 0;
  return true;
}

// Takes each executable mapping of smaps once it is complete.
class MappingSink {
 public:
  virtual bool take(const ExecutableMapping& mapping) = 0;

 protected:
  ~MappingSink() = default;
};

// Feeds smaps line by line and hands each executable mapping, with its
// Anonymous: count, to the sink when the next header (or the end) shows
// that it is complete. One mapping object is reused throughout, so reading
// a process's maps allocates nothing per line.
class SmapsParser {
 public:
  explicit SmapsParser(MappingSink& sink) : sink_(sink) {}

  bool line(std::string_view text) {
    if (text.size() > kMaxLineLength) return false;
    if (isHeaderLine(text)) {
      if (!flush()) return false;
      bool executable = false;
      if (!parseHeader(text, current_, executable)) return false;
      inExecutable_ = executable;
      if (executable && ++executableMappings_ > kMaxExecutableMappings) return false;
      return true;
    }
    constexpr std::string_view anonymous = "Anonymous:";
    if (!inExecutable_ || !text.starts_with(anonymous)) return true;
    std::string_view rest = text.substr(anonymous.size());
    const std::string_view value = nextField(rest);
    const std::string_view unit = nextField(rest);
    return unit == "kB" && parseNumber(value, current_.anonymousKib, 10);
  }

  // After the last line.
  bool finish() { return flush(); }

 private:
  bool flush() {
    if (!inExecutable_) return true;
    inExecutable_ = false;
    return sink_.take(current_);
  }

  MappingSink& sink_;
  ExecutableMapping current_;
  bool inExecutable_ = false;
  std::size_t executableMappings_ = 0;
};

class CollectingSink final : public MappingSink {
 public:
  bool take(const ExecutableMapping& mapping) override {
    mappings.push_back(mapping);
    return true;
  }
  std::vector<ExecutableMapping> mappings;
};

// The rules, one mapping at a time. Files already accepted are remembered
// in a small fixed table, so a library's several mappings cost one walk.
class MappingJudge final : public MappingSink {
 public:
  explicit MappingJudge(FileIdentity executable) : executable_(executable) {}

  bool take(const ExecutableMapping& mapping) override {
    if (mapping.fileBacked() && mapping.anonymousKib == 0) {
      for (std::size_t i = 0; i < acceptedCount_; ++i) {
        if (accepted_[i] == mapping.file) return true;
      }
    }
    const MappingVerdict verdict = judgeMapping(mapping, executable_);
    if (verdict == MappingVerdict::executable) executableMapped_ = true;
    if (!trusted(verdict)) return false;
    if (verdict == MappingVerdict::rootOnly && acceptedCount_ < accepted_.size()) {
      accepted_[acceptedCount_++] = mapping.file;
    }
    return true;
  }

  // The executable itself must be among the mappings: an empty or foreign
  // list (a process caught between exec and its first mapping, a zombie
  // leader) proves nothing.
  [[nodiscard]] bool executableMapped() const noexcept { return executableMapped_; }

 private:
  FileIdentity executable_;
  std::array<FileIdentity, 64> accepted_{};
  std::size_t acceptedCount_ = 0;
  bool executableMapped_ = false;
};

// The buffers of one vetting's reads. They live on the heap, for the
// length of one read: a vetting runs on a thread of its own, whose stack
// the next connection's thread may well be given, and every page a check
// touched there would stay resident for that connection's whole life.
struct SmapsBuffer {
  std::array<char, kMaxLineLength + 4096> bytes;
};
struct TaskBuffers {
  alignas(8) std::array<char, 4096> listing;
  // TracerPid comes within the first lines of a status, long before the
  // group list that can make the whole text large.
  std::array<char, 2048> status;
};

// Streams smaps through the pinned directory into the sink.
bool readExecutableMappings(int processDirectory, MappingSink& sink) {
  const core::FileHandle smaps(::openat(processDirectory, "smaps", O_RDONLY | O_CLOEXEC));
  if (!smaps) return false;
  SmapsParser parser(sink);
  const auto scratch = std::make_unique<SmapsBuffer>();
  auto& buffer = scratch->bytes;
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(smaps.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    std::size_t start = 0;
    const std::string_view text(buffer.data(), used);
    for (std::size_t newline; (newline = text.find('\n', start)) != std::string_view::npos; start = newline + 1) {
      if (!parser.line(text.substr(start, newline - start))) return false;
    }
    // What is left is the start of a line; one longer than any the kernel
    // writes fills the buffer and is refused.
    if (used - start >= kMaxLineLength) return false;
    std::memmove(buffer.data(), buffer.data() + start, used - start);
    used -= start;
  }
  // The kernel ends every line; a tail without one is not its text.
  return used == 0 && parser.finish();
}

bool writableByOthers(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The first bytes of a /proc file, into buffer; nothing when it cannot be
// read (errno set).
std::optional<std::string_view> readHead(int directory, const char* name, std::span<char> buffer) {
  const core::FileHandle file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(file.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), used);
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
  CollectingSink sink;
  SmapsParser parser(sink);
  while (!smaps.empty()) {
    const auto newline = smaps.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    if (!parser.line(smaps.substr(0, newline))) return std::nullopt;
    smaps.remove_prefix(newline + 1);
  }
  if (!parser.finish()) return std::nullopt;
  return std::move(sink.mappings);
}

bool onlyRootCanChange(const ExecutableMapping& mapping) noexcept {
  const std::string_view path = mapping.path;
  if (!mapping.fileBacked() || !path.starts_with('/')) return false;
  // Each step opens one name relative to a directory already judged, so
  // nothing but root can have swapped what the next step sees.
  core::FileHandle current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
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
    const std::string_view component = rest.substr(0, slash);
    // The kernel prints no empty, "." or ".." component; a path with one
    // is not a file's own.
    if (component.empty() || component == "." || component == ".." || component.size() > NAME_MAX) return false;
    std::array<char, NAME_MAX + 1> name{};
    std::memcpy(name.data(), component.data(), component.size());
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    core::FileHandle next(::openat(current.get(), name.data(), flags));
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

bool trusted(MappingVerdict verdict) noexcept {
  return verdict == MappingVerdict::executable || verdict == MappingVerdict::rootOnly ||
         verdict == MappingVerdict::kernelCode;
}

MappingVerdict judgeMapping(const ExecutableMapping& mapping, FileIdentity executable) noexcept {
  if (!mapping.fileBacked()) {
    // Code written into anonymous memory is nobody's signed code. The
    // kernel's own pages carry their names; nothing else can take them.
    return mapping.path == "[vdso]" || mapping.path == "[vsyscall]" ? MappingVerdict::kernelCode
                                                                     : MappingVerdict::anonymousCode;
  }
  // A private copy of a code page (a tracer's breakpoint, a patch) means
  // the page no longer is what the file says.
  if (mapping.anonymousKib != 0) return MappingVerdict::changedPages;
  // FIXME: on overlayfs the device and inode in smaps can be those of the
  // file beneath while the executable's descriptor shows the overlay's,
  // so a client run from an overlay (a container's root) is refused.
  if (mapping.file == executable) return MappingVerdict::executable;
  // Nothing else counts, a signature included: whoever can write a mapped
  // file changes the code of every process that maps it.
  return onlyRootCanChange(mapping) ? MappingVerdict::rootOnly : MappingVerdict::changeableFile;
}

bool mappingsAreTrusted(const std::vector<ExecutableMapping>& mappings, FileIdentity executable) noexcept {
  try {
    MappingJudge judge(executable);
    for (const ExecutableMapping& mapping : mappings) {
      if (!judge.take(mapping)) return false;
    }
    return judge.executableMapped();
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
  // ptrace holds threads, not processes: the leader's status speaks only
  // for the leader, so every thread is read.
  const core::FileHandle tasks(::openat(processDirectory, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return false;
  std::unique_ptr<TaskBuffers> scratch;
  try {
    scratch = std::make_unique<TaskBuffers>();
  } catch (...) {
    return false;
  }
  auto& listing = scratch->listing;
  auto& status = scratch->status;
  std::size_t threads = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, tasks.get(), listing.data(), listing.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      dirent64 entry{};
      std::memcpy(&entry, listing.data() + offset, offsetof(dirent64, d_name));
      const char* name = listing.data() + offset + offsetof(dirent64, d_name);
      offset += entry.d_reclen;
      if (entry.d_reclen == 0) return false;
      if (name[0] == '.') continue;
      ++threads;
      char path[64];
      std::snprintf(path, sizeof path, "%.20s/status", name);
      const auto text = readHead(tasks.get(), path, status);
      if (!text) {
        // A thread that ended since the listing has no tracer any more.
        if (errno == ENOENT || errno == ESRCH) continue;
        return false;
      }
      const auto tracer = tracerPid(*text);
      if (!tracer || *tracer != 0) return false;
    }
  }
  return threads != 0;
}

bool startedSecurely(int processDirectory) noexcept {
  // Pairs of native words, ending with AT_NULL; a few dozen of them. Read
  // through the pinned directory, whose entries belong to root once the
  // process is non-dumpable (the helper keeps CAP_SYS_PTRACE for them).
  std::array<unsigned long, 2 * 128> words{};
  const auto text = readHead(processDirectory, "auxv",
                             std::span<char>(reinterpret_cast<char*>(words.data()), sizeof words));
  if (!text || text->size() % (2 * sizeof(unsigned long)) != 0) return false;
  const std::size_t pairs = text->size() / (2 * sizeof(unsigned long));
  for (std::size_t i = 0; i < pairs; ++i) {
    const unsigned long type = words[2 * i], value = words[2 * i + 1];
    if (type == AT_NULL) return false;
    if (type == AT_SECURE) return value == 1;
  }
  return false;
}

std::optional<std::vector<ExecutableMapping>> readMappings(int processDirectory) noexcept {
  try {
    CollectingSink sink;
    if (!readExecutableMappings(processDirectory, sink)) return std::nullopt;
    return std::move(sink.mappings);
  } catch (...) {
    return std::nullopt;
  }
}

bool runningClientIsTrusted(int processDirectory, FileIdentity executable) noexcept {
  // Non-dumpable first: from then on no process of the client's user can
  // attach, so a tracer seen absent next cannot arrive afterwards, and the
  // mappings read last cannot be rewritten by anyone but root or the
  // process itself.
  if (!entriesBelongToRoot(processDirectory)) return false;
  if (!noThreadIsTraced(processDirectory)) return false;
  try {
    MappingJudge judge(executable);
    return readExecutableMappings(processDirectory, judge) && judge.executableMapped();
  } catch (...) {
    return false;
  }
}

}  // namespace trust
