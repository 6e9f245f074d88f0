// Trusted timestamps: an RFC 3161 TimeStampToken over the signer's signature.
//
// A signature may carry, as the unsigned attribute id-smime-aa-timeStampToken
// (1.2.840.113549.1.9.16.2.14) of its one SignerInfo, a token in which a
// time-stamping authority (TSA) states that the signature value existed at
// its time. A token that verifies lets the signing chain be judged at that
// time instead of now, so code stays valid after its certificate expires.
//
// readTimestampToken() takes the attribute apart without trusting it: at most
// one attribute with exactly one value, at most kMaxTimestampTokenSize bytes,
// one DER CMS SignedData and nothing after it, encapsulating a TSTInfo, with
// exactly one signer whose certificate the token carries and no token nested
// in it. verifyTimestamp() then decides whether to believe it: the message
// imprint is the SHA-256 of this signature's value, the time is not in the
// future, the authority's certificate chains to a time-stamping anchor at the
// token's time with the timeStamping usage (critical and alone), the token's
// signed attributes name that certificate, and its signature verifies. Every
// failure has a status of its own; a token that fails is never ignored.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include <openssl/ts.h>

#include "security/OpenSsl.h"
#include "security/Status.h"
#include "security/TrustStore.h"
#include "security/VerificationContext.h"

namespace security {

// A token is a few certificates and a signature; anything larger is refused
// before it is parsed.
inline constexpr std::size_t kMaxTimestampTokenSize = 8 * 1024;

using TsTstInfoPtr = std::unique_ptr<TS_TST_INFO, OpenSslDeleter<TS_TST_INFO, TS_TST_INFO_free>>;

struct TimestampToken {
  CmsPtr cms;
  X509StackPtr certificates;         // every certificate the token carries
  CMS_SignerInfo* signer = nullptr;  // owned by cms
  X509* signerCertificate = nullptr; // owned by certificates
  TsTstInfoPtr info;
  std::time_t time = 0;              // genTime, to the second
};

// The signer's timestamp attribute, parsed: ok with out empty when there is
// none, ok with out set when there is one well-formed token, otherwise the
// reason it is refused.
// Objects are made in place's context (VerificationContext.h), without a
// place in the shared place's.
[[nodiscard]] Status readTimestampToken(CMS_SignerInfo* signer, std::optional<TimestampToken>& out);
[[nodiscard]] Status readTimestampToken(CMS_SignerInfo* signer, std::optional<TimestampToken>& out,
                                        const CheckPlace& place);

// The token's own bytes (a DER ContentInfo), parsed with the same checks.
[[nodiscard]] Status parseTimestampToken(std::span<const unsigned char> bytes, TimestampToken& out);
[[nodiscard]] Status parseTimestampToken(std::span<const unsigned char> bytes, TimestampToken& out,
                                         const CheckPlace& place);

// Whether the token is a trustworthy statement that signer's signature value
// existed at token.time; now is the current time. The token's signer is
// bound to its verified certificate in the process. Runs in place, with
// the anchors' store of that place.
[[nodiscard]] Status verifyTimestamp(TimestampToken& token, CMS_SignerInfo* signer, const TrustStore& anchors,
                                     std::time_t now, const CheckPlace& place);

// SHA-256 of the signature value of a SignerInfo: what a token must be over.
[[nodiscard]] bool signatureImprint(CMS_SignerInfo* signer, std::vector<unsigned char>& out);

// Whether the token's message imprint is the SHA-256 of signer's signature value.
[[nodiscard]] bool imprintMatches(const TimestampToken& token, CMS_SignerInfo* signer);

}  // namespace security
