/*
 * Checks that an error's description is the fixed prefix of its case followed by the caller's
 * message, byte for byte. One table of cases is crossed with a list of awkward messages, and a
 * second test covers the factory functions, copying, equality and what().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/HelperError.h"

namespace {

struct Row {
  core::HelperError::Case errorCase;
  const char* prefix;
};

// A case added to the enum is tested only once it has a row here.
const std::vector<Row> kCases = {
    {core::HelperError::Case::unknownSidecar, "Unknown sidecar id: "},
    {core::HelperError::Case::invalidArguments, "Invalid arguments: "},
    {core::HelperError::Case::bundleResolution, "Could not resolve bundled sidecar: "},
    {core::HelperError::Case::codeSigning, "Sidecar signature check failed: "},
    {core::HelperError::Case::spawn, "Failed to launch sidecar: "},
};

}  // namespace

TEST(HelperError, DescriptionIsPrefixThenMessageUnchanged) {
  // These would show any formatting, trimming or escaping on the way: percent signs, line breaks,
  // outer spaces. The last needs its length of 10 (3 + 1 + 6), since a plain literal would end at
  // the NUL.
  const std::vector<std::string> messages = {
      "",
      "vpn",
      "a: b",
      "say \"hi\"",
      "100% %@ %d %s",
      "line one\nline two\r\n",
      " padded ",
      std::string("nul\0inside", 10),
  };
  for (const Row& row : kCases) {
    for (const std::string& message : messages) {
      SCOPED_TRACE(std::string(row.prefix) + "|" + message);
      core::HelperError error(row.errorCase, message);
      EXPECT_EQ(error.description(), std::string(row.prefix) + message);
      EXPECT_EQ(error.message(), message);
      EXPECT_EQ(error.errorCase(), row.errorCase);
      EXPECT_EQ(core::HelperError::prefix(row.errorCase), row.prefix);
    }
  }
}

TEST(HelperError, FactoriesAndValueSemantics) {
  // An empty message leaves the prefix whole, with its trailing space.
  EXPECT_EQ(core::HelperError::unknownSidecar("").description(), "Unknown sidecar id: ");
  EXPECT_EQ(core::HelperError::unknownSidecar("vpn").description(), "Unknown sidecar id: vpn");
  EXPECT_EQ(core::HelperError::invalidArguments("x").errorCase(), core::HelperError::Case::invalidArguments);
  EXPECT_EQ(core::HelperError::bundleResolution("x").errorCase(), core::HelperError::Case::bundleResolution);
  EXPECT_EQ(core::HelperError::codeSigning("x").errorCase(), core::HelperError::Case::codeSigning);
  EXPECT_EQ(core::HelperError::spawn("x").errorCase(), core::HelperError::Case::spawn);

  core::HelperError a = core::HelperError::spawn("boom");
  core::HelperError copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_STREQ(copy.what(), "Failed to launch sidecar: boom");
  // The messages are equal, so the case alone must make the two differ.
  EXPECT_FALSE(core::HelperError::spawn("boom") == core::HelperError::codeSigning("boom"));
}
