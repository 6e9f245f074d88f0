// Every outcome of a code-signature check, and of signing a file, as one
// signed 32-bit status.
//
// 0 is success; each cause of failure has its own negative value, so a log
// line or a test can tell an unsigned file from a tampered one without
// parsing text. Values are grouped by the step that reports them (opening
// the code, compiling the requirement, checking validity; then, for the
// tools alone, signing and timestamping) and are never renumbered: they
// appear in messages that users quote back to us.
//
// The table below is the only list: the enum, the names and the meanings are
// all generated from it.
//
// The engine answers with a Status everywhere, its outputs set only on ok.
// Where a person must be told more than the status says (the signing side
// names the file, the certificate, or the system's or OpenSSL's own reason)
// it answers with a Result: the status and that sentence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// X(name, value, meaning)
#define QUORBI_SECURITY_STATUS_TABLE(X)                                                                   \
  X(ok, 0, "valid")                                                                                       \
  /* Opening the code: a file must be there to check. */                                                  \
  X(invalidPath, -1001, "the path holds a NUL byte")                                          \
  X(codeNotFound, -1002, "no file at that path")                                                          \
  X(codeAccessDenied, -1003, "permission denied")                                                         \
  X(notRegularFile, -1004, "not a regular file")                                                          \
  X(codeOpenFailed, -1005, "the file could not be opened or examined")                                    \
  X(codeReadFailed, -1006, "the end of the file could not be read")                                       \
  /* Compiling the requirement text. */                                                                   \
  X(requirementSyntax, -2001, "the requirement text is not valid in the requirement language")           \
  X(requirementBadString, -2002, "a quoted string in the requirement is unterminated or malformed")      \
  X(requirementTooComplex, -2003, "the requirement text is too long or nested too deeply")               \
  /* Checking validity. */                                                                                \
  X(unsignedCode, -3001, "the code is not signed")                                                        \
  X(blockOutOfRange, -3002, "the signature trailer points outside the file")                             \
  X(blockTooLarge, -3003, "the signature block is larger than any accepted signature")                   \
  X(blockReadFailed, -3004, "the signature block could not be read")                                     \
  X(cmsMalformed, -3005, "the signature block is not a well-formed DER CMS message")                     \
  X(cmsNotSignedData, -3006, "the CMS message is not SignedData")                                        \
  X(cmsWrongContentType, -3007, "the CMS message does not carry a code directory")                       \
  X(cmsDetached, -3008, "the CMS message has no encapsulated code directory")                            \
  X(cmsSignerCount, -3009, "the CMS message does not have exactly one signer")                           \
  X(cmsDigestAlgorithm, -3010, "the signer's digest algorithm is not SHA-256")                           \
  X(signerCertificateMissing, -3011, "the signer's certificate is not in the CMS message")               \
  X(directoryMalformed, -3012, "the code directory is malformed")                                        \
  X(kDirectoryVersion, -3013, "the code directory has an unsupported format version")                     \
  X(directoryHashType, -3014, "the code directory uses an unsupported hash or page size")                \
  X(untrustedChain, -3015, "the signing certificate does not chain to a trust anchor")                   \
  X(certificateExpired, -3016, "a certificate in the signing chain has expired")                         \
  X(certificateNotYetValid, -3017, "a certificate in the signing chain is not yet valid")                \
  X(notForCodeSigning, -3018, "the signing certificate is not valid for code signing")                   \
  X(signatureInvalid, -3019, "the CMS signature does not verify")                                        \
  X(leafTeamMissing, -3020, "the signing certificate does not carry exactly one subject OU")             \
  X(teamMismatch, -3021, "the code directory's team differs from the signing certificate's subject OU") \
  X(codeLengthMismatch, -3022, "the code directory does not cover exactly the bytes before the block")   \
  X(signedBytesReadFailed, -3023, "the signed bytes could not be read in full")                          \
  X(contentModified, -3024, "the code was modified after signing")                                       \
  X(requirementNotMet, -3025, "the signature is valid but does not satisfy the requirement")             \
  X(trustStoreUnavailable, -3026, "the trust anchors could not be loaded")                               \
  X(internalError, -3027, "an internal error occurred while checking the signature")                   \
  X(certificateLimit, -3028, "the CMS message carries more or larger certificates than a signature needs") \
  /* Checking validity: the signer's timestamp token, when it carries one. */                             \
  X(timestampMalformed, -3101, "the timestamp token is malformed")                                       \
  X(timestampTooLarge, -3102, "the timestamp token is larger than any accepted token")                   \
  X(timestampCount, -3103, "the signature carries more than one timestamp token")                        \
  X(timestampNested, -3104, "the timestamp token carries a timestamp token of its own")                  \
  X(timestampImprintMismatch, -3105, "the timestamp token is not over this signature")                   \
  X(timestampInFuture, -3106, "the timestamp's time is later than the current time")                     \
  X(timestampUntrusted, -3107, "the timestamp authority's certificate does not chain to a timestamp anchor") \
  X(timestampAuthorityNotValid, -3108,                                                                    \
    "the timestamp's time lies outside the validity of the timestamp authority's certificates")          \
  X(notForTimestamping, -3109, "the timestamp authority's certificate is not valid for timestamping")    \
  X(timestampSignatureInvalid, -3110, "the timestamp token's signature does not verify")                 \
  X(timestampCertificateMismatch, -3111, "the timestamp token does not name the certificate that signed it") \
  X(timestampOutsideValidity, -3112, "the timestamp's time lies outside the validity of the signing chain") \
  X(timestampAnchorsUnavailable, -3113, "the timestamp anchors could not be loaded")                     \
  /* Signing a file (the tools' side; the helper never signs). */                                         \
  X(signingIdentityUnusable, -4001, "the signing key or certificates cannot be loaded or do not match")  \
  X(signingOptionsInvalid, -4002, "the identifier, flags or page size cannot be signed")                 \
  X(signingFailed, -4003, "the signature or the timestamp request could not be built")                   \
  X(fileNotReplaced, -4004, "the file could not be read, written or replaced")                           \
  /* Timestamping a signature (the tools' side). */                                                       \
  X(timestampReplyMalformed, -4101, "the timestamp reply is not a DER TimeStampResp carrying a token")   \
  X(timestampRefused, -4102, "the timestamp authority refused the request")                              \
  X(timestampReplyMismatch, -4103, "the timestamp reply does not answer this request")                   \
  X(timestampNotFetched, -4104, "no timestamp reply could be fetched from the authority")

