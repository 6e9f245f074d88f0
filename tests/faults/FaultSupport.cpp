#include "FaultSupport.h"

#include "EndToEnd.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "protocol/Transport.h"
#include "protocol/Wire.h"

namespace faults {

using e2e::readFile;

namespace {

// Fields of /proc/PID/stat after the command name (which may hold spaces):
// index 0 is the state, 1 the parent pid, 11 utime, 12 stime.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::vector<std::vector<std::string>> childStats(pid_t pid) {
  std::vector<std::vector<std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    auto fields = statFields(readFile(std::string("/proc/") + entry->d_name + "/stat"));
    if (fields.size() > 1 && fields[1] == std::to_string(pid)) out.push_back(std::move(fields));
  }
  ::closedir(proc);
  return out;
}

}  // namespace

std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return out;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target.data(), target.size() - 1);
    out[std::atoi(entry->d_name)] = n < 0 ? std::string("?") : std::string(target.data(), static_cast<size_t>(n));
  }
  ::closedir(fds);
  return out;
}

long cpuTicks(pid_t pid) {
  const auto fields = statFields(readFile("/proc/" + std::to_string(pid) + "/stat"));
  if (fields.size() < 13) throw std::runtime_error("cannot read the stat of " + std::to_string(pid));
  return std::stol(fields[11]) + std::stol(fields[12]);
}

int zombieChildren(pid_t pid) {
  int count = 0;
  for (const auto& fields : childStats(pid)) count += fields[0] == "Z" ? 1 : 0;
  return count;
}

int children(pid_t pid) { return static_cast<int>(childStats(pid).size()); }

rlim_t setDescriptorLimit(pid_t pid, rlim_t limit) {
  // Only the soft limit moves: raising a hard limit again would need
  // CAP_SYS_RESOURCE, which a container's root may lack.
  rlimit old{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) {
    throw std::runtime_error(std::string("prlimit failed: ") + std::strerror(errno));
  }
  const rlimit wanted{limit, old.rlim_max};
  if (limit > old.rlim_max || ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) != 0) {
    throw std::runtime_error(std::string("prlimit failed: ") + std::strerror(errno));
  }
  return old.rlim_cur;
}

std::optional<rlim_t> limitLeavingFree(pid_t pid, int free) {
  const auto open = descriptors(pid);
  if (open.empty()) return std::nullopt;
  // A new descriptor takes the lowest number free below the limit, and those
  // open at or above it stay usable: the limit is the number not open with
  // exactly `free` such numbers below it, a hole in the table included.
  int unused = 0;
  for (int number = 0;; ++number) {
    if (open.contains(number)) continue;
    if (unused++ == free) return static_cast<rlim_t>(number);
  }
}

FileHandle connectTo(const std::string& path) {
  // As the client library does: the helper serves no dumpable process.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw std::runtime_error("prctl PR_SET_DUMPABLE failed");
  FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  const timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const auto address = protocol::unixAddress(path);
  if (!address) throw std::runtime_error("socket path too long");
  if (protocol::connectTo(fd.get(), *address) != 0) {
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  }
  return fd;
}

std::string versionCall() { return std::string(protocol::getVersionCall()); }

std::string launchCall(std::string_view sidecarId, const std::vector<std::string>& arguments) {
  const auto call = protocol::encodeLaunchSidecarCall(std::string(sidecarId), arguments);
  if (!call) throw std::runtime_error("a launch call text is not valid UTF-8");
  return *call;
}

int sendBytes(int socket, std::string_view bytes, const std::vector<int>& fds) {
  return protocol::sendAll(socket, bytes, fds) ? 0 : errno;
}

std::optional<std::string> readMessage(int socket, std::string& pending) {
  for (;;) {
    if (const auto nul = pending.find('\0'); nul != std::string::npos) {
      std::string message = pending.substr(0, nul);
      pending.erase(0, nul + 1);
      return message;
    }
    std::array<char, 4096> chunk;
    const ssize_t n = protocol::receiveClosingDescriptors(socket, chunk.data(), chunk.size());
    if (n <= 0) return std::nullopt;
    pending.append(chunk.data(), static_cast<size_t>(n));
  }
}

std::string readToEnd(int socket) {
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = protocol::receiveClosingDescriptors(socket, chunk.data(), chunk.size());
    if (n <= 0) return bytes;
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace faults
