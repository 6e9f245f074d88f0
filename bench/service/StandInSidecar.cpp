// Bench fixture standing in for the quorbinetcap sidecar. It writes one byte
// the moment it runs, so that a launch can be timed from the request to the
// sidecar's first byte, then copies its standard input to its standard
// output until end of input, so that closing the client's end ends it.

#include <unistd.h>

#include <cerrno>

namespace {

bool writeAll(const char* data, ssize_t length) {
  while (length > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, static_cast<size_t>(length));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

}  // namespace

int main() {
  if (!writeAll("!", 1)) return 1;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    if (!writeAll(buffer, n)) return 1;
  }
}
