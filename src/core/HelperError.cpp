#include "core/HelperError.h"

#include <utility>

namespace core {

HelperError::HelperError(Case errorCase, std::string message)
    : errorCase_(errorCase), message_(std::move(message)) {
  // Reads the member message_, as the parameter has already been moved from.
  description_.reserve(prefix(errorCase_).size() + message_.size());
  description_.append(prefix(errorCase_));
  description_.append(message_);
}

std::string_view HelperError::prefix(Case errorCase) noexcept {
  switch (errorCase) {
    case Case::unknownSidecar:
      return "Unknown sidecar id: ";
    case Case::invalidArguments:
      return "Invalid arguments: ";
    case Case::bundleResolution:
      return "Could not resolve bundled sidecar: ";
    case Case::codeSigning:
      return "Sidecar signature check failed: ";
    case Case::spawn:
      return "Failed to launch sidecar: ";
  }
  // Reached only by a value outside the enumeration; the description is then the message alone.
  return {};
}

}  // namespace core
