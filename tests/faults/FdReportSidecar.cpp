// Stand-in sidecar for the fault tests: reports the descriptor table it was
// started with on its standard output, one line per open descriptor
// ("NUMBER TARGET MODE", MODE being r, w or rw), in ascending order, and
// exits. It opens nothing before it has looked, so what it reports is what
// the helper gave it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Io.h"

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  const int own = dirfd(dir);
  std::vector<int> fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  std::string report;
  for (int fd : fds) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    report += std::to_string(fd) + " " + target + " " + (mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw") + "\n";
  }
  closedir(dir);
  return core::writeAll(STDOUT_FILENO, report.data(), report.size()) ? 0 : 1;
}
