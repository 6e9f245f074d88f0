// The one UTF-8 decoder of the tree's own: one step at a time, strict as
// Unicode's table of well-formed byte sequences, and saying how much of an
// ill-formed sequence there is, so that each caller chooses what to do with
// it (the log escapes each byte, message text replaces the whole with
// U+FFFD). Grapheme segmentation is utf8proc's (src/policy).
#pragma once

#include <cstddef>
#include <string_view>

namespace core {

struct Utf8Step {
  bool wellFormed = false;
  char32_t codePoint = 0;  // when wellFormed
  // The bytes this step covers: the character's, or, when not well formed,
  // the maximal ill-formed subsequence (the longest start of a well-formed
  // sequence that text holds, at least one byte), as Unicode defines it for
  // replacing with U+FFFD.
  std::size_t length = 0;
};

// The first step of decoding text: a well-formed sequence (no overlong form,
// no surrogate, nothing above U+10FFFF) or the ill-formed bytes at its
// start. Length 0 only for empty text.
[[nodiscard]] Utf8Step decodeUtf8(std::string_view text) noexcept;

}  // namespace core
