/*
 * Checks that an error's description is its case's fixed prefix followed by the message, byte for
 * byte. A table of cases is crossed with awkward messages, and a second test covers the named
 * factories, copying, equality and what().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/HelperError.h"

namespace {

struct Row {
  HelperError::Case errorCase;
  const char* prefix;
};

// A case missing here is not covered by the crossed test, so a new one needs a row with its exact
// prefix.
const std::vector<Row> kCases = {
    {HelperError::Case::unknownSidecar, "Unknown sidecar id: "},
    {HelperError::Case::invalidArguments, "Invalid arguments: "},
    {HelperError::Case::bundleResolution, "Could not resolve bundled sidecar: "},
    {HelperError::Case::codeSigning, "Sidecar signature check failed: "},
    {HelperError::Case::spawn, "Failed to launch sidecar: "},
};

}  // namespace

TEST(HelperError, DescriptionIsPrefixThenMessageUnchanged) {
  // These would show trimming, quoting, format expansion or a cut at a NUL. The last needs its
  // explicit length, 10, since a plain literal would end after "nul".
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
      HelperError error(row.errorCase, message);
      EXPECT_EQ(error.description(), std::string(row.prefix) + message);
      EXPECT_EQ(error.message(), message);
      EXPECT_EQ(error.errorCase(), row.errorCase);
      EXPECT_EQ(HelperError::prefix(row.errorCase), row.prefix);
    }
  }
}

TEST(HelperError, FactoriesAndValueSemantics) {
  EXPECT_EQ(HelperError::unknownSidecar("").description(), "Unknown sidecar id: ");
  EXPECT_EQ(HelperError::unknownSidecar("vpn").description(), "Unknown sidecar id: vpn");
  EXPECT_EQ(HelperError::invalidArguments("x").errorCase(), HelperError::Case::invalidArguments);
  EXPECT_EQ(HelperError::bundleResolution("x").errorCase(), HelperError::Case::bundleResolution);
  EXPECT_EQ(HelperError::codeSigning("x").errorCase(), HelperError::Case::codeSigning);
  EXPECT_EQ(HelperError::spawn("x").errorCase(), HelperError::Case::spawn);

  HelperError a = HelperError::spawn("boom");
  HelperError copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_STREQ(copy.what(), "Failed to launch sidecar: boom");
  // Same message, different case: equality must take the case into account.
  EXPECT_FALSE(HelperError::spawn("boom") == HelperError::codeSigning("boom"));
}
