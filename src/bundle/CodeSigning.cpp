/*
 * Judges whether a file's signature meets a requirement text, reached either by path or through an
 * open descriptor. Both entry points load the code and compile the text into locals, then hand the
 * pair to checkValidity, so the same anchors decide either way. They differ in how a failure
 * surfaces: verify throws a message naming the step, while verifyOpenFile returns the bare status.
 */
#include "bundle/CodeSigning.h"

#include <fmt/format.h>

#include "core/HelperError.h"
#include "security/Requirement.h"
#include "security/StaticCode.h"
#include "security/Status.h"
#include "security/TrustStore.h"
#include "security/Validity.h"

namespace CodeSigning {

namespace {

// The validity step against the compiled-in anchors; fails closed when they
// cannot be loaded.
Security::Status checkValidity(const Security::StaticCode& code, const Security::Requirement& requirement) {
  const Security::TrustStore* anchors = Security::TrustStore::compiledIn();
  // Missing anchors become an ordinary status, so verify reports them with its "requirement not
  // satisfied" text.
  if (anchors == nullptr) return Security::Status::trustStoreUnavailable;
  return Security::checkValidity(code, &requirement, *anchors);
}

}  // namespace

void verify(const std::string& path, const std::string& requirement) {
  using Security::code;
  using Security::Status;

  Security::StaticCode staticCode;
  if (Status status = Security::StaticCode::createWithPath(path, staticCode); status != Status::ok) {
    throw HelperError::codeSigning(fmt::format("SecStaticCodeCreateWithPath failed (OSStatus {})", code(status)));
  }
  Security::Requirement compiled;
  if (Status status = Security::Requirement::compile(requirement, compiled); status != Status::ok) {
    throw HelperError::codeSigning(fmt::format("SecRequirementCreateWithString failed (OSStatus {})", code(status)));
  }
  if (Status status = checkValidity(staticCode, compiled); status != Status::ok) {
    throw HelperError::codeSigning(
        fmt::format("requirement not satisfied for {} (OSStatus {})", path, code(status)));
  }
}

int32_t verifyOpenFile(int fd, std::string_view requirement) noexcept {
  using Security::code;
  using Security::Status;
  // An exception leaving a noexcept function would call std::terminate and end the whole process,
  // not just this check.
  try {
    Security::StaticCode staticCode;
    if (Status status = Security::StaticCode::createWithOpenFile(fd, staticCode); status != Status::ok) {
      return code(status);
    }
    Security::Requirement compiled;
    if (Status status = Security::Requirement::compile(requirement, compiled); status != Status::ok) {
      return code(status);
    }
    // Success leaves here too, with ok converted to the 0 that callers test for.
    return code(checkValidity(staticCode, compiled));
  } catch (const std::exception&) {  // allocation failure: refuse, never let it escape
    return code(Status::internalError);
  }
}

}  // namespace CodeSigning
