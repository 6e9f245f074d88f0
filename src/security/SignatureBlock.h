// The signature block: reading it from a file and taking it apart.
//
// parseSignatureBlock() checks the shape of a block without trusting it:
// exactly one DER CMS ContentInfo and nothing after it, SignedData with
// encapsulated (not detached) content of type data, exactly one signer using
// SHA-256, the signer's certificate present in the message, a code
// directory that decodes, and at most one well-formed timestamp token among
// the signer's unsigned attributes (Timestamp.h). It verifies no signature
// and no chain; that is checkValidity()'s job (Validity.h). Every failure is
// a Status.
//
// Before OpenSSL parses a block, a walk over its DER headers bounds what the
// parse will build: a block over the certificate bounds below, or with more
// than one signer, is refused without a certificate being decoded. Decoding
// a certificate (its key above all) is the costly part of a parse, and the
// block comes from a file the connecting user chose.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "security/CodeDirectory.h"
#include "security/OpenSsl.h"
#include "security/StaticCode.h"
#include "security/Status.h"
#include "security/Timestamp.h"
#include "security/VerificationContext.h"

namespace security {

// A signature needs its signer's certificate and the few intermediates up
// to an anchor; the signer writes its leaf and at most a handful more.
// Eight leaves room for any real chain and cross-signed roots; the same
// bound applies to revocation entries, which no check here uses.
inline constexpr int kMaxCertificates = 8;

// A certificate is 1 to 2 KiB (an RSA-4096 key included); 16 KiB still
// holds one with a long list of extensions.
inline constexpr std::size_t kMaxCertificateSize = 16 * 1024;

struct ParsedSignature {
  CmsPtr cms;
  X509StackPtr certificates;        // every certificate the message carries
  CMS_SignerInfo* signer = nullptr;  // owned by cms
  X509* signerCertificate = nullptr; // owned by certificates
  CodeDirectory directory;
  std::optional<TimestampToken> timestamp;  // the signer's token, not yet verified
};

// The walk on its own: ok when the block's certificates, revocation entries
// and signers are within the bounds, certificateLimit (or cmsSignerCount)
// when not, cmsMalformed or cmsNotSignedData when the headers do not frame
// a DER SignedData. Reads only tag and length bytes.
[[nodiscard]] Status boundSignatureBlock(std::span<const unsigned char> block) noexcept;

// The parse, into objects made in place's context (VerificationContext.h);
// without a place, in the shared place's.
[[nodiscard]] Status parseSignatureBlock(std::span<const unsigned char> block, ParsedSignature& out);
[[nodiscard]] Status parseSignatureBlock(std::span<const unsigned char> block, ParsedSignature& out,
                                         const CheckPlace& place);

// Locates, bounds-checks and reads the block of an opened file, without
// parsing it. blockOffset is where the block starts, which is also the
// length of the original bytes. Reports unsignedCode when there is no
// trailer.
[[nodiscard]] Status readSignatureBlock(const StaticCode& code, std::vector<unsigned char>& out,
                                        std::uint64_t& blockOffset);

// The block read, then parsed in the shared place.
[[nodiscard]] Status readSignature(const StaticCode& code, ParsedSignature& out, std::uint64_t& blockOffset);

// What `quorbi-codesign display` shows. Nothing here is verified.
struct SignatureDescription {
  std::string identifier;
  std::string teamIdentifier;
  std::uint32_t flags = 0;
  std::string signingTime;  // ISO 8601 in UTC, or empty when the attribute is absent
  std::vector<std::string> chainSubjects;  // the signer first, then the others as carried
  std::uint64_t codeLength = 0;
  std::uint64_t pageSize = 0;
  std::size_t pageCount = 0;
  std::size_t blockLength = 0;
  std::string timestampTime;       // ISO 8601 in UTC, or empty when there is no token
  std::string timestampAuthority;  // subject of the token's signer, or empty
};

[[nodiscard]] SignatureDescription describeSignature(const ParsedSignature& signature);

// The single subject OU of a certificate as UTF-8; false when it has none or several.
[[nodiscard]] bool singleSubjectOU(X509* certificate, std::string& out);

// A certificate's subject in RFC 2253 form.
[[nodiscard]] std::string subjectText(X509* certificate);

}  // namespace security
