// The system log: one event is one line on standard error, which systemd
// hands to the journal.
//
// Callers build a line from a fixed format and its values, escaping each
// value with logValue() so that a control character inside a value (a line
// feed in a client's identifier, say) can never start a second line. The
// line is written with a single write(2), so lines from concurrent requests
// never interleave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Log {

// The most a value takes up in a line once escaped. A client chooses some
// values (a sidecar id can be tens of KiB); the journal cuts longer lines
// into several entries, which would let a client start an entry with text of
// its choosing, and long writes to a pipe may interleave.
inline constexpr size_t kMaxLoggedValueBytes = 1024;

// The value with every ASCII control character (and DEL) written as a C-style
// escape: \n, \r, \t, or \xNN. Everything else, a percent sign included, is
// kept. A value whose escaped form would exceed kMaxLoggedValueBytes is cut at
// a character boundary and ends in "...(N more bytes)".
[[nodiscard]] std::string logValue(std::string_view value);

// Writes line plus a line feed to standard error in one call. Never fails
// outward: the log is best effort, and a full pipe must not stop a request.
void writeLine(std::string_view line) noexcept;

}  // namespace Log
