#include "core/Utf8.h"

namespace core {

Utf8Step decodeUtf8(std::string_view text) noexcept {
  if (text.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t length = 0;
  // The range of the second byte; narrower than 80..BF where the lead alone
  // would allow an overlong form, a surrogate or a value past U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {false, 0, 1};
  }
  char32_t value = lead & (0xffu >> (length + 1));
  std::size_t taken = 1;
  for (; taken < length && taken < text.size(); ++taken) {
    const unsigned char next = byte(taken);
    const bool fits = taken == 1 ? next >= low && next <= high : (next & 0xc0) == 0x80;
    if (!fits) break;
    value = (value << 6) | (next & 0x3f);
  }
  if (taken < length) return {false, 0, taken};
  return {true, value, length};
}

}  // namespace core
