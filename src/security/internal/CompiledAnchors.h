// The PEM text of the compiled-in trust anchors, generated at configure time
// from the files named by QUORBI_ANCHOR_CERTS.
#pragma once

#include <string_view>

namespace security::internal {

extern const std::string_view compiledAnchorPem;

}  // namespace security::internal
