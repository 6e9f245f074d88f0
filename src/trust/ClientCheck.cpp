/*
 * Explains, finding by finding, whether a running process or a file on disk meets the demands made
 * of a client. checkRunningClient() pins a process by pidfd and its /proc directory and reads
 * everything else through that directory; checkClientFile() judges ownership and mode bits of a
 * file named by path. Both end in signatureFinding(), which runs the caller's signature check on
 * the file already opened, not on a path looked up again. A failed demand becomes an entry in the
 * returned list and later demands are still examined, unless there is nothing left to examine.
 * resolveClientGroup() turns a configured name into the optional gid both take, where no gid means
 * the group demands are dropped.
 */
#include "trust/ClientCheck.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "core/FileHandle.h"
#include "core/Log.h"
#include "trust/RunningClient.h"
#include "trust/Peer.h"

namespace trust {

namespace {


// From linux/magic.h, as the peer check refuses it.
constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;

// For display only: a gid without a group entry, or whose entry cannot be fetched into the buffer,
// is shown as the bare number.
std::string groupText(gid_t gid) {
  std::vector<char> buffer(16 * 1024);
  struct group entry {};
  struct group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::to_string(gid) + " (" + found->gr_name + ")";
  }
  return std::to_string(gid);
}

// The effective gid of a status text's "Gid:" line (real, effective, saved, fs).
std::optional<gid_t> effectiveGid(int processDirectory) {
  const core::FileHandle file(::openat(processDirectory, "status", O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  // The leading newline ties the match to the start of a line. It is also why the search for the
  // line's end starts at + 1, and why 5 characters are skipped: for
  // "\nGid:\t1000\t1200\t1200\t1200\n" the fields start at the first tab and the second number,
  // 1200, is returned.
  const auto at = text.find("\nGid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(at + 5, text.find('\n', at + 1) - at - 5));
  unsigned long real = 0, effective = 0;
  if (!(fields >> real >> effective)) return std::nullopt;
  return static_cast<gid_t>(effective);
}

std::string verdictText(MappingVerdict verdict) {
  switch (verdict) {
    case MappingVerdict::executable: return "the verified executable";
    case MappingVerdict::rootOnly: return "a file only root can change";
    case MappingVerdict::kernelCode: return "the kernel's own code";
    case MappingVerdict::anonymousCode: return "code in anonymous memory (generated at run time)";
    case MappingVerdict::changedPages: return "code pages changed in memory (a breakpoint or a patch)";
    case MappingVerdict::changeableFile: return "a file someone other than root can change";
  }
  return "?";
}

// The signature of an O_PATH descriptor's file, reopened for reading
// through it, unread when it lies on FUSE (as the helper refuses it).
ClientFinding signatureFinding(int located, const ClientSignatureCheck& signature) {
  // Starts as failed, so each early return below only has to fill in the reason.
  ClientFinding finding{"signature", false, ""};
  struct statfs fileSystem {};
  if (::fstatfs(located, &fileSystem) != 0) {
    finding.detail = "the file system cannot be asked for its type";
    return finding;
  }
  // Asked before the file is opened for reading, because reads on FUSE are answered by a
  // user-space process, which may stall or change its answers.
  if (fileSystem.f_type == kFuseSuperMagic) {
    finding.detail = "on a FUSE file system, which the helper refuses unread";
    return finding;
  }
  char path[40];
  // An O_PATH descriptor cannot be read from. Opening its /proc/self/fd entry yields a readable
  // descriptor of the same file, even if the original path has since been renamed or replaced.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", located);
  const core::FileHandle readable(::open(path, O_RDONLY | O_CLOEXEC));
  if (!readable) {
    finding.detail = "cannot be opened for reading";
    return finding;
  }
  // An empty result means the signature passed; otherwise it holds the reason, which becomes the
  // detail.
  const auto refusal = signature(readable.get());
  finding.passed = !refusal;
  finding.detail = refusal ? *refusal : "meets the client requirement";
  return finding;
}

}  // namespace

// An empty result comes only from an empty name; a name that cannot be resolved throws instead, so
// a misspelt group never silently drops the group demands.
std::optional<gid_t> resolveClientGroup(std::string_view name) {
  if (name.empty()) return std::nullopt;
  gid_t gid = 0;
  // Taken as a number only when the digits use up the whole name: "1200" gives gid 1200 without
  // asking the group database, while "12ab" stops at 'a' and is looked up as a name, as is a
  // number too large for gid_t.
  if (const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), gid);
      error == std::errc() && end == name.data() + name.size()) {
    return gid;
  }
  std::vector<char> buffer(16 * 1024);
  struct group entry {};
  struct group* found = nullptr;
  const int error = getgrnam_r(std::string(name).c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || found == nullptr) throw std::runtime_error("client group " + std::string(name) + " does not exist");
  return found->gr_gid;
}

std::vector<ClientFinding> checkRunningClient(pid_t pid, std::optional<gid_t> group,
                                              const ClientSignatureCheck& signature) {
  std::vector<ClientFinding> findings;
  // Pinned as the helper pins a peer: the pidfd, then the directory, then
  // the pidfd says the process is still the one the directory is of.
  const core::FileHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const core::FileHandle directory(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pidfd || !directory || !processIsAlive(pidfd.get())) {
    findings.push_back({"process", false, "no process " + std::to_string(pid) + " to look at"});
    return findings;
  }
  if (group) {
    const auto effective = effectiveGid(directory.get());
    // An unreadable gid is an empty optional, which never equals the engaged group, so it counts
    // as a failure.
    findings.push_back({"effective group", effective == group,
                        (effective ? groupText(*effective) : std::string("unreadable")) + ", the helper demands " +
                            groupText(*group)});
    const bool secure = startedSecurely(directory.get());
    findings.push_back({"secure start", secure, secure ? "AT_SECURE is 1" : "AT_SECURE is not 1, or auxv unreadable"});
  } else {
    findings.push_back({"secure start", true, "not demanded by this build (QUORBI_CLIENT_GROUP=OFF)"});
  }
  const bool nonDumpable = entriesBelongToRoot(directory.get());
  findings.push_back({"non-dumpable", nonDumpable,
                      nonDumpable ? "its /proc entries belong to root" : "its /proc entries belong to its user"});
  const bool untraced = noThreadIsTraced(directory.get());
  findings.push_back({"untraced", untraced, untraced ? "no thread has a tracer" : "a thread has a tracer"});

  // O_PATH locates the file without reading it. This one descriptor supplies both the identity the
  // mappings are compared with and the file whose signature is checked, so both findings speak of
  // the same file.
  const core::FileHandle executable(::openat(directory.get(), "exe", O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!executable || ::fstat(executable.get(), &status) != 0) {
    findings.push_back({"executable", false, "cannot be opened through /proc"});
    return findings;
  }
  const FileIdentity identity{status.st_dev, status.st_ino};
  const auto mappings = readMappings(directory.get());
  if (!mappings) {
    findings.push_back({"executable code", false, "the mappings cannot be read"});
  } else {
    // Tracked apart from refusals: a list that is empty, or holds only other trusted files, has
    // nothing refused and must still not pass.
    bool executableMapped = false;
    std::size_t refused = 0;
    for (const ExecutableMapping& mapping : *mappings) {
      const MappingVerdict verdict = judgeMapping(mapping, identity);
      if (verdict == MappingVerdict::executable) executableMapped = true;
      if (trusted(verdict)) continue;
      ++refused;
      char range[64];
      std::snprintf(range, sizeof range, "%zx-%zx", static_cast<size_t>(mapping.start), static_cast<size_t>(mapping.end));
      // The name is the process's choice, shown on root's terminal: escaped.
      const std::string file = mapping.path.empty() ? "(anonymous)" : Log::logValue(mapping.path);
      findings.push_back({"executable code", false, std::string(range) + " " + file + ": " + verdictText(verdict)});
    }
    if (!executableMapped) findings.push_back({"executable code", false, "the executable itself is not mapped"});
    // The single passing entry stands for the whole list. With one of five mappings refused, the
    // result is one failing entry for that mapping and no passing one.
    if (refused == 0 && executableMapped) {
      findings.push_back({"executable code", true,
                          std::to_string(mappings->size()) +
                              " executable mappings, each the executable or a file only root can change"});
    }
  }
  findings.push_back(signatureFinding(executable.get(), signature));
  return findings;
}

std::vector<ClientFinding> checkClientFile(const std::string& path, std::optional<gid_t> group,
                                           const ClientSignatureCheck& signature) {
  std::vector<ClientFinding> findings;
  // O_PATH needs no read permission on the file and does not block on a FIFO. Owner, mode and
  // signature all come from this descriptor, so replacing the path meanwhile cannot mix two files
  // in one answer.
  const core::FileHandle located(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!located || ::fstat(located.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    findings.push_back({"file", false, "no regular file at " + path});
    return findings;
  }
  findings.push_back({"owner", status.st_uid == 0, "uid " + std::to_string(status.st_uid) + ", must be root"});
  char mode[16];
  // The mask drops the file type bits and keeps setuid, setgid and sticky: a regular file's
  // 0102711 is shown as "2711", and 0100755 as "0755".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  if (group) {
    findings.push_back({"group", status.st_gid == *group,
                        groupText(status.st_gid) + ", must be the client group " + groupText(*group)});
    findings.push_back({"setgid", (status.st_mode & S_ISGID) != 0,
                        std::string("mode ") + mode + ": the kernel starts it securely only when setgid (2711)"});
  }
  // Looks at the group and other write bits only; the owner's is covered by the owner finding.
  // Mode 2711 passes, 2731 fails on the group bit.
  findings.push_back({"writable by root only", (status.st_mode & (S_IWGRP | S_IWOTH)) == 0,
                      std::string("mode ") + mode});
  findings.push_back({"executable by others", (status.st_mode & S_IXOTH) != 0, std::string("mode ") + mode});
  findings.push_back(signatureFinding(located.get(), signature));
  return findings;
}

}  // namespace trust
