// Demo fixture, not a real packet-capture tool: a stand-in for the bundled
// "quorbinetcap" sidecar so that the helper can be run and tested end to end.
// It copies whatever arrives on its standard input (the helper's socket
// pair) back to its standard output, and exits at end of input.
//
// Usage (as the helper starts it): quorbinetcap PARENT_PID

#include <unistd.h>

#include <cerrno>

int main() {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    const char* p = buffer;
    while (n > 0) {
      ssize_t written = write(STDOUT_FILENO, p, static_cast<size_t>(n));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return 1;
      p += written;
      n -= written;
    }
  }
}
