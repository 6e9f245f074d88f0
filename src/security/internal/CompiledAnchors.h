// The PEM text of the compiled-in trust anchors, generated at configure time
// from the files named by QUORBI_ANCHOR_CERTS (code signing) and
// QUORBI_TSA_ANCHOR_CERTS (time-stamping authorities).
#pragma once

#include <string_view>

namespace security::internal {

extern const std::string_view compiledAnchorPem;
extern const std::string_view compiledTimestampAnchorPem;

}  // namespace security::internal
