// Code-signature verification of a file on disk: the last check before a
// sidecar is started with the helper's privileges, and the peer check of
// every connecting client.
//
// Three steps, in this order, stopping at the first failure: open the code
// (the file must exist and be a regular file), compile the requirement text,
// and check that the signature is valid and satisfies the requirement. Every
// call starts from nothing; no result is ever reused, so a file changed
// between two calls is judged as it is at the second. Statuses are the
// signed 32-bit values of security/Status.h. Safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace CodeSigning {

// Returns normally when the file at path carries a valid signature that
// satisfies requirement. Otherwise throws HelperError::codeSigning with one of
//   "SecStaticCodeCreateWithPath failed (OSStatus N)"      the file cannot be opened as code
//   "SecRequirementCreateWithString failed (OSStatus N)"   the requirement does not compile
//   "requirement not satisfied for PATH (OSStatus N)"      any refusal of the validity check
// where PATH is the path exactly as passed and N the failing step's status.
void verify(const std::string& path, const std::string& requirement);

// The same three steps over a file the caller has already opened (for the
// peer check: a client's executable opened through its /proc entry). Returns
// 0 when valid and satisfied, else the failing step's negative status. Never
// throws; reads with pread only, so the descriptor's offset does not move.
[[nodiscard]] int32_t verifyOpenFile(int fd, std::string_view requirement) noexcept;

}  // namespace CodeSigning
