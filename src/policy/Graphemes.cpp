// Character counting for the validators' length limits: a "character" is an
// extended grapheme cluster (UAX #29), as utf8proc segments them.

#include <utf8proc.h>

#include "policy/SidecarAllowlist.h"

namespace SidecarAllowlist::internal {

namespace {

// Decodes one scalar at text[offset]; invalid UTF-8 yields U+FFFD over one byte,
// so every byte string can be segmented and the loop always advances.
utf8proc_int32_t decodeAt(std::string_view text, size_t offset, size_t& length) {
  utf8proc_int32_t scalar = 0;
  auto remaining = static_cast<utf8proc_ssize_t>(text.size() - offset);
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset), remaining, &scalar);
  if (n <= 0) {
    length = 1;
    return 0xFFFD;
  }
  length = static_cast<size_t>(n);
  return scalar;
}

// Length in bytes of the grapheme cluster starting at offset.
size_t clusterLength(std::string_view text, size_t offset) {
  utf8proc_int32_t state = 0;
  size_t length = 0;
  utf8proc_int32_t previous = decodeAt(text, offset, length);
  size_t end = offset + length;
  while (end < text.size()) {
    utf8proc_int32_t next = decodeAt(text, end, length);
    if (utf8proc_grapheme_break_stateful(previous, next, &state)) break;
    previous = next;
    end += length;
  }
  return end - offset;
}

}  // namespace

size_t graphemeCount(std::string_view text, size_t limit) {
  size_t count = 0;
  size_t offset = 0;
  while (offset < text.size() && count <= limit) {
    offset += clusterLength(text, offset);
    ++count;
  }
  return count;
}

std::string_view firstGrapheme(std::string_view text) {
  if (text.empty()) return text;
  return text.substr(0, clusterLength(text, 0));
}

}  // namespace SidecarAllowlist::internal
