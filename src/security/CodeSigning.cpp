#include "security/CodeSigning.h"

#include <exception>

#include <fmt/format.h>

#include "core/HelperError.h"
#include "security/Requirement.h"
#include "security/StaticCode.h"
#include "security/TrustStore.h"
#include "security/Validity.h"

namespace CodeSigning {

namespace {

using Security::Status;

// Steps two and three, once the first has reported opened for code.
Outcome checkOpened(Status opened, const Security::StaticCode& code, std::optional<std::string_view> requirement,
                    const Security::TrustStore* anchors) noexcept {
  if (opened != Status::ok) return {Step::staticCode, opened};
  Security::Requirement compiled;
  if (requirement) {
    try {
      if (Status status = Security::Requirement::compile(*requirement, compiled); status != Status::ok) {
        return {Step::requirement, status};
      }
    } catch (const std::exception&) {  // allocation failure: refuse, never let it escape
      return {Step::requirement, Status::internalError};
    }
  }
  if (anchors == nullptr) return {Step::validity, Status::trustStoreUnavailable};
  return {Step::validity, Security::checkValidity(code, requirement ? &compiled : nullptr, *anchors)};
}

}  // namespace

Outcome check(const std::string& path, std::optional<std::string_view> requirement,
              const Security::TrustStore* anchors) noexcept {
  Security::StaticCode code;
  const Status opened = Security::StaticCode::createWithPath(path, code);
  return checkOpened(opened, code, requirement, anchors);
}

Outcome check(int fd, std::optional<std::string_view> requirement, const Security::TrustStore* anchors) noexcept {
  Security::StaticCode code;
  const Status opened = Security::StaticCode::createWithOpenFile(fd, code);
  return checkOpened(opened, code, requirement, anchors);
}

void verify(const std::string& path, const std::string& requirement) {
  const Outcome outcome = check(path, requirement, Security::TrustStore::compiledIn());
  if (outcome.passed()) return;
  const std::int32_t status = Security::code(outcome.status);
  switch (outcome.step) {
    case Step::staticCode:
      throw HelperError::codeSigning(fmt::format("SecStaticCodeCreateWithPath failed (OSStatus {})", status));
    case Step::requirement:
      throw HelperError::codeSigning(fmt::format("SecRequirementCreateWithString failed (OSStatus {})", status));
    case Step::validity:
      break;
  }
  throw HelperError::codeSigning(fmt::format("requirement not satisfied for {} (OSStatus {})", path, status));
}

int32_t verifyOpenFile(int fd, std::string_view requirement) noexcept {
  return Security::code(check(fd, requirement, Security::TrustStore::compiledIn()).status);
}

}  // namespace CodeSigning
