// Signing a file in place.
//
// sign() hashes the file's original bytes (an earlier signature is dropped
// first), builds the code directory with the leaf's subject OU as the team,
// wraps it in a DER CMS SignedData signed by the leaf with SHA-256 (signing
// time as a signed attribute; leaf and intermediates carried, self-signed
// roots never), and replaces the file atomically: a temporary file in the
// same directory, the original mode and owner, fsync, rename. Every call
// answers with a Result (security/Status.h); on failure the file is untouched,
// outputs are left as they were, and the Result's text says why.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "security/CodeDirectory.h"
#include "security/OpenSsl.h"
#include "security/Status.h"

namespace security {

struct SigningIdentity {
  EvpPkeyPtr key;
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // intermediates; self-signed certificates in it are left out
};

struct SigningOptions {
  std::string identifier;
  std::uint32_t flags = 0;  // CodeFlag bits
  std::uint8_t pageSizeLog2 = kDefaultPageSizeLog2;
  // When set, called with the finished block before anything is written, to
  // attach a timestamp token to it (Timestamping.h); a failure fails the
  // signing with that Result and leaves the file untouched.
  std::function<Result(std::vector<unsigned char>& block)> timestamp;
};

// Loads a PEM private key, a PEM leaf certificate and (optionally) a PEM file
// of further certificates; signingIdentityUnusable when any of it fails.
[[nodiscard]] Result loadSigningIdentity(const std::string& keyPath, const std::string& certPath,
                                         const std::string& chainPath, SigningIdentity& out);

// Builds the DER signature block for a directory; signingFailed or
// blockTooLarge when it cannot.
[[nodiscard]] Result makeSignatureBlock(const SigningIdentity& identity, const CodeDirectory& directory,
                                        std::vector<unsigned char>& out);

// Signs the file at path in place.
[[nodiscard]] Result signFile(const std::string& path, const SigningIdentity& identity,
                              const SigningOptions& options);

// The length of the original bytes of an open file: its size when unsigned,
// the size less block and trailer when signed. blockOutOfRange when the file
// ends in a trailer that does not fit it.
[[nodiscard]] Result originalLength(int fd, std::uint64_t& out);

}  // namespace security
