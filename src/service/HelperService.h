// The object exported to one client connection.
//
// It answers the two operations of the protocol. A launch runs the whole
// pipeline on the calling thread, in this order, stopping at the first
// failure: allowlist lookup, argument validation (judged with the uid of the
// connection's peer), location of the executable inside the bundle, its code
// signature against the sidecar requirement, and the spawn. Every request
// writes exactly one log line and then calls its reply exactly once; a
// failure replies with no handle, pid -1 and the error's description.
// Nothing is cached between requests and nothing about a child is kept.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "ipc/Protocol.h"

class HelperService final : public ipc::QuorbiHelperProtocol {
 public:
  explicit HelperService(uid_t clientUid) noexcept : clientUid_(clientUid) {}

  void getVersion(std::function<void(std::string)> reply) override;

  void launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                     std::function<void(ipc::LaunchReply)> reply) override;

  [[nodiscard]] uid_t clientUid() const noexcept { return clientUid_; }

 private:
  const uid_t clientUid_;
};
