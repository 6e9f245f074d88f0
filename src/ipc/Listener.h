// The helper's front door: the listening socket, the vetting of every peer,
// and one thread per admitted connection.
//
// The accepting thread only accepts, reads a peer's credentials and hands
// the socket to peer trust (trust/Admission.h), which tells its person and
// queues it, persons taking turns, so that one user churning connections
// cannot keep another's waiting in the kernel's listen queue; the listener
// then applies its caps and starts the connection's thread. With every
// connection taken, a person below its fair part gets the place of the
// longest idle connection of the person holding the most.
//
// The listener adopts the one socket systemd passes (socket activation) or,
// without one, binds its own at the compiled-in path. Each accepted peer is
// vetted before any of its bytes is read: its credentials, a pidfd that pins
// its process, that process's executable opened through /proc, that open
// file checked by the peer check against the connection requirement, and the
// running process itself (non-dumpable, untraced, mapping only trusted code;
// trust/RunningClient.h). Every message afterwards must have been written
// by that same process. A peer that fails, a message from any other writer,
// or a peer that a connection cap refuses, is disconnected without a word
// and without a log line. Bad input ends only its own connection.
//
// Configuration (delegate, requirement, peer check) happens before resume()
// and is read-only afterwards. Without a peer check every peer is refused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/FileHandle.h"
#include "ipc/Connection.h"
#include "ipc/Limits.h"
#include "trust/Limits.h"
#include "trust/Peer.h"
#include "protocol/Limits.h"

namespace ipc {

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Called on the connection's thread once the peer has passed vetting.
  // Returning false closes the connection.
  virtual bool shouldAcceptNewConnection(Listener& listener, Connection& connection) = 0;
};

// The check of a peer's executable (trust/Peer.h).
using trust::PeerCheck;
using trust::PeerCheckOutcome;

class Listener {
 public:
  // The listener for a service: adopts the socket systemd passes (exactly
  // one, which must be a listening Unix stream socket) or, when none was
  // passed, binds QUORBI_SOCKET_PATH. Throws std::system_error when neither
  // works.
  explicit Listener(std::string_view machServiceName);

  // Caps on open connections (per person and in total) and the times a
  // connection is given; the defaults are the helper's (see Limits.h).
  struct ConnectionLimits {
    std::size_t perPerson = limits::kConnectionsPerPerson;
    std::size_t total = limits::kConnectionsTotal;
    std::chrono::milliseconds checkTimeout = trust::limits::kPeerCheckTimeout;
    std::chrono::milliseconds firstRequestTimeout = protocol::limits::kFirstRequestTimeout;
    std::chrono::milliseconds messageTimeout = limits::kMessageTimeout;
    std::chrono::milliseconds replyTimeout = limits::kReplyTimeout;
  };

  // Binds socketPath instead of the compiled-in path and ignores socket
  // activation; for tests and tools. Same binding rules: the directory is
  // created 0755 if missing, only a stale socket (no one listening) is
  // replaced, the socket is made mode 0666. Throws std::system_error.
  Listener(std::string_view machServiceName, const std::string& socketPath,
           ConnectionLimits connectionLimits);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Ends every open connection, waits until each of their threads has
  // finished and closes the listening socket; run() must have returned
  // (after stop()). The helper itself never gets here.
  ~Listener();

  // Not owned; must outlive the listener.
  void setDelegate(ListenerDelegate* delegate) noexcept;
  void setConnectionCodeSigningRequirement(std::string requirement);
  void setPeerCheck(PeerCheck check);
  // Demands the secure start: the peer's effective group at connect
  // (SO_PEERCRED) is group, or it is closed on the accepting thread before
  // any vetting, and its vetting demands AT_SECURE in its auxiliary vector.
  // Unset, any group may connect and no secure start is asked for.
  void setRequiredClientGroup(gid_t group) noexcept;

  // Connections start being accepted once run() runs; tells systemd the
  // service is ready (a no-op outside systemd).
  void resume();

  // The accept loop, on the calling thread. In the helper it runs for the
  // life of the process; it returns only after stop().
  void run();

  // Makes run() return; safe from any thread and from a signal handler
  // (it stores a flag and writes an eventfd). Open connections go on, and
  // connections not yet accepted stay in the socket's backlog.
  void stop() noexcept;

  // The rest of a stop, after run() has returned: tells systemd the
  // service is stopping (STOPPING=1), reads no new request on any
  // connection (a request already sent is still served and answered),
  // closes the connections that wait for one, and waits until every
  // connection has closed. At bound it ends the connections that are not in
  // the middle of a request, and gives those that are up to grace more to
  // send their reply, ending each as soon as it has. True when every
  // connection closed in time. The listening socket is left as it is.
  bool drainConnections(std::chrono::milliseconds bound = limits::kStopTimeout,
                                     std::chrono::milliseconds grace = limits::kStopGrace) noexcept;

  // Open connections right now (for tests and diagnostics).
  [[nodiscard]] std::size_t connectionCount() const noexcept;

  struct State;

 private:
  void adopt(core::FileHandle listeningSocket, ConnectionLimits connectionLimits);
  std::shared_ptr<State> state_;
};

}  // namespace ipc
