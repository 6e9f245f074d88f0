// A client for the fault tests that the tests sign and run from where they
// choose: it makes itself non-dumpable (as the client library does) and
// locks all its pages in memory, so that once started it never reads its
// executable again; then it writes "r" (ready) to standard output, waits for
// one byte on standard input, connects, sends a GetVersion call and writes
// the helper's answer to standard output. Exit 0: a whole reply (up to its
// NUL) came; 1: the helper closed or reset the connection first; 10: no
// reply within 120 s (or another error).
//
//   faults_gated_client SOCKET
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return 3;
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return 4;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);

  if (::write(1, "r", 1) != 1) return 5;
  char go;
  if (::read(0, &go, 1) != 1) return 5;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 6;
  const timeval timeout{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 7;
  static const char call[] = "{\"method\":\"io.quorbi.desktop.helper.GetVersion\"}";
  // NUL included. The helper may have turned the peer away before the request
  // is written: that is a close, like one after it.
  const ssize_t sent = ::send(fd, call, sizeof call, MSG_NOSIGNAL);
  if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return 1;
  if (sent != static_cast<ssize_t>(sizeof call)) return 8;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 1;
    if (n < 0) return 10;
    if (::write(1, buffer, static_cast<size_t>(n)) != n) return 9;
    if (std::memchr(buffer, '\0', static_cast<size_t>(n)) != nullptr) return 0;
  }
}
