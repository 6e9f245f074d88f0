// The requirement compiler (which texts compile, with which status) and the
// evaluator (truth tables over and, or, !, parentheses).
#include <gtest/gtest.h>

#include "core/HelperConstants.h"
#include "security/Requirement.h"

namespace {

using security::Requirement;
using security::SignatureFacts;
using security::Status;

// Keeps only the status. The compiled Requirement is a local that goes away here, so a test that
// also evaluates has to call compile itself.
Status compileStatus(std::string_view text) {
  Requirement requirement;
  return Requirement::compile(text, requirement);
}

// Puts open before inner and close after it, depth times each, so nested(2, "(", "x", ")") gives
// "((x))". An empty close suits prefix operators such as !, and an empty inner gives brackets
// around nothing.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Checks only which status a text gets, never what it evaluates to. The rows stand in groups by
// expected status: accepted, broken grammar, broken string literal, too complex.
TEST(RequirementTest, CompileTable) {
  // The text is a std::string because one row holds a NUL: "anchor apple generic" has 20
  // characters and the 21st is the NUL, which a const char* would drop. The limits are tried from
  // both sides, with depth kMaxRequirementDepth accepted and one more refused. The 100000 open
  // parentheses have no operand or close, yet expect requirementTooComplex, so the depth limit
  // must be hit before the syntax error. The length row puts kMaxRequirementLength characters
  // between the quotes, and the 13 around them push the text over.
  const struct {
    std::string text;
    Status expected;
  } rows[] = {
      {"anchor apple generic", Status::ok},
      {"identifier \"io.quorbi.desktop\"", Status::ok},
      {"identifier = \"io.quorbi.desktop\"", Status::ok},
      {"certificate leaf[subject.OU] = \"ABCDE12345\"", Status::ok},
      {"certificate leaf [ subject.OU ] = \"A\"", Status::ok},
      {"!anchor apple generic", Status::ok},
      {"! ! identifier \"a\"", Status::ok},
      {"(anchor apple generic)", Status::ok},
      {"anchor apple generic and identifier \"a\" or identifier \"b\"", Status::ok},
      {"\tanchor\napple\r\ngeneric  ", Status::ok},
      {"identifier \"\"", Status::ok},
      {"identifier \"a\\\"b\\\\c\"", Status::ok},
      {"identifier \"caf\xc3\xa9\"", Status::ok},
      {std::string(HelperConstants::kClientRequirement), Status::ok},
      {nested(security::kMaxRequirementDepth, "(", "anchor apple generic", ")"), Status::ok},
      {nested(security::kMaxRequirementDepth, "!", "anchor apple generic", ""), Status::ok},

      {"", Status::requirementSyntax},
      {"   ", Status::requirementSyntax},
      {"anchor apple", Status::requirementSyntax},
      {"anchor apple generic generic", Status::requirementSyntax},
      {"anchor \"apple\" generic", Status::requirementSyntax},
      {"Anchor apple generic", Status::requirementSyntax},
      {"anchor apple generic and", Status::requirementSyntax},
      {"and anchor apple generic", Status::requirementSyntax},
      {"anchor apple generic or or identifier \"a\"", Status::requirementSyntax},
      {"identifier io.quorbi.desktop", Status::requirementSyntax},
      {"identifier == \"a\"", Status::requirementSyntax},
      {"certificate leaf[subject.CN] = \"a\"", Status::requirementSyntax},
      {"certificate root[subject.OU] = \"a\"", Status::requirementSyntax},
      {"certificate leaf[subject.OU] \"a\"", Status::requirementSyntax},
      {"(anchor apple generic", Status::requirementSyntax},
      {"anchor apple generic)", Status::requirementSyntax},
      {"()", Status::requirementSyntax},
      {"!", Status::requirementSyntax},
      {"anchor apple generic; identifier \"a\"", Status::requirementSyntax},
      {"anchor trusted", Status::requirementSyntax},
      {"info[CFBundleVersion] = \"1\"", Status::requirementSyntax},
      {std::string("anchor apple generic\0", 21), Status::requirementSyntax},

      {"identifier \"unterminated", Status::requirementBadString},
      {"identifier \"a\\nb\"", Status::requirementBadString},
      {"identifier \"a\\", Status::requirementBadString},
      {"identifier \"tab\there\"", Status::requirementBadString},
      {"identifier \"del\x7f\"", Status::requirementBadString},

      {nested(security::kMaxRequirementDepth + 1, "(", "anchor apple generic", ")"), Status::requirementTooComplex},
      {nested(security::kMaxRequirementDepth + 1, "!", "anchor apple generic", ""), Status::requirementTooComplex},
      {nested(100000, "(", "", ""), Status::requirementTooComplex},
      {"identifier \"" + std::string(security::kMaxRequirementLength, 'a') + "\"", Status::requirementTooComplex},
  };
  for (const auto& row : rows) {
    // Cut to 80 characters because some rows run to many thousands, which would bury the failure
    // message.
    SCOPED_TRACE(row.text.substr(0, 80));
    // The statuses are compared by name, so a mismatch shows two readable names instead of two
    // enum values.
    EXPECT_EQ(security::statusName(security::code(compileStatus(row.text))),
              security::statusName(security::code(row.expected)));
  }
}

// Builds one long or chain just under the length limit and evaluates it, so that a chain with many
// operands but no nesting is shown not to count towards the depth limit.
TEST(RequirementTest, LongFlatChainsCompileAndEvaluate) {
  // and/or chains are flat, so length, not depth, is their only limit.
  std::string text = "identifier \"x\"";
  while (text.size() + 40 < security::kMaxRequirementLength) text += " or identifier \"x\"";
  // Each link adds 18 characters. The loop last runs with more than 40 to spare, so more than 22
  // are left after it and this link still fits. It is also the one operand that names "a", so the
  // true result below is reached only if the evaluator gets to the end of the chain.
  text += " or identifier \"a\"";
  Requirement requirement;
  ASSERT_EQ(Requirement::compile(text, requirement), Status::ok);
  EXPECT_TRUE(requirement.isSatisfiedBy({true, "a", "T"}));
  // No operand names "b", so the whole chain has to come out false even with a trusted anchor.
  EXPECT_FALSE(requirement.isSatisfiedBy({true, "b", "T"}));
}

// Evaluates each requirement against the same five sets of facts. The last set differs from the
// first only in the anchor flag, so a text whose first and last columns differ depends on the
// anchor, and one without an anchor term must give the same answer in both.
TEST(RequirementTest, EvaluationTruthTables) {
  // Facts: anchor trusted, identifier, leaf OU.
  const SignatureFacts facts[] = {
      {true, "a", "T"}, {true, "b", "T"}, {true, "a", "U"}, {true, "c", "U"}, {false, "a", "T"},
  };
  // expected[i] is the answer for facts[i]. For !a and T, the facts (b, T) give true and true,
  // hence the single true in column 1. With parentheses, !(a and T) is false only where both hold,
  // in columns 0 and 4. Reading one form as the other would therefore fail in columns 2 and 3.
  const struct {
    const char* text;
    bool expected[5];
  } rows[] = {
      {"anchor apple generic", {true, true, true, true, false}},
      {"identifier \"a\"", {true, false, true, false, true}},
      {"identifier = \"a\"", {true, false, true, false, true}},
      {"certificate leaf[subject.OU] = \"T\"", {true, true, false, false, true}},
      {"!identifier \"a\"", {false, true, false, true, false}},
      // ! binds tighter than and: (!a) and T
      {"!identifier \"a\" and certificate leaf[subject.OU] = \"T\"", {false, true, false, false, false}},
      {"!(identifier \"a\" and certificate leaf[subject.OU] = \"T\")", {false, true, true, true, false}},
      // and binds tighter than or: a or (b and T)
      {"identifier \"a\" or identifier \"b\" and certificate leaf[subject.OU] = \"T\"",
       {true, true, true, false, true}},
      {"(identifier \"a\" or identifier \"b\") and certificate leaf[subject.OU] = \"T\"",
       {true, true, false, false, true}},
      // (a and U) or b
      {"identifier \"a\" and certificate leaf[subject.OU] = \"U\" or identifier \"b\"",
       {false, true, true, false, false}},
      {"!!identifier \"a\"", {true, false, true, false, true}},
      {"!identifier \"a\" or !certificate leaf[subject.OU] = \"T\"", {false, true, true, true, false}},
      {"anchor apple generic and certificate leaf[subject.OU] = \"T\"", {true, true, false, false, false}},
      {"anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"T\"",
       {true, false, false, false, false}},
  };
  for (const auto& row : rows) {
    Requirement requirement;
    // Stops the test at a text that does not compile, since the answers of its Requirement would
    // say nothing about the operators.
    ASSERT_EQ(Requirement::compile(row.text, requirement), Status::ok) << row.text;
    // The loop runs over facts but also indexes expected, which has a fixed size of 5. A sixth set
    // of facts needs a wider array and a new column in each row.
    for (std::size_t i = 0; i < std::size(facts); ++i) {
      SCOPED_TRACE(std::string(row.text) + " with facts #" + std::to_string(i));
      EXPECT_EQ(requirement.isSatisfiedBy(facts[i]), row.expected[i]);
    }
  }
}

// Identifiers must match byte for byte after unescaping: no prefix match in either direction and
// no case folding.
TEST(RequirementTest, StringsCompareExactly) {
  // text goes through two layers of escapes. C++ turns the first row into identifier "a\"b", and
  // the requirement compiler then turns \" into a plain quote, which leaves the three characters
  // a"b to compare. The desktop rows try a longer, a differently cased and a one character shorter
  // identifier.
  const struct {
    const char* text;
    const char* identifier;
    bool expected;
  } rows[] = {
      {"identifier \"a\\\"b\"", "a\"b", true},
      {"identifier \"a\\\\b\"", "a\\b", true},
      {"identifier \"io.quorbi.desktop\"", "io.quorbi.desktop.helper", false},
      {"identifier \"io.quorbi.desktop\"", "IO.QUORBI.DESKTOP", false},
      {"identifier \"io.quorbi.desktop\"", "io.quorbi.deskto", false},
      {"identifier \"\"", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Requirement requirement;
    ASSERT_EQ(Requirement::compile(row.text, requirement), Status::ok);
    // Anchor and team stay the same in all rows, and no row's text mentions them, so the
    // identifier alone decides.
    EXPECT_EQ(requirement.isSatisfiedBy({true, row.identifier, "T"}), row.expected);
  }
}

// Evaluates the helper's sidecar requirement and a client requirement against matching facts and
// against facts with one thing wrong at a time, so a dropped term shows up as an unexpected true.
TEST(RequirementTest, TheHelpersRequirementsMeanWhatTheySay) {
  Requirement team;
  ASSERT_EQ(Requirement::compile(HelperConstants::kSidecarRequirement, team), Status::ok);
  const std::string ourTeam(HelperConstants::kTeamIdentifier);
  // The sidecar requirement has no identifier term that would refuse this made-up identifier; the
  // team and the anchor decide.
  EXPECT_TRUE(team.isSatisfiedBy({true, "any.identifier", ourTeam}));
  EXPECT_FALSE(team.isSatisfiedBy({true, "any.identifier", "OTHERTEAM1"}));
  // The right team is not enough without a trusted anchor: a certificate from elsewhere could
  // carry the same OU.
  EXPECT_FALSE(team.isSatisfiedBy({false, "any.identifier", ourTeam}));

  Requirement client;
  // Takes the team from kTeamIdentifier, so the text follows a change of that constant, while the
  // identifier is fixed here and in the facts below.
  const std::string clientText =
      "anchor apple generic and identifier \"io.quorbi.desktop\" and certificate leaf[subject.OU] = \"" + ourTeam + "\"";
  ASSERT_EQ(Requirement::compile(clientText, client), Status::ok);
  EXPECT_TRUE(client.isSatisfiedBy({true, "io.quorbi.desktop", ourTeam}));
  // An identifier that merely starts with the expected one is refused, even with the right team.
  EXPECT_FALSE(client.isSatisfiedBy({true, "io.quorbi.desktop.helper", ourTeam}));
  EXPECT_FALSE(client.isSatisfiedBy({true, "io.quorbi.desktop", "OTHERTEAM1"}));
}

// Compiles into the same object twice. The first text succeeds and the second lacks its string, so
// the answer afterwards shows whether the failed call wrote anything.
TEST(RequirementTest, FailedCompileLeavesTheOutputUntouched) {
  Requirement requirement;
  ASSERT_EQ(Requirement::compile("identifier \"a\"", requirement), Status::ok);
  EXPECT_NE(Requirement::compile("identifier", requirement), Status::ok);
  EXPECT_TRUE(requirement.isSatisfiedBy({true, "a", "T"}));
  // After a failed first compile the caller is left with a default Requirement. It must refuse
  // these facts, which the compiled one above accepts, so that an ignored error does not turn into
  // approval.
  EXPECT_FALSE(Requirement().isSatisfiedBy({true, "a", "T"}));
}

}  // namespace
