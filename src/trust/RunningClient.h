// Decides whether a connecting client's process runs only trusted code, and
// whether anybody but root could still change that code after it is vetted.
//
// A signed executable proves nothing about the process once a library its
// user wrote is preloaded into it, a debugger holds it, or one of its code
// pages was rewritten in memory. So, besides the executable's signature, the
// running process must be:
//   - non-dumpable: the kernel then hands the entries inside /proc/PID to
//     root, and no process of the client's own user may attach to it, read
//     or write its memory, or take descriptors out of it;
//   - untraced: no thread has a tracer (one attached while the process was
//     still dumpable keeps its hold afterwards);
//   - running mapped code that is its verified executable or a file only
//     root can change, with no executable page that differs from its file
//     and no anonymous executable memory besides the kernel's own [vdso] and
//     [vsyscall]. A signature is no reason to trust a mapped library: a
//     file its user can write changes the mapped code through the page
//     cache, whoever signed it;
//   - where the secure start is demanded, started securely (AT_SECURE in its
//     auxiliary vector): the kernel then ignored LD_PRELOAD and LD_AUDIT,
//     and made the process non-dumpable before its first instruction, so no
//     code of its user ran in it before it was vetted.
// Everything is read through the /proc/PID directory the caller pinned, so a
// reused pid cannot stand in for the process. Any read that fails counts as a
// refusal. Nothing here logs or throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

// A file as the kernel identifies it: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One executable mapping of /proc/PID/smaps.
struct ExecutableMapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  FileIdentity file;                 // inode 0 for anonymous memory
  std::string path;                  // as the kernel prints it; empty when anonymous
  std::uint64_t anonymousKib = 0;    // private pages that no longer match the file
  [[nodiscard]] bool fileBacked() const noexcept { return file.inode != 0; }
};

// The executable mappings of smaps text, in order; nothing when the text is
// not what the kernel writes (a truncated or malformed line).
[[nodiscard]] std::optional<std::vector<ExecutableMapping>> parseExecutableMappings(std::string_view smaps);

// Whether only root can change the mapped file: it is reached from / through
// directories owned by root that neither group nor others may write, without
// following any link, and it is a regular file owned by root that neither
// group nor others may write, and the very file mapped (same device and
// inode). A file since deleted or renamed fails.
[[nodiscard]] bool onlyRootCanChange(const ExecutableMapping& mapping) noexcept;

// What the rules say of one executable mapping.
enum class MappingVerdict {
  executable,      // the verified executable
  rootOnly,        // a file only root can change
  kernelCode,      // [vdso] or [vsyscall]
  anonymousCode,   // executable memory backed by no file
  changedPages,    // private pages that no longer match the file
  changeableFile,  // a file someone but root could change
};
[[nodiscard]] bool trusted(MappingVerdict verdict) noexcept;
[[nodiscard]] MappingVerdict judgeMapping(const ExecutableMapping& mapping, FileIdentity executable) noexcept;

// Whether every executable mapping is acceptable: the executable itself
// (which must be among them) or a file only root can change; no private
// anonymous pages in any of them; no anonymous executable memory but [vdso]
// and [vsyscall].
[[nodiscard]] bool mappingsAreTrusted(const std::vector<ExecutableMapping>& mappings, FileIdentity executable) noexcept;

// The process is non-dumpable (or runs as root): the entries of its /proc
// directory belong to root.
[[nodiscard]] bool entriesBelongToRoot(int processDirectory) noexcept;

// No thread of the process has a tracer.
[[nodiscard]] bool noThreadIsTraced(int processDirectory) noexcept;

// The kernel started the process's program securely: its auxiliary vector
// holds AT_SECURE with the value 1. An auxv that cannot be read, or holds no
// AT_SECURE entry, is not a secure start.
[[nodiscard]] bool startedSecurely(int processDirectory) noexcept;

// The executable mappings of the process, read through its directory;
// nothing when they cannot be read.
[[nodiscard]] std::optional<std::vector<ExecutableMapping>> readMappings(int processDirectory) noexcept;

// The whole judgement, in this order: entries owned by root, no tracer, the
// mappings. Later changes need root: after the first two hold, no process of
// the client's user can attach to it or write its memory.
[[nodiscard]] bool runningClientIsTrusted(int processDirectory, FileIdentity executable) noexcept;

}  // namespace trust
