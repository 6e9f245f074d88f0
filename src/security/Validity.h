// The validity check: is this file's signature sound, and does it satisfy
// the requirement?
//
// In order, stopping at the first failure: the block is found and parsed
// (SignatureBlock.h); a timestamp token, when the signer carries one,
// verifies against the time-stamping anchors (Timestamp.h); the signer's
// chain verifies against the trust store for code signing at the token's
// time, or at the current time when there is no token; the CMS signature over the signed
// attributes verifies with that leaf's key, and the directory matches their
// message digest (the chain is built once, not again for the signer); the
// leaf has exactly one subject OU and the directory's team equals it; the
// directory covers exactly the bytes before the block; the requirement is
// satisfied; and only then, the costly part, every page hash matches the
// file as read now. Nothing is cached: each call reads the file afresh.
//
// Safe to call from many threads at once; it clears OpenSSL's per-thread
// error queue before and after. Returns Status::ok or the first failure.
#pragma once

#include "security/Requirement.h"
#include "security/StaticCode.h"
#include "security/Status.h"
#include "security/TrustStore.h"

namespace security {

// requirement may be nullptr to check the signature alone. Timestamp tokens
// are judged against the compiled-in time-stamping anchors.
[[nodiscard]] Status checkValidity(const StaticCode& code, const Requirement* requirement,
                                   const TrustStore& anchors) noexcept;

// The same with the time-stamping anchors given; nullptr fails every token
// (timestampAnchorsUnavailable) and leaves signatures without one unaffected.
[[nodiscard]] Status checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& anchors,
                                   const TrustStore* timestampAnchors) noexcept;

}  // namespace security
