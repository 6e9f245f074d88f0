#include "core/Log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/Io.h"
#include "core/Utf8.h"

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

// Characters that move, hide or break the text around them where a log is
// read: the C1 controls, the line and paragraph separators and every
// bidirectional formatting character (Unicode's Bidi_Control set); and the
// noncharacters (U+FDD0..U+FDEF and the last two of every plane), which the
// journal's reader counts as invalid UTF-8, so that it shows an entry
// holding one as "[blob data]" instead of its line.
bool isEscapedNonAscii(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || (c >= 0xfdd0 && c <= 0xfdef) ||
         (c & 0xfffe) == 0xfffe;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
  out.push_back('\\');
  out.push_back('x');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xf]);
}

// The escaped form of the character (or invalid byte) at the start of text,
// appended to piece; returns how many bytes of text it stands for.
size_t escapeNext(std::string_view text, std::string& piece) {
  const core::Utf8Step step = core::decodeUtf8(text);
  if (!step.wellFormed) {
    // Byte by byte: each byte of an ill-formed sequence gets an \xNN of its
    // own, and decoding starts afresh at the next.
    appendByteEscape(piece, static_cast<unsigned char>(text[0]));
    return 1;
  }
  const char32_t c = step.codePoint;
  const size_t length = step.length;
  switch (c) {
    case '\\': piece.append("\\\\"); return length;
    case '\n': piece.append("\\n"); return length;
    case '\r': piece.append("\\r"); return length;
    case '\t': piece.append("\\t"); return length;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    appendByteEscape(piece, static_cast<unsigned char>(c));
  } else if (isEscapedNonAscii(c)) {
    // Four digits name a character of the first plane, eight any other.
    const bool firstPlane = c <= 0xffff;
    piece.append(firstPlane ? "\\u" : "\\U");
    for (int shift = firstPlane ? 12 : 28; shift >= 0; shift -= 4) piece.push_back(kHexDigits[(c >> shift) & 0xf]);
  } else {
    piece.append(text.substr(0, length));
  }
  return length;
}

// The journal's native protocol: one field, simple or binary.
void appendField(std::string& entry, std::string_view name, std::string_view value) {
  entry.append(name);
  if (value.find('\n') == std::string_view::npos) {
    entry.push_back('=');
    entry.append(value);
  } else {
    entry.push_back('\n');
    std::uint64_t length = value.size();
    for (int i = 0; i < 8; ++i) entry.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    entry.append(value);
  }
  entry.push_back('\n');
}

}  // namespace

std::string logValue(std::string_view value) {
  std::string out;
  out.reserve(std::min(value.size(), kMaxLoggedValueBytes) + 32);
  std::string piece;
  size_t used = 0;
  while (used < value.size()) {
    piece.clear();
    const size_t length = escapeNext(value.substr(used), piece);
    // Stop at a character boundary once the escaped text is full.
    if (out.size() + piece.size() > kMaxLoggedValueBytes) break;
    out.append(piece);
    used += length;
  }
  if (used < value.size()) {
    out.append("...(");
    out.append(std::to_string(value.size() - used));
    out.append(" more bytes)");
  }
  return out;
}

std::string journalEntry(std::string_view line, std::span<const Field> fields) {
  std::string entry;
  entry.reserve(line.size() + 128);
  appendField(entry, "PRIORITY", std::to_string(kJournalPriority));
  appendField(entry, "SYSLOG_IDENTIFIER", kSyslogIdentifier);
  appendField(entry, "MESSAGE", line);
  for (const Field& field : fields) appendField(entry, field.name, field.value);
  return entry;
}

JournalSink::JournalSink(std::string_view socketPath) noexcept {
  try {
    path_ = socketPath;
  } catch (...) {
    return;
  }
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) return;
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

bool JournalSink::send(std::string_view line, std::span<const Field> fields) const noexcept {
  if (!socket_) return false;
  try {
    const std::string entry = journalEntry(line, fields);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // Unconnected, so a journal restarted since the last entry is found
    // again at its path.
    const ssize_t sent = core::retryOnInterrupt([&] {
      return ::sendto(socket_.get(), entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                      sizeof address);
    });
    return sent == static_cast<ssize_t>(entry.size());
  } catch (...) {
    return false;
  }
}

bool standardErrorIsJournal() noexcept {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

void writeToStandardError(std::string_view line) noexcept {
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

void writeLine(std::string_view line, std::span<const Field> fields) noexcept {
  // Decided once: the helper's first line is its start line, written before
  // any other thread logs. Never destroyed, so a line logged while the
  // process ends still finds it.
  static const JournalSink* const journal =
      standardErrorIsJournal() ? new (std::nothrow) JournalSink(JournalSink::kSystemJournalSocket) : nullptr;
  if (journal != nullptr && journal->send(line, fields)) return;
  writeToStandardError(line);
}

}  // namespace Log
