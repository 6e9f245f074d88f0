// The OpenSSL library contexts signature checks run in: check places.
//
// OpenSSL 3.0 decodes the public key of each certificate it parses by
// building a decoder chain from every decoder its providers offer (PEM, PVK,
// MSBLOB, private-key and parameter forms included), and that set-up, not the
// decoding, is the largest single cost of a check. A certificate's key is
// always a DER SubjectPublicKeyInfo, so checks run in contexts whose only
// provider is OpenSSL's default provider with its decoders narrowed to
// exactly those (and the one that reads an SPKI's key type). Every other
// algorithm (digests, signatures, key management) is the default provider's
// own, unchanged: any key a certificate may carry decodes and verifies as
// before, at a fraction of the set-up cost.
//
// What a library context holds (its method store and property cache, its
// name map, its ex_data table) OpenSSL 3.0 guards with locks that every user
// of the context takes, several hundred times in one check and about a
// hundred of them exclusively; checks side by side in one context therefore
// wait for each other. So they do not share one: each check place is a
// context of its own, with its own narrowing provider, the algorithms fetched
// in it once, and its own copy of every trust store (TrustStore.h). A check
// takes a place for the part of it that runs in OpenSSL (parsing the block,
// the timestamp, the chain, the signer) and gives it back before it reads the
// file's pages: a place is held only while its check computes, never while
// it waits on a read, so a check whose reads never return holds none. There
// are as many places as the process has usable CPUs (at most
// kMaxCheckPlaces), made as they are first needed; when all are taken a
// check waits for one. A place is a constant of the helper like its
// anchors: nothing in it remembers a certificate, a key or a result.
//
// Should a narrowed context fail to build, that place runs in OpenSSL's
// default context instead, which behaves the same, only slower.
#pragma once

#include <cstddef>

#include <openssl/types.h>

namespace security {

// The most places there can be, whatever the machine.
inline constexpr std::size_t kMaxCheckPlaces = 32;

struct CheckPlace {
  std::size_t index = 0;            // below kMaxCheckPlaces; TrustStore keeps a store per index
  OSSL_LIB_CTX* context = nullptr;  // nullptr only when no narrowed context could be built
  bool narrowed = false;            // context is the narrowed one
  // Fetched once in context and held for the life of the process: an
  // algorithm is immutable once fetched. nullptr when OpenSSL cannot provide
  // one, which fails the checks that need it.
  const EVP_MD* sha256 = nullptr;
  const EVP_MD* sha384 = nullptr;
  const EVP_MD* sha512 = nullptr;
};

// A place taken for one check, given back when the lease ends. Taking one
// blocks while every place is taken. Neither copied nor moved.
class CheckPlaceLease {
 public:
  CheckPlaceLease() noexcept;
  ~CheckPlaceLease();
  CheckPlaceLease(const CheckPlaceLease&) = delete;
  CheckPlaceLease& operator=(const CheckPlaceLease&) = delete;

  [[nodiscard]] const CheckPlace& place() const noexcept { return *place_; }

 private:
  const CheckPlace* place_;
};

// How many places there may be: the usable CPUs, 1 to kMaxCheckPlaces.
[[nodiscard]] std::size_t checkPlaceCount() noexcept;

// The first place, made on first use (safe under concurrent first use). What
// runs outside a check (building a trust store, parsing a block to display
// it, hashing pages) uses it without taking it; a context is safe to share,
// only slower.
[[nodiscard]] const CheckPlace& sharedPlace() noexcept;

// sharedPlace()'s context; nullptr (OpenSSL's default) only when no narrowed
// context can be built.
[[nodiscard]] OSSL_LIB_CTX* verificationContext() noexcept;

// sharedPlace()'s SHA-256, which hashes the pages. nullptr only when OpenSSL
// cannot provide SHA-256, which fails every check.
[[nodiscard]] const EVP_MD* verificationSha256() noexcept;

// True when the places run in narrowed contexts rather than the default one
// (for tests and diagnostics).
[[nodiscard]] bool usingNarrowedContext() noexcept;

}  // namespace security
