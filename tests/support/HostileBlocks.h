// Signature blocks an attacker can make without any key or privilege, for
// the fault tests and the benchmarks that show what refusing them costs.
#pragma once

#include <filesystem>
#include <string>

namespace quorbi::testing {

// A signature block the bounds admit at their limit: a well-formed
// SignedData with 8 self-signed certificates of just under 16 KiB each and
// no signer, so that every certificate is decoded before the refusal.
std::string boundedHostileBlock();

// The block of thousands of certificates (about a MiB) that every check
// once decoded in full; the bounds now refuse it after a walk over its
// headers.
std::string certificateFloodBlock();

// Copies program to copy, appending block as its signature block.
void copyWithBlock(const std::filesystem::path& program, const std::filesystem::path& copy, const std::string& block);

}  // namespace quorbi::testing
