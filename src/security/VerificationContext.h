// The OpenSSL library context every signature check runs in.
//
// OpenSSL 3.0 decodes the public key of each certificate it parses by
// building a decoder chain from every decoder its providers offer (PEM, PVK,
// MSBLOB, private-key and parameter forms included), and that set-up, not the
// decoding, is the largest single cost of a check. A certificate's key is
// always a DER SubjectPublicKeyInfo, so checks run in a context whose only
// provider is OpenSSL's default provider with its decoders narrowed to
// exactly those (and the one that reads an SPKI's key type). Every other
// algorithm (digests, signatures, key management) is the default provider's
// own, unchanged: any key a certificate may carry decodes and verifies as
// before, at a fraction of the set-up cost. Nothing here remembers a
// certificate, a key or a result.
//
// Built once on first use (safe under concurrent first use) and never freed.
// Should it fail to build, checks run in OpenSSL's default context instead,
// which behaves the same, only slower.
#pragma once

#include <openssl/types.h>

namespace security {

// The context for parsing signatures, building chains and verifying; never
// nullptr unless OpenSSL cannot make one, when it is the default (nullptr).
[[nodiscard]] OSSL_LIB_CTX* verificationContext() noexcept;

// SHA-256 of the verification context, which hashes the pages and the code
// directory. Fetched once with the context, together with the signature and
// key-management algorithms of the keys a team may be issued (RSA, EC),
// which stay held for the life of the process: constants of the helper, like
// its anchors, not state of a check. nullptr only when OpenSSL cannot
// provide SHA-256, which fails every check.
[[nodiscard]] const EVP_MD* verificationSha256() noexcept;

// True when verificationContext() is the narrowed context rather than the
// default one (for tests and diagnostics).
[[nodiscard]] bool usingNarrowedContext() noexcept;

}  // namespace security
