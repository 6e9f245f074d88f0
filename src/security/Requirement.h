// Code-signing requirements: a compiler from text and an evaluator.
//
// The language is the subset of the macOS requirement language this helper
// needs:
//
//   requirement := or
//   or          := and { "or" and }
//   and         := unary { "and" unary }
//   unary       := "!" unary | "(" or ")" | term
//   term        := "anchor" "apple" "generic"
//                | "identifier" ["="] string
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" string
//
// so `!` binds tightest, then `and`, then `or`. Keywords are case-sensitive.
// A string is double-quoted; inside it a backslash may only escape `"` or
// `\`, and control characters are refused. Text longer than
// kMaxRequirementLength or nested deeper than kMaxRequirementDepth does not
// compile, so neither compiling nor evaluating can exhaust the stack.
//
// `anchor apple generic` holds when the signer's chain ends at one of the
// trust anchors in use; evaluation only ever happens for a signature whose
// chain has been verified against them. Compilation returns a Status and
// never throws for bad text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/Status.h"

namespace security {

inline constexpr std::size_t kMaxRequirementLength = 4096;
inline constexpr std::size_t kMaxRequirementDepth = 32;

// What a verified signature offers to a requirement.
struct SignatureFacts {
  bool anchorTrusted = false;  // the chain ends at a trust anchor in use
  std::string identifier;      // the code directory's signing identifier
  std::string leafSubjectOU;   // the leaf certificate's single subject OU
};

class Requirement {
 public:
  // Status::ok and out set, or requirementSyntax / requirementBadString /
  // requirementTooComplex with out untouched.
  [[nodiscard]] static Status compile(std::string_view text, Requirement& out);

  [[nodiscard]] bool isSatisfiedBy(const SignatureFacts& facts) const;

  // True for a default-constructed requirement (nothing compiled yet).
  [[nodiscard]] bool empty() const noexcept { return nodes_.empty(); }

 private:
  enum class Kind : std::uint8_t { anchorGeneric, identifier, leafSubjectOU, negation, conjunction, disjunction };
  struct Node {
    Kind kind;
    // Operands: one for negation, two or more for and/or (kept flat, so a
    // long chain of `and` adds no depth).
    std::vector<std::size_t> operands;
    std::string value;  // the compared string of identifier / leafSubjectOU
  };

  [[nodiscard]] bool evaluate(std::size_t node, const SignatureFacts& facts) const;

  friend class RequirementParser;
  std::vector<Node> nodes_;
  std::size_t root_ = 0;
};

}  // namespace security
