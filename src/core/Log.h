// The system log: one event is one line, on standard error or, when standard
// error is systemd's journal stream, sent to the journal directly with
// structured fields beside the line.
//
// Callers build a line from a fixed format and its values, escaping each
// value with logValue() so that nothing inside a value (a line feed in a
// client's identifier, a character that reorders or hides text) can start a
// second line or make a line read as something it is not. A line is written
// with a single write(2) or a single datagram, so lines from concurrent
// requests never interleave, and it goes to exactly one place: the journal's
// native socket when standard error is the journal, standard error
// otherwise, and standard error also when the journal refuses the datagram.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/FileHandle.h"

namespace Log {

// The most a value takes up in a line once escaped. A client chooses some
// values (a sidecar id can be tens of KiB); the journal cuts longer lines
// into several entries, which would let a client start an entry with text of
// its choosing, and long writes to a pipe may interleave.
inline constexpr size_t kMaxLoggedValueBytes = 1024;

// The value with every character a log reader treats as a control written
// as a C-style escape, so that it cannot act on a terminal or on the text
// around it and an escape cannot be told apart from nothing: line feed,
// carriage return and tab as \n, \r and \t, other C0 controls and DEL as
// \xNN; the C1 controls (U+0080..U+009F), the line and paragraph separators
// (U+2028, U+2029), the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) and the noncharacters (U+FDD0..U+FDEF and
// the last two code points of every plane, which the journal's reader takes
// for binary) as \uNNNN, or \UNNNNNNNN beyond U+FFFF; a byte that is not
// part of valid UTF-8 as \xNN; and the backslash itself as \\, so that the escaped
// form of a character never equals the literal text of its escape.
// Everything else, a percent sign included, is kept. A value whose escaped
// form would exceed kMaxLoggedValueBytes is cut at a character boundary and
// ends in "...(N more bytes)".
[[nodiscard]] std::string logValue(std::string_view value);

// One structured field of a journal entry: a name the journal accepts
// (upper-case letters, digits and underscores, not starting with one) and
// a value of any bytes.
struct Field {
  std::string_view name;
  std::string value;
};

// The syslog priority and identifier the helper's entries carry.
inline constexpr int kJournalPriority = 6;  // informational, as the journal gives a service's stderr by default
inline constexpr std::string_view kSyslogIdentifier = "quorbi-helper";

// One entry in the journal's native format: PRIORITY, SYSLOG_IDENTIFIER,
// MESSAGE=line, then the fields in order; each as NAME=value and a line
// feed, or, for a value holding a line feed, NAME, a line feed, the value's
// length as 64-bit little endian, the value and a line feed.
[[nodiscard]] std::string journalEntry(std::string_view line, std::span<const Field> fields);

// A connection to a journal's native socket: one datagram per entry.
class JournalSink {
 public:
  // The journal systemd runs.
  static constexpr std::string_view kSystemJournalSocket = "/run/systemd/journal/socket";

  // An unbound datagram socket (close-on-exec) that sends to socketPath.
  // Never fails; a sink without a socket sends nothing.
  explicit JournalSink(std::string_view socketPath) noexcept;
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  // Sends the entry; false when the journal did not take it (not there,
  // entry too large, out of memory).
  bool send(std::string_view line, std::span<const Field> fields) const noexcept;

 private:
  core::FileHandle socket_;
  std::string path_;
};

// Whether standard error is the journal's stream for this process: systemd
// names that stream in JOURNAL_STREAM as "DEVICE:INODE", to be compared with
// what fstat reports for standard error (a redirected or inherited standard
// error no longer matches).
[[nodiscard]] bool standardErrorIsJournal() noexcept;

// Writes line (plus a line feed) to standard error in one call. Never fails
// outward: the log is best effort, and a full pipe must not stop a request.
void writeToStandardError(std::string_view line) noexcept;

// Logs one event: to the journal with the fields when standard error is the
// journal (decided on the first call, which the helper makes at start-up),
// otherwise, or when the journal does not take it, the line alone to
// standard error. Never fails outward.
void writeLine(std::string_view line, std::span<const Field> fields = {}) noexcept;

}  // namespace Log
