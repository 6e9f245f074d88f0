/*
 * Maps selectors to names held in string literals, so a returned view never dangles.
 */
#include "ipc/Protocol.h"

namespace ipc {

std::string_view selectorName(Selector selector) noexcept {
  switch (selector) {
    case Selector::getVersionWithReply:
      return "getVersionWithReply:";
    case Selector::launchSidecarWithSidecarIdArgumentsReply:
      return "launchSidecarWithSidecarId:arguments:reply:";
  }
  // A value that matches no case yields an empty view.
  return {};
}

}  // namespace ipc
