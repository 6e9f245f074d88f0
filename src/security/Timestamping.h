// Getting a signature timestamped: the signing side of Timestamp.h.
//
// A time-stamping authority (TSA) answers an RFC 3161 TimeStampReq with a
// TimeStampResp. makeTimestampRequest() writes the request for a signature
// block: version 1, the SHA-256 of the signer's signature value as message
// imprint, a random nonce, and certReq set (the token must bring the
// authority's certificate: only roots are compiled in). attachTimestampReply()
// takes the token out of a granted response, checks that it is well formed
// and over this very signature (and answers this request, when given), and
// sets it as the signer's one id-smime-aa-timeStampToken attribute,
// replacing any earlier token. The signed parts of the block are unchanged:
// an unsigned attribute is outside the signature. Nothing here trusts the
// token's chain; checkValidity() does that. Every call answers with a Result
// (security/Status.h); outputs are set only when it is ok.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "security/Status.h"

namespace security {

// A reply is a status and one token; anything near the signature block's
// cap is not one. The HTTP client that fetches replies stops at this size
// too.
inline constexpr std::size_t kMaxTimestampReplySize = 64 * 1024;

[[nodiscard]] Result makeTimestampRequest(std::span<const unsigned char> block, std::vector<unsigned char>& request);

// request may be empty (a reply obtained offline); otherwise the reply must
// carry its nonce.
[[nodiscard]] Result attachTimestampReply(std::span<const unsigned char> reply, std::span<const unsigned char> request,
                                          std::vector<unsigned char>& block);

// The signature block stored in the signed file at path, once it has been
// found to parse (readSignatureBlock() in SignatureBlock.h, on the opened
// file).
[[nodiscard]] Result storedSignatureBlock(const std::string& path, std::vector<unsigned char>& block);

// Attaches a reply to the signature of the file at path, in place, the way
// signFile() replaces a file: a temporary file beside it with the same
// original bytes, mode and owner, then a rename. The file is untouched on
// failure.
[[nodiscard]] Result timestampFile(const std::string& path, std::span<const unsigned char> reply);

}  // namespace security
