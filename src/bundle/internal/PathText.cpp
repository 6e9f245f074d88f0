#include "bundle/internal/PathText.h"

#include <cstddef>

#include "core/Utf8.h"

namespace BundleLocator::internal {

Location Location::parse(std::string_view path) {
  Location location;
  location.append(path);
  return location;
}

void Location::append(std::string_view relative) {
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view component = relative.substr(0, slash);
    if (!component.empty() && component != ".") components_.emplace_back(component);
    // Needed for the last component: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the loop would never end.
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
}

Location Location::parent() const {
  Location result = *this;
  if (!result.components_.empty()) result.components_.pop_back();
  return result;
}

std::string_view Location::lastComponent() const {
  // The view returned borrows from components_, so it must not outlive this Location.
  if (components_.empty()) return {};
  return components_.back();
}

Location Location::appending(std::string_view relative) const {
  Location result = *this;
  result.append(relative);
  return result;
}

Location Location::standardized() const {
  Location result;
  for (const std::string& component : components_) {
    if (component == "..") {
      // At the root ".." is dropped, so "/a/../../b" becomes "/b".
      if (!result.components_.empty()) result.components_.pop_back();
    } else {
      result.components_.push_back(component);
    }
  }
  return result;
}

std::string Location::path() const {
  if (components_.empty()) return "/";
  std::string text;
  for (const std::string& component : components_) {
    text += '/';
    text += component;
  }
  return text;
}

std::string_view pathExtension(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos) return {};
  return component.substr(dot + 1);
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string utf8Lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const core::Utf8Step step = core::decodeUtf8(bytes);
    // An ill-formed sequence is replaced as one unit; the byte that broke
    // it starts the next step.
    if (step.wellFormed) {
      text.append(bytes.substr(0, step.length));
    } else {
      text.append(kReplacement);
    }
    bytes.remove_prefix(step.length);
  }
  return text;
}

}  // namespace BundleLocator::internal
