// Code-signature verification of a file on disk: the last check before a
// sidecar is started with the helper's privileges, the peer check of every
// connecting client, and what `quorbi-codesign verify` runs.
//
// One check, three steps, in this order, stopping at the first failure: open
// the code (the file must exist and be a regular file), compile the
// requirement text, and check that the signature is valid and satisfies the
// requirement. Every call starts from nothing; no result is ever reused, so a
// file changed between two calls is judged as it is at the second. Statuses
// are the signed 32-bit values of security/Status.h. Safe on any number of
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/Status.h"

namespace security {
class TrustStore;
}

namespace CodeSigning {

// The step that decided a check.
enum class Step { staticCode, requirement, validity };

struct Outcome {
  Step step = Step::validity;  // the failing step; validity when the check passed
  security::Status status = security::Status::ok;

  [[nodiscard]] bool passed() const noexcept { return status == security::Status::ok; }
};

// The check itself, on the file at path (relative to the working directory
// when relative) or on a file the caller has already opened (read with pread
// only, through a duplicate, so the descriptor's offset does not move and it
// stays the caller's). Without a requirement the signature alone is checked.
// anchors nullptr fails the validity step with trustStoreUnavailable, so a
// store that could not be loaded fails closed. Never throws: an allocation
// failure is internalError at the step it struck.
// A timestamp token must chain to the compiled-in time-stamping roots.
[[nodiscard]] Outcome check(const std::string& path, std::optional<std::string_view> requirement,
                            const security::TrustStore* anchors) noexcept;
[[nodiscard]] Outcome check(int fd, std::optional<std::string_view> requirement,
                            const security::TrustStore* anchors) noexcept;

// The same with the time-stamping roots given; timestampAnchors nullptr
// fails every signature that carries a token (timestampAnchorsUnavailable)
// and no other.
[[nodiscard]] Outcome check(const std::string& path, std::optional<std::string_view> requirement,
                            const security::TrustStore* anchors, const security::TrustStore* timestampAnchors) noexcept;

// Builds what every check uses and no check changes: the compiled-in
// anchors and time-stamping roots, the first check place and its
// algorithms, and the hashing threads' budget. The helper calls it once at start-up, after OpenSSL's
// own initialisation, so that the first request does not pay for it; a
// check made without it builds them on first use. Whatever fails to build
// here fails every check closed, as it would on first use.
void prepare() noexcept;

// Returns normally when the file at path carries a valid signature that
// satisfies requirement under the compiled-in anchors. Otherwise throws
// HelperError::codeSigning with one of
//   "SecStaticCodeCreateWithPath failed (OSStatus N)"      the file cannot be opened as code
//   "SecRequirementCreateWithString failed (OSStatus N)"   the requirement does not compile
//   "requirement not satisfied for PATH (OSStatus N)"      any refusal of the validity check
// where PATH is the path exactly as passed and N the failing step's status.
void verify(const std::string& path, const std::string& requirement);

// The same, calling opened with the descriptor of the one open of the file
// that the check reads, as soon as the first step has passed and before the
// others run (for work that can go on beside them, such as preparing the
// child that will execute that very descriptor). The descriptor is
// close-on-exec and open until verify() returns. Whatever opened throws is
// thrown in place of the check's result.
void verify(const std::string& path, const std::string& requirement, const std::function<void(int fd)>& opened);

// The check of a file the caller has already opened (for the peer check: a
// client's executable opened through its /proc entry) under the compiled-in
// anchors. Returns 0 when valid and satisfied, else the failing step's
// negative status. Never throws.
[[nodiscard]] int32_t verifyOpenFile(int fd, std::string_view requirement) noexcept;

}  // namespace CodeSigning
