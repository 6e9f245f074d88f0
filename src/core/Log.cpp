#include "core/Log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/Io.h"

namespace Log {

namespace {

// Writes without letting a reader that went away raise SIGPIPE: the journal's
// stream is a socket, where MSG_NOSIGNAL does it; on a pipe or a terminal
// SIGPIPE is held back in this thread alone for the one write (the helper
// never blocks or ignores signals process-wide, since children would inherit
// that).
ssize_t writeWithoutSigpipe(int fd, const void* data, size_t size) noexcept {
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return n;

  sigset_t pipeOnly;
  sigset_t previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
    // Take the signal this write raised, so it is not delivered on unblocking.
    const timespec noWait{};
    sigtimedwait(&pipeOnly, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string logValue(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(value.size(), kMaxLoggedValueBytes) + 32);
  size_t used = 0;
  for (; used < value.size(); ++used) {
    const char c = value[used];
    // Stop at a character boundary once the escaped text is full.
    if (out.size() + 4 > kMaxLoggedValueBytes && !isContinuationByte(c)) break;
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.push_back('x');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xf]);
    }
  }
  if (used < value.size()) {
    out.append("...(");
    out.append(std::to_string(value.size() - used));
    out.append(" more bytes)");
  }
  return out;
}

void writeLine(std::string_view line) noexcept {
  try {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    (void)core::writeAll(STDERR_FILENO, buffer.data(), buffer.size(), writeWithoutSigpipe);
  } catch (...) {
    // Out of memory while logging: drop the line rather than the request.
  }
}

}  // namespace Log
