// The bounds the transport puts on what one local user can make the helper
// hold: connections and the size of one message.
//
// Each bound is checked before the resource is spent: a connection over a cap
// is closed on the accepting thread (no thread, no signature check), and a
// message over the size limit closes its connection before it is parsed.
#pragma once

#include <cstddef>

namespace ipc::limits {

// One user's clients cannot take every slot: a runaway or hostile client of
// one uid still leaves room for the others.
inline constexpr std::size_t kConnectionsPerUid = 1024;

// Every connection costs a thread and a descriptor; this keeps the total far
// below what would exhaust memory or the helper's descriptor table.
inline constexpr std::size_t kConnectionsTotal = 4096;

// The largest message (the JSON text, without its NUL) a peer may send. A
// real request is a few hundred bytes; the bound caps the input buffer per
// connection and the nesting depth the parser can meet.
inline constexpr std::size_t kMessageSize = 64 * 1024;

// How many peer checks may read and hash at the same time. A check holds up
// to a signature block (1 MiB at most) and a read buffer; a handful per core
// keeps every core busy while bounding that memory, whatever the number of
// connections a user opens.
inline constexpr std::ptrdiff_t kConcurrentPeerChecks = 32;

// Each connection thread runs one request at a time and recurses nowhere
// input controls, so a small fixed stack suffices; 4096 of them stay cheap.
inline constexpr std::size_t kConnectionThreadStack = 256 * 1024;

// How long the accept loop rests after the process ran out of descriptors or
// memory, unless a connection ends sooner, instead of spinning on the error.
inline constexpr int kAcceptPauseMilliseconds = 100;

}  // namespace ipc::limits
