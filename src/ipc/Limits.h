// The bounds the transport puts on what one local user can make the helper
// hold: connections, peer checks and time. The size of one message and the
// time to the first request are the protocol's (protocol/Limits.h).
//
// Shares are counted per person (internal/Person.h): the uid owning the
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

// How many peer checks may read and hash at the same time. A check holds up
// to a signature block (1 MiB at most, its certificates bounded before they
// are parsed) and a read buffer; a handful per core keeps every core busy
// while bounding that memory, whatever the number of connections a user
// opens. Persons take turns at the places (internal/CheckScheduler.h).
inline constexpr std::size_t kConcurrentPeerChecks = 32;

// No person holds more than half the places: a person whose checks are slow
// (a large file on a slow disk, a file system that answers late) still
// leaves places free for everyone else.
inline constexpr std::size_t kPeerChecksPerPerson = kConcurrentPeerChecks / 2;

// A genuine client is a few MiB and its check takes milliseconds; even a
// client of hundreds of MiB on a cold, busy disk is read well inside this.
// A check that is still running then is given up and its peer refused.
inline constexpr std::chrono::milliseconds kPeerCheckTimeout = std::chrono::seconds(30);

// A check given up may still be stuck on its thread, holding a descriptor,
// a stack and its buffers. A person with this many stuck checks gets no
// further check until one of them ends.
inline constexpr std::size_t kAbandonedChecksPerPerson = 4;

// Once a message has begun, its end must follow within this time: a peer
// that trickles a message holds the input buffer of its connection.
inline constexpr std::chrono::milliseconds kMessageTimeout = std::chrono::seconds(60);

// Memory the connections of a burst freed is handed back to the system
// (malloc_trim) when the last connection closes, if at least this many
// were open at once since the last time; a lone client coming and going
// costs no trim.
inline constexpr std::size_t kTrimAfterConnections = 16;

// Each connection thread runs one request at a time and recurses nowhere
// input controls, so a small fixed stack suffices; 4096 of them stay cheap.
inline constexpr std::size_t kConnectionThreadStack = 256 * 1024;

// The workers that admit accepted connections (a peer's person, the caps,
// the connection's thread) while the accepting thread only accepts. Each
// uid is admitted by one worker at a time and uids take turns, so a peer of
// one user waits for at most one admission of each of the few others that
// hold a worker, never for the backlog of one who churns connections.
// Admission costs tens of microseconds, so a few workers keep up with any
// rate the rest of the helper can serve. They are started only once
// connections queue up.
inline constexpr std::size_t kAdmissionThreads = 4;

// How long the accept loop rests after the process ran out of descriptors or
// memory, unless a connection ends sooner, instead of spinning on the error.
inline constexpr int kAcceptPauseMilliseconds = 100;

}  // namespace ipc::limits
