/*
 * Runs the decoder over whole texts and compares the trail of steps it takes, so a row checks both
 * the characters found and how many bytes each ill-formed piece uses up. The helper steps() drives
 * the decoder one step at a time and writes the trail as text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/Utf8.h"

namespace {

// The steps a whole text decodes into, written as "U+XXXX" for a character
// and "bad(N)" for an ill-formed sequence of N bytes.
std::string steps(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const core::Utf8Step step = core::decodeUtf8(text);
    if (!out.empty()) out += ' ';
    if (step.wellFormed) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(step.codePoint));
      out += code;
    } else {
      out += "bad(" + std::to_string(step.length) + ")";
    }
    // A step of length 0 would remove nothing and loop forever, so it ends the trail with a note
    // that no row expects.
    if (step.length == 0) return out + " (no progress)";
    text.remove_prefix(step.length);
  }
  return out;
}

}  // namespace

TEST(Utf8, DecodesTheWellFormedAndMeasuresTheIllFormed) {
  struct Row {
    const char* name;
    std::string text;
    const char* expected;
  };
  // An ill-formed piece ends before the first byte that cannot continue it. After E0 the next byte
  // must be A0 to BF, so in E0 9F BF the E0 stands alone, and 9F and BF, which start nothing,
  // follow one by one: three times bad(1). E2 82 is a valid beginning cut short, hence a single
  // bad(2).
  const std::vector<Row> rows = {
      {"ASCII and NUL", std::string("a\0", 2), "U+0061 U+0000"},
      {"each length's bounds", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "U+0080 U+07FF U+0800 U+FFFF U+10000 U+10FFFF"},
      {"overlong two bytes", "\xc0\xaf", "bad(1) bad(1)"},
      {"overlong three bytes", "\xe0\x9f\xbf", "bad(1) bad(1) bad(1)"},
      {"surrogate", "\xed\xa0\x80", "bad(1) bad(1) bad(1)"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "bad(1) bad(1) bad(1) bad(1)"},
      {"lead bytes never used", "\xf5\xff", "bad(1) bad(1)"},
      {"truncated at the end", "a\xe2\x82", "U+0061 bad(2)"},
      // Unicode's own example of maximal ill-formed subsequences.
      {"Unicode's example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "U+0061 bad(3) bad(2) bad(1) U+0062 bad(1) U+0063 bad(1) bad(1) U+0064"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(steps(row.text), row.expected);
  }
  // Empty input is the one case here where length 0 is right, and steps() never gets to it because
  // its loop stops first.
  EXPECT_EQ(core::decodeUtf8({}).length, 0U);
}
