// The values the helper's methods answer with, as both ends see them: the
// service fills them in, the transport encodes them, the client decodes
// them into the same types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/FileHandle.h"

namespace protocol {

// The three values of a launch reply. A success carries no errorText; a
// failure carries no handle and pid -1. On the helper's side the handle is
// sent to the client and then closed; on the client's side it is the
// received descriptor, close-on-exec.
struct LaunchReply {
  std::optional<core::FileHandle> fileHandle;
  std::int32_t pid = -1;  // -1 when no child was started
  std::optional<std::string> errorText;
};

}  // namespace protocol