namespace security {

enum class Status : int32_t {
#define QUORBI_SECURITY_STATUS_ENUM(name, value, meaning) name = (value),
  QUORBI_SECURITY_STATUS_TABLE(QUORBI_SECURITY_STATUS_ENUM)
#undef QUORBI_SECURITY_STATUS_ENUM
};

[[nodiscard]] constexpr int32_t code(Status status) noexcept { return static_cast<int32_t>(status); }

// A short English sentence for a status, for tools; "unknown status" for a
// value that is not in the table.
[[nodiscard]] std::string_view statusMeaning(int32_t status) noexcept;

// The symbolic name ("contentModified"); "unknown" when not in the table.
[[nodiscard]] std::string_view statusName(int32_t status) noexcept;

// A status with the sentence that explains it to a person. ok carries no
// text; a failure carries its status and a text that is never empty (the
// status's meaning when nothing more precise is given).
class [[nodiscard]] Result {
 public:
  Result() noexcept = default;
  Result(Status status, std::string text) : status_(status), text_(std::move(text)) {
    if (status_ != Status::ok && text_.empty()) text_ = statusMeaning(code(status_));
  }

  [[nodiscard]] bool ok() const noexcept { return status_ == Status::ok; }
  [[nodiscard]] Status status() const noexcept { return status_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  // The same failure, its text preceded by prefix (a path and ": ", say).
  [[nodiscard]] Result within(std::string_view prefix) && {
    if (!ok()) text_.insert(0, prefix);
    return std::move(*this);
  }

 private:
  Status status_ = Status::ok;
  std::string text_;
};

}  // namespace security
