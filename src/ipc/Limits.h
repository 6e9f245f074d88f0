// The bounds the transport puts on what one local user can make the helper
// hold: connections and time. The bounds on peer checks and admission are
// peer trust's own (trust/Limits.h); the size of one message and the time to
// the first request are the protocol's (protocol/Limits.h).
//
// Shares are counted per person (trust/internal/Person.h): the uid owning the
// peer's outermost user namespace below the helper's, so that the
// subordinate uids of one account share its one share.
//
// Each bound is checked before the resource is spent: a connection over a cap
// is closed as it is admitted (no thread of its own, no signature check), and
// a message over the size limit closes its connection before it is parsed.
#pragma once

#include <chrono>
#include <cstddef>

namespace ipc::limits {

// One person's clients cannot take every slot: a runaway or hostile client
// still leaves room for the others.
inline constexpr std::size_t kConnectionsPerPerson = 1024;

// Every connection costs a thread and a descriptor; this keeps the total far
// below what would exhaust memory or the helper's descriptor table.
inline constexpr std::size_t kConnectionsTotal = 4096;

// Once a message has begun, its end must follow within this time: a peer
// that trickles a message holds the input buffer of its connection.
inline constexpr std::chrono::milliseconds kMessageTimeout = std::chrono::seconds(60);

// A reply must find room in its connection's send buffer within this time,
// or the connection is closed: a peer that sends requests and never reads
// the replies otherwise holds its thread and the buffer for ever. A client
// reads its reply as soon as it is sent; ten seconds leave room for one
// stopped for a while on a loaded machine.
inline constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(10);

// The send buffer asked for each connection (SO_SNDBUF; the kernel doubles
// it for its bookkeeping). The largest reply, an interface description, is
// a few KiB and a client reads it as it comes; unread replies then hold at
// most about 8 KiB of the kernel's memory per connection (plus one reply
// over it), instead of the system default of over 200 KiB.
inline constexpr int kReplySendBuffer = 4 * 1024;

// Memory the connections of a burst freed is handed back to the system
// (malloc_trim) when the last connection closes, if at least this many
// were open at once since the last time; a lone client coming and going
// costs no trim.
inline constexpr std::size_t kTrimAfterConnections = 16;

// The kernel's listen queue of the helper's socket. It serves every user
// first come first served, so a user connecting faster than the accepting
// thread takes connections would keep it full, and another user's
// connection would wait behind all of it: 4096 connections take tens of
// milliseconds to accept and tell the persons of. Kept at this, a connection
// waits in the kernel for well under a millisecond of accepting (and
// behind the connects already sleeping for room), then in admission, where
// persons take turns.
inline constexpr int kListenBacklog = 16;

// How long the accept loop rests after the process ran out of descriptors or
// memory, unless a connection ends sooner, instead of spinning on the error.
inline constexpr int kAcceptPauseMilliseconds = 100;

// A stop (SIGTERM) gives the requests already sent this long to be answered:
// a launch takes well under a second. A request still held back by its
// user's pace when the stop begins is not served (service/RequestRateLimiter.h)
// and its connection ends. The unit's TimeoutStopSec=10 leaves room for this
// bound and the next.
inline constexpr std::chrono::milliseconds kStopTimeout = std::chrono::seconds(5);

// Past kStopTimeout, a request in the middle of being served (a launch that
// may have started its sidecar) is given this much more to send its reply:
// longer than the longest a launch begun just before kStopTimeout can take,
// which is its wait for the sidecar's scope (2 s at most) and the check, the
// spawn and the reply (well under a second) on top.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(4);

// How often a stop past its time looks again for connections it may end.
inline constexpr std::chrono::milliseconds kStopPoll{20};

}  // namespace ipc::limits
