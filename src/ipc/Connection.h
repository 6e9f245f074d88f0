// One accepted client connection, as the listener's delegate sees it.
//
// The listener has already vetted the peer (its credentials, its process and
// the code signature of its executable) before the delegate is handed the
// connection. The delegate sets the exported interface and object and
// resumes the connection; a connection the delegate refuses, or leaves
// without an interface, an exported object or a resume, is closed without
// a word. The connection keeps its exported object alive as long as it
// exists and calls it only from the connection's own thread, one request at
// a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/FileHandle.h"
#include "protocol/Methods.h"
#include "protocol/Protocol.h"

namespace ipc {

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Incoming messages are decoded and checked against these methods: the
  // helper's interface is protocol::methods(), the whole table.
  void setExportedInterface(std::span<const protocol::MethodRow> methods) noexcept;

  // The peer's effective user id when it connected (SO_PEERCRED).
  [[nodiscard]] uid_t effectiveUserIdentifier() const noexcept { return uid_; }

  // The peer's effective group id when it connected (SO_PEERCRED).
  [[nodiscard]] gid_t effectiveGroupIdentifier() const noexcept { return gid_; }

  // The peer's supplementary groups when it connected (SO_PEERGROUPS).
  [[nodiscard]] const std::vector<gid_t>& supplementaryGroups() const noexcept { return groups_; }

  // The person the connection is charged to: the uid owning the peer's
  // outermost user namespace below the helper's, or the peer's own uid
  // outside any (trust/internal/Person.h). Shares of the helper are counted
  // by it; what the peer may launch is judged by effectiveUserIdentifier().
  [[nodiscard]] uid_t chargedUserIdentifier() const noexcept { return person_; }

  // The peer's process id when it connected (SO_PEERCRED); informational.
  [[nodiscard]] pid_t processIdentifier() const noexcept { return pid_; }

  // Incoming requests are delivered to this object.
  void setExportedObject(std::shared_ptr<protocol::QuorbiHelperProtocol> object);

  // Lets messages start arriving once the delegate has accepted the connection.
  void resume() noexcept { resumed_ = true; }

 private:
  friend class ConnectionDriver;
  Connection(core::FileHandle socket, uid_t uid, pid_t pid, gid_t gid, std::vector<gid_t> groups, uid_t person,
             core::FileHandle senderPidfd) noexcept;

  core::FileHandle socket_;
  // Pins the process that was vetted; each message's writer is compared with it.
  core::FileHandle senderPidfd_;
  uid_t uid_;
  uid_t person_;
  pid_t pid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  std::optional<std::span<const protocol::MethodRow>> interface_;
  std::shared_ptr<protocol::QuorbiHelperProtocol> exportedObject_;
  bool resumed_ = false;
};

}  // namespace ipc
