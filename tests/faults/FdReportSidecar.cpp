// Stand-in sidecar for the fault tests: reports the descriptor table it was
// started with on its standard output, one line per open descriptor
// ("NUMBER TARGET MODE", MODE being r, w or rw), in ascending order, and
// exits. It opens nothing before it has looked, so what it reports is what
// the helper gave it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/Io.h"
#include "support/OpenDescriptors.h"

int main() {
  const auto table = quorbi::testing::descriptorTable();
  if (!table) return 1;
  std::string report;
  for (const auto& [fd, target] : *table) {
    if (target == "?") continue;  // its link could not be read
    const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    report += std::to_string(fd) + " " + target + " " + (mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw") + "\n";
  }
  return core::writeAll(STDOUT_FILENO, report.data(), report.size()) ? 0 : 1;
}
