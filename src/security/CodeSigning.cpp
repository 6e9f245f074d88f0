/*
 * Opens a signed file, compiles an optional requirement and judges the signature, giving an
 * Outcome that pairs the deciding step with its status. The check() overloads differ in how they
 * open the file and where the time-stamping roots come from; all then go through checkOpened().
 * verify() turns a failed Outcome into an exception, and verifyOpenFile() reduces it to a number.
 */
#include "security/CodeSigning.h"

#include <exception>

#include <fmt/format.h>

#include "core/HelperError.h"
#include "security/PageHashing.h"
#include "security/Requirement.h"
#include "security/StaticCode.h"
#include "security/TrustStore.h"
#include "security/Validity.h"
#include "security/VerificationContext.h"

namespace CodeSigning {

namespace {

using security::Status;

// Steps two and three, once the first has reported opened for code.
Outcome checkOpened(Status opened, const security::StaticCode& code, std::optional<std::string_view> requirement,
                    const security::TrustStore* anchors, const security::TrustStore* timestampAnchors) noexcept {
  if (opened != Status::ok) return {Step::staticCode, opened};
  security::Requirement compiled;
  if (requirement) {
    try {
      if (Status status = security::Requirement::compile(*requirement, compiled); status != Status::ok) {
        return {Step::requirement, status};
      }
    } catch (const std::exception&) {  // allocation failure: refuse, never let it escape
      // This function is noexcept, so an exception leaving it would end the process through
      // std::terminate.
      return {Step::requirement, Status::internalError};
    }
  }
  // Tested after the requirement, so a text that does not compile is reported as such even without
  // anchors, and before the dereference below.
  if (anchors == nullptr) return {Step::validity, Status::trustStoreUnavailable};
  // A null requirement asks for the signature alone. Success and refusal both carry
  // Step::validity, so only the status tells them apart.
  return {Step::validity,
          security::checkValidity(code, requirement ? &compiled : nullptr, *anchors, timestampAnchors)};
}

}  // namespace

Outcome check(const std::string& path, std::optional<std::string_view> requirement,
              const security::TrustStore* anchors) noexcept {
  return check(path, requirement, anchors, security::TrustStore::compiledInTimestamping());
}

Outcome check(const std::string& path, std::optional<std::string_view> requirement, const security::TrustStore* anchors,
              const security::TrustStore* timestampAnchors) noexcept {
  security::StaticCode code;
  const Status opened = security::StaticCode::createWithPath(path, code);
  return checkOpened(opened, code, requirement, anchors, timestampAnchors);
}

Outcome check(int fd, std::optional<std::string_view> requirement, const security::TrustStore* anchors) noexcept {
  security::StaticCode code;
  const Status opened = security::StaticCode::createWithOpenFile(fd, code);
  return checkOpened(opened, code, requirement, anchors, security::TrustStore::compiledInTimestamping());
}

void prepare() noexcept {
  (void)security::TrustStore::compiledIn();
  (void)security::TrustStore::compiledInTimestamping();
  (void)security::sharedPlace();
  (void)security::hashingThreadsPerWalk();
}

void verify(const std::string& path, const std::string& requirement) { verify(path, requirement, {}); }

void verify(const std::string& path, const std::string& requirement, const std::function<void(int fd)>& opened) {
  security::StaticCode code;
  const Status opening = security::StaticCode::createWithPath(path, code);
  // At this point the file is open but not yet judged, so opened must not treat it as verified. An
  // empty function, as the two-argument overload passes, is skipped.
  if (opening == Status::ok && opened) opened(code.fd());
  const Outcome outcome = checkOpened(opening, code, requirement, security::TrustStore::compiledIn(),
                                      security::TrustStore::compiledInTimestamping());
  if (outcome.passed()) return;
  const std::int32_t status = security::code(outcome.status);
  // Only validity failures reach the throw after the switch. Missing anchors, for example, give
  // validity with trustStoreUnavailable, and so read as "requirement not satisfied".
  switch (outcome.step) {
    case Step::staticCode:
      throw core::HelperError::codeSigning(fmt::format("SecStaticCodeCreateWithPath failed (OSStatus {})", status));
    case Step::requirement:
      throw core::HelperError::codeSigning(fmt::format("SecRequirementCreateWithString failed (OSStatus {})", status));
    case Step::validity:
      break;
  }
  throw core::HelperError::codeSigning(fmt::format("requirement not satisfied for {} (OSStatus {})", path, status));
}

int32_t verifyOpenFile(int fd, std::string_view requirement) noexcept {
  // The step is dropped here, so the caller cannot tell from the number which one failed.
  return security::code(check(fd, requirement, security::TrustStore::compiledIn()).status);
}

}  // namespace CodeSigning
