// Bench fixture standing in for the quorbinetcap sidecar. It writes one byte
// the moment it runs, so that a launch can be timed from the request to the
// sidecar's first byte, then copies its standard input to its standard
// output until end of input, so that closing the client's end ends it.

#include <unistd.h>

#include "core/Io.h"

int main() {
  if (!core::writeAll(STDOUT_FILENO, "!", 1)) return 1;
  char buffer[4096];
  for (;;) {
    const ssize_t n = core::retryOnInterrupt([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
    if (n <= 0) return n == 0 ? 0 : 1;
    if (!core::writeAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(n))) return 1;
  }
}
