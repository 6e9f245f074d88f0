// The object exported to one client connection.
//
// It answers the two operations of the protocol. A launch runs the whole
// pipeline on the calling thread, in this order, stopping at the first
// failure: allowlist lookup, argument validation (judged with the identity
// of the connection's peer: its uid, gid and groups), location of the
// executable inside the bundle, its code signature against the sidecar
// requirement, and the spawn. Every request
// served writes exactly one log line and then calls its reply exactly once;
// a failure replies with no handle, pid -1 and the error's description.
// Nothing is cached between requests; the children are counted against the
// connection's charge uid while they live (LiveChildren).
//
// Two uids describe the caller. clientUid is the peer's effective uid as the
// kernel reports it, and the launch rules judge every request with it (and
// with the peer's gid and groups, which the pipe directory's examination
// takes on).
// chargeUid is the person the connection's use of shared resources is
// charged to: its share of live sidecars and the pace of its requests
// (RequestRateLimiter), which a user with many uids must not multiply. A
// user's launches beyond the pace wait on this connection's thread before
// they are served and logged; one still waiting when the helper begins to
// stop is not served at all (no line, no reply: its connection closes). Each request's line goes to the log with the
// caller's uid and pid, the sidecar id and the result as journal fields.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Protocol.h"
#include "policy/SidecarAllowlist.h"

namespace service {

class HelperService final : public protocol::QuorbiHelperProtocol {
 public:
  // clientPid is the peer's pid when it connected (-1 when unknown), for the
  // log alone.
  HelperService(SidecarAllowlist::CallerIdentity client, pid_t clientPid, uid_t chargeUid) noexcept
      : client_(std::move(client)), clientPid_(clientPid), chargeUid_(chargeUid) {}
  // Charged to the peer's own uid.
  explicit HelperService(SidecarAllowlist::CallerIdentity client, pid_t clientPid = -1) noexcept
      : client_(std::move(client)), clientPid_(clientPid), chargeUid_(client_.uid) {}

  void getVersion(std::function<void(std::string)> reply) override;

  void launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                     std::function<void(protocol::LaunchReply)> reply) override;

  [[nodiscard]] uid_t clientUid() const noexcept { return client_.uid; }
  [[nodiscard]] pid_t clientPid() const noexcept { return clientPid_; }
  [[nodiscard]] uid_t chargeUid() const noexcept { return chargeUid_; }

 private:
  const SidecarAllowlist::CallerIdentity client_;
  const pid_t clientPid_;
  const uid_t chargeUid_;
};

}  // namespace service
