// Certificate chains and signed files made at test time, for the signature
// tests. Keys are P-256 (fast to make) unless a profile asks for RSA-2048;
// nothing here touches the build's development identity.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "security/OpenSsl.h"
#include "security/Signer.h"

#include "support/TempDir.h"

namespace TestPki {

struct Identity {
  security::EvpPkeyPtr key;
  security::X509Ptr certificate;
};

// timeStamping is critical, as a time-stamping authority's must be;
// timeStampingNotCritical is the same usage in a non-critical extension, and
// timeStampingAndPrivate the critical usage beside a private purpose that
// OpenSSL does not know.
enum class Usage { codeSigning, emailProtection, none, timeStamping, timeStampingNotCritical, timeStampingAndPrivate };

enum class KeyType { p256, rsa2048 };

struct CertificateProfile {
  std::string commonName = "Test";
  std::optional<std::string> organizationalUnit;
  bool isCa = false;
  Usage usage = Usage::codeSigning;  // extended key usage of a leaf
  long notBeforeSeconds = -3600;     // relative to now
  long notAfterSeconds = 30L * 24 * 3600;
  KeyType keyType = KeyType::p256;  // of the certificate's own key
};

// A self-signed root CA.
[[nodiscard]] Identity makeRoot(const std::string& commonName, KeyType keyType = KeyType::p256);

// A self-signed root CA with the name, validity and key type of profile.
[[nodiscard]] Identity makeRoot(CertificateProfile profile);

// A certificate issued by issuer (a root, an intermediate or, for bad
// chains, anything).
[[nodiscard]] Identity issue(const Identity& issuer, const CertificateProfile& profile);

[[nodiscard]] std::string toPem(X509* certificate);

// An identity read from a key and a certificate in PEM files; throws
// std::runtime_error naming them when either does not load.
[[nodiscard]] Identity loadIdentity(const std::string& keyPath, const std::string& certificatePath);

// A SigningIdentity for quorbi_signer: copies of the leaf's key and
// certificate, with the given intermediates.
[[nodiscard]] security::SigningIdentity signingIdentity(const Identity& leaf,
                                                        const std::vector<const Identity*>& intermediates = {});

// A temporary directory, removed with everything in it.
using TempDir = quorbi::testing::TempDir;

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);
[[nodiscard]] std::vector<unsigned char> readFile(const std::string& path);

// Some bytes that look like a program: deterministic, several pages long.
[[nodiscard]] std::vector<unsigned char> sampleCode(std::size_t length = 200000);

// original + block + trailer, as the signer lays it out.
[[nodiscard]] std::vector<unsigned char> assemble(const std::vector<unsigned char>& original,
                                                  const std::vector<unsigned char>& block);

// The code directory the signer would write for original bytes, its page
// hashes computed here, independently of the signer and the verifier.
[[nodiscard]] security::CodeDirectory directoryFor(const std::vector<unsigned char>& original,
                                                   const std::string& identifier, const std::string& team,
                                                   std::uint8_t pageSizeLog2 = security::kDefaultPageSizeLog2);

// An RFC 3161 TimeStampToken (DER ContentInfo) made here, as a time-stamping
// authority would, with every part a test may want wrong.
struct TokenProfile {
  const Identity* authority = nullptr;                 // signs the token
  std::vector<unsigned char> imprint;                  // the hashed message
  int imprintDigest = 0;                               // NID of its algorithm; 0 for SHA-256
  std::time_t time = 0;                                // genTime
  bool carryAuthorityCertificate = true;               // in the token's certificates
  std::vector<const Identity*> extraCertificates;      // carried too
  bool nameSigningCertificate = true;                  // the ESS signingCertificateV2 attribute
  const Identity* namedCertificate = nullptr;          // named there instead of the authority
  std::vector<unsigned char> nestedToken;              // as the token signer's own unsigned attribute
};
[[nodiscard]] std::vector<unsigned char> makeTimestampToken(const TokenProfile& profile);

// A granted TimeStampResp carrying the token.
[[nodiscard]] std::vector<unsigned char> timestampReply(const std::vector<unsigned char>& token);

// The SHA-256 of the signature value of a signed file's signer: what its token must be over.
[[nodiscard]] std::vector<unsigned char> signatureImprintOf(const std::vector<unsigned char>& signedFile);

// A signed file with these attribute values added, unchecked, to its
// signer's unsigned attributes as id-smime-aa-timeStampToken: one attribute
// per value, or one attribute holding them all.
enum class TokenGrouping { attributeEach, oneAttribute };
[[nodiscard]] std::vector<unsigned char> withTimestampTokens(const std::vector<unsigned char>& signedFile,
                                                             const std::vector<std::vector<unsigned char>>& tokens,
                                                             TokenGrouping grouping = TokenGrouping::attributeEach);

// Splits a signed file into original bytes and block; false when unsigned.
bool split(const std::vector<unsigned char>& file, std::vector<unsigned char>& original,
           std::vector<unsigned char>& block);

}  // namespace TestPki
