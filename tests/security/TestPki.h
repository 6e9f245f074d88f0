// Certificate chains and signed files made at test time, for the signature
// tests. Keys are P-256 (fast to make) unless a profile asks for RSA-2048;
// nothing here touches the build's development identity.
#pragma once

#include <cstdint>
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

enum class Usage { codeSigning, emailProtection, none };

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

// A certificate issued by issuer (a root, an intermediate or, for bad
// chains, anything).
[[nodiscard]] Identity issue(const Identity& issuer, const CertificateProfile& profile);

[[nodiscard]] std::string toPem(X509* certificate);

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

// Splits a signed file into original bytes and block; false when unsigned.
bool split(const std::vector<unsigned char>& file, std::vector<unsigned char>& original,
           std::vector<unsigned char>& block);

}  // namespace TestPki
