// The bounds both ends of the protocol must agree on: the helper enforces
// them, and the client keeps inside them so that what the helper would
// refuse without a word is refused, or explained, on the client's side.
#pragma once

#include <chrono>
#include <cstddef>

namespace protocol::limits {

// The largest message (the JSON text, without its NUL) a peer may send. A
// real request is a few hundred bytes; the largest one a client can need,
// a tun launch with its two tokens at 256 characters and a pipe directory
// of 1024 characters of up to four bytes each, stays under 6 KiB, and 16 KiB
// leaves room for characters of several code points. The bound
// caps the input buffer per connection, and every connection of a person
// may hold one unfinished: 1024 of them hold 16 MiB, where 64 KiB would
// have made that alone 64 MiB.
inline constexpr std::size_t kMessageSize = 16 * 1024;

// A connection that has not sent its first complete request this long
// after it was accepted is closed. Clients connect to ask something and
// send at once, so only a connection kept open to hold a share is affected;
// a minute still leaves room for a client started on a loaded machine.
inline constexpr std::chrono::seconds kFirstRequestTimeout{60};

}  // namespace protocol::limits
