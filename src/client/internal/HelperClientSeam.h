// What the tests may change inside a HelperClient and nothing else may: the
// moment the client counts as connected, so that a client that waited past
// the helper's first-request limit can be tried without waiting a minute.
// Hidden in the libraries: nothing of it is exported.
#pragma once

#include <chrono>

#include "quorbi/HelperClient.h"

namespace quorbi {

class HelperClientSeam {
 public:
  // The first request is then sent elapsed later after connecting than it
  // really is.
  static void backdateConnection(HelperClient& client, std::chrono::nanoseconds elapsed) noexcept;
};

}  // namespace quorbi
