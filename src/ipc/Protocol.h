// The message contract between the client and the helper: two operations,
// each answered through a one-shot reply callback.
//
// The transport decodes and checks every request (see Interface.h) before an
// exported object sees it, so an implementation receives only well-typed
// values: a missing sidecar id arrives as "", a missing argument list as {}.
// An implementation calls its reply exactly once, before it returns, on the
// thread that called it. A launch failure is a normal reply carrying
// errorText; nothing here reports errors any other way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileHandle.h"

namespace ipc {

// The three values of a launch reply. A success carries no errorText; a
// failure carries no handle and pid -1.
struct LaunchReply {
  std::optional<FileHandle> fileHandle;  // sent to the client, then closed here
  std::int32_t pid = -1;                 // -1 when no child was started
  std::optional<std::string> errorText;
};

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

// The protocol's methods, by their selectors.
enum class Selector {
  getVersionWithReply,
  launchSidecarWithSidecarIdArgumentsReply,
};

// The selector in keyword form, for example "launchSidecarWithSidecarId:arguments:reply:".
[[nodiscard]] std::string_view selectorName(Selector selector) noexcept;

}  // namespace ipc
