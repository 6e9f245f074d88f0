// Lexical path operations of the locator: no file system is consulted.
//
// Paths are byte strings; nothing here decodes or rejects bytes except
// utf8Lossy(), which is used for message text only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace BundleLocator::internal {

// An absolute path held as its components. Empty and "." components never
// appear (they change nothing on POSIX); ".." is kept as an ordinary name
// until standardized(), because collapsing it is only lexically right.
class Location {
 public:
  // `path` is taken as absolute whether or not it begins with a slash; the
  // caller joins relative paths to the current directory first.
  static Location parse(std::string_view path);

  // Without the last component; the root is its own parent.
  [[nodiscard]] Location parent() const;
  // The last component; empty for the root.
  [[nodiscard]] std::string_view lastComponent() const;
  // With the components of `relative` added; a leading slash in it adds
  // nothing, so the result stays beneath this location.
  [[nodiscard]] Location appending(std::string_view relative) const;
  // With each ".." removed together with the component before it.
  [[nodiscard]] Location standardized() const;
  // "/" followed by the components joined with "/"; no trailing slash.
  [[nodiscard]] std::string path() const;

  friend bool operator==(const Location&, const Location&) = default;

 private:
  void append(std::string_view relative);

  std::vector<std::string> components_;
};

// The text after the last dot of `component`, empty when there is none:
// "a.b.app" and ".app" both have "app", "app" and "x." have none.
std::string_view pathExtension(std::string_view component);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8Lossy(std::string_view bytes);

}  // namespace BundleLocator::internal
