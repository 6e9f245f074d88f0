// The trust anchors a signature's chain must end at.
//
// The helper's own anchors are compiled in from the PEM files named by the
// build setting QUORBI_ANCHOR_CERTS; tools may build a store from other PEM
// text. A store holds only the anchors, never intermediates, and verifies
// chains for code signing: the leaf must carry the codeSigning extended key
// usage (OpenSSL 3.0 has no such purpose, so one is registered once, before
// the first store is built). A store is immutable once built and may be
// shared by any number of threads; it never remembers a verification.
//
// Checks in different places (VerificationContext.h) do not share OpenSSL's
// store object, whose lookups lock it and whose anchors' keys keep state
// behind locks of their own: a TrustStore holds one X509_STORE per place,
// each made from the same text in that place's context, the first by
// fromPem() and every other the first time a check in that place asks for
// it.
//
// A second kind of store holds the roots of time-stamping authorities: their
// compiled-in anchors come from QUORBI_TSA_ANCHOR_CERTS, and such a store
// verifies a timestamp token's signer with OpenSSL's own time-stamping purpose
// (the timeStamping extended key usage, critical and alone).
#pragma once

#include <memory>
#include <string_view>

#include "security/OpenSsl.h"
#include "security/Status.h"
#include "security/VerificationContext.h"

namespace security {

// What the anchors of a store vouch for.
enum class AnchorUse { codeSigning, timestamping };

class TrustStore {
 public:
  // Status::ok with out set when the text holds at least one certificate and
  // nothing else unparseable; trustStoreUnavailable otherwise.
  [[nodiscard]] static Status fromPem(std::string_view pem, TrustStore& out, AnchorUse use = AnchorUse::codeSigning);

  // The compiled-in anchors, built on first use (safe under concurrent first
  // use); nullptr when they cannot be loaded, so every check fails closed.
  [[nodiscard]] static const TrustStore* compiledIn() noexcept;

  // The compiled-in time-stamping authority roots, built the same way;
  // nullptr when they cannot be loaded, so that every timestamp fails closed.
  [[nodiscard]] static const TrustStore* compiledInTimestamping() noexcept;

  // The X509_STORE for checks in place, set up for its purpose, its
  // certificates made in the place's context. Only read from it. nullptr for
  // a default-constructed store, and when the place's copy cannot be made
  // (no memory).
  [[nodiscard]] X509_STORE* store(const CheckPlace& place) const noexcept;

  // Whether fromPem() has set this store.
  [[nodiscard]] bool empty() const noexcept { return !stores_; }

 private:
  struct Stores;
  std::shared_ptr<const Stores> stores_;
};

// The OpenSSL purpose id that demands the codeSigning extended key usage of
// the leaf (and a CA certificate for every issuer). Registers it on first call.
[[nodiscard]] int codeSigningPurpose() noexcept;

}  // namespace security
