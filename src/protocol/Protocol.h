// The message contract between the client and the helper: two operations,
// each answered through a one-shot reply callback.
//
// The transport decodes and checks every request against the method table
// (Methods.h) before an exported object sees it, so an implementation receives only well-typed
// values: a missing sidecar id arrives as "", a missing argument list as {}.
// An implementation calls its reply exactly once, before it returns, on the
// thread that called it. A launch failure is a normal reply carrying
// errorText; nothing here reports errors any other way.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol/Replies.h"

namespace protocol {

// The exported protocol. The helper's service object derives from it.
class QuorbiHelperProtocol {
 public:
  virtual ~QuorbiHelperProtocol() = default;

  // getVersionWithReply:
  virtual void getVersion(std::function<void(std::string)> reply) = 0;

  // launchSidecarWithSidecarId:arguments:reply:
  virtual void launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                             std::function<void(LaunchReply)> reply) = 0;
};

}  // namespace protocol
