// The descriptor table of a process as /proc shows it, for tests that check
// that nothing was leaked or passed on. No GoogleTest here: the helper
// programs the tests start list their own descriptors with it too.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quorbi::testing {

// Every descriptor of process pid with the target of its /proc link ("?" when
// that cannot be read); nullopt when the table cannot be read at all, as when
// the process has gone. Listing this process (pid 0 or its own), the
// descriptor the listing itself holds is left out.
inline std::optional<std::map<int, std::string>> descriptorTable(pid_t pid = 0) {
  const bool own = pid == 0 || pid == ::getpid();
  const std::string directory = own ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return std::nullopt;
  const int listingFd = ::dirfd(listing);
  std::map<int, std::string> table;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (own && fd == listingFd) continue;
    char target[4096];
    const ssize_t length = ::readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    table[fd] = length < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(length));
  }
  ::closedir(listing);
  return table;
}

// The numbers of the descriptors open in process pid; none when its table
// cannot be read.
inline std::set<int> descriptorNumbers(pid_t pid = 0) {
  std::set<int> numbers;
  if (const auto table = descriptorTable(pid)) {
    for (const auto& entry : *table) numbers.insert(entry.first);
  }
  return numbers;
}

// How many descriptors process pid has open; 0 when its table cannot be read.
inline std::size_t descriptorCount(pid_t pid = 0) { return descriptorNumbers(pid).size(); }

}  // namespace quorbi::testing
