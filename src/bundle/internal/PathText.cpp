/*
 * Takes path text apart, edits it as a list of names and joins it again, and separately repairs
 * bytes for messages. Text enters a Location through append and leaves through path, which puts
 * the slashes back. The operations in between work on copies, so the Location they are called on
 * stays as it was.
 */
#include "bundle/internal/PathText.h"

#include <cstddef>
#include <cstdint>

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

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

std::string utf8Lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += bytes[i];
      ++i;
      continue;
    }
    // Sequence length and the range its second byte must fall in; the
    // narrowed ranges exclude overlong forms, surrogates and values past
    // U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      // ED lies in this range too, so its branch must come first, or the surrogate ED A0 80 would
      // pass.
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    }
    // Counts the bytes accepted so far, lead included, so i always advances. E2 82 41 stops at 2:
    // one replacement covers E2 82, and 41 is then kept as "A". C0 can start nothing, so C0 80
    // gives two replacements.
    std::size_t valid = 1;
    if (length != 0 && i + 1 < bytes.size()) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second >= low && second <= high) {
        valid = 2;
        while (valid < length && i + valid < bytes.size() &&
               isContinuation(static_cast<unsigned char>(bytes[i + valid]))) {
          ++valid;
        }
      }
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(i, length));
    } else {
      // The ill-formed prefix is replaced as one unit; the byte that broke
      // it starts the next round.
      text.append(kReplacement);
    }
    i += valid;
  }
  return text;
}

}  // namespace BundleLocator::internal
