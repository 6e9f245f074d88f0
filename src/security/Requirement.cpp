/*
 * Turns requirement text into a tree and decides whether a signature's facts satisfy it. compile()
 * passes the text through tokenize(), then RequirementParser builds the tree in a local
 * Requirement, which replaces out once everything has succeeded. Nodes sit in one flat vector and
 * name their operands by index; operands are added before the node that uses them, so the root is
 * the last node added. isSatisfiedBy() starts at that root and evaluate() recurses from there.
 */
#include "security/Requirement.h"

#include <optional>

namespace security {

namespace {

// Keywords have no kind of their own: they arrive as words and the parser compares their text, so
// a quoted "and" cannot join two terms.
enum class TokenKind { word, string, leftParen, rightParen, leftBracket, rightBracket, equals, bang, end };

struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;  // the word, or the unescaped string
};

bool isWordChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits the whole text into tokens first, so the parser never sees bad bytes.
Status tokenize(std::string_view text, std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    Token token;
    switch (c) {
      case '(': token.kind = TokenKind::leftParen; ++i; break;
      case ')': token.kind = TokenKind::rightParen; ++i; break;
      case '[': token.kind = TokenKind::leftBracket; ++i; break;
      case ']': token.kind = TokenKind::rightBracket; ++i; break;
      case '=': token.kind = TokenKind::equals; ++i; break;
      case '!': token.kind = TokenKind::bang; ++i; break;
      case '"': {
        token.kind = TokenKind::string;
        ++i;
        bool closed = false;
        while (i < text.size()) {
          const auto byte = static_cast<unsigned char>(text[i]);
          if (byte == '"') {
            closed = true;
            ++i;
            break;
          }
          // The byte is unsigned, so values from 0x80 up, as in UTF-8 text, pass this test and are
          // kept; as a negative signed char they would be refused.
          if (byte < 0x20 || byte == 0x7f) return Status::requirementBadString;
          if (byte == '\\') {
            // A backslash as the last byte has nothing to escape and fails too. The text "a\"b"
            // yields a"b, while a backslash before an n is refused.
            if (i + 1 >= text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) {
              return Status::requirementBadString;
            }
            token.text.push_back(text[i + 1]);
            i += 2;
            continue;
          }
          token.text.push_back(text[i]);
          ++i;
        }
        if (!closed) return Status::requirementBadString;
        break;
      }
      default:
        if (!isWordChar(c)) return Status::requirementSyntax;
        token.kind = TokenKind::word;
        while (i < text.size() && isWordChar(text[i])) token.text.push_back(text[i++]);
        break;
    }
    tokens.push_back(std::move(token));
  }
  // The end token keeps the list from being empty, which peek() and next() rely on when they index
  // it.
  tokens.push_back(Token{});
  return Status::ok;
}

}  // namespace

// Recursive descent over the token list. Depth counts `(` and `!`, the only
// constructs that nest.
class RequirementParser {
 public:
  RequirementParser(std::vector<Token> tokens, Requirement& requirement)
      : tokens_(std::move(tokens)), requirement_(requirement) {}

  Status parse() {
    std::optional<std::size_t> root = parseOr(0);
    if (!root) return failure_;
    // In `anchor apple generic )` the parenthesis is left over after a complete requirement, and
    // the text is refused.
    if (peek().kind != TokenKind::end) return Status::requirementSyntax;
    requirement_.root_ = *root;
    return Status::ok;
  }

 private:
  using Kind = Requirement::Kind;

  const Token& peek() const { return tokens_[position_]; }
  // Stays on the end token once there, so a requirement that breaks off fails on a token mismatch
  // instead of running out of the list.
  const Token& next() { return tokens_[position_ < tokens_.size() - 1 ? position_++ : position_]; }
  bool nextIsWord(std::string_view word) const { return peek().kind == TokenKind::word && peek().text == word; }

  std::optional<std::size_t> fail(Status status) {
    failure_ = status;
    return std::nullopt;
  }

  // Hands back an index because nodes_ may reallocate as it grows, which would break pointers to
  // earlier nodes.
  std::size_t add(Kind kind, std::vector<std::size_t> operands = {}, std::string value = {}) {
    requirement_.nodes_.push_back(Requirement::Node{kind, std::move(operands), std::move(value)});
    return requirement_.nodes_.size() - 1;
  }

  // Serves both precedence levels: a disjunction takes conjunction chains as operands, a
  // conjunction takes unaries. In `identifier "a" or identifier "b" and identifier "c"`, a is node
  // 0, b and c are 1 and 2, their conjunction is 3, and the disjunction of 0 and 3 is 4.
  std::optional<std::size_t> parseChain(std::size_t depth, Kind kind, std::string_view keyword) {
    std::vector<std::size_t> operands;
    for (;;) {
      std::optional<std::size_t> operand =
          kind == Kind::disjunction ? parseChain(depth, Kind::conjunction, "and") : parseUnary(depth);
      if (!operand) return std::nullopt;
      operands.push_back(*operand);
      if (!nextIsWord(keyword)) break;
      next();
    }
    // A lone operand is returned as it is, which is why and/or nodes have at least two.
    if (operands.size() == 1) return operands.front();
    return add(kind, std::move(operands));
  }

  std::optional<std::size_t> parseOr(std::size_t depth) { return parseChain(depth, Kind::disjunction, "or"); }

  std::optional<std::size_t> parseUnary(std::size_t depth) {
    if (peek().kind == TokenKind::bang || peek().kind == TokenKind::leftParen) {
      // Depth starts at 0, so 32 nested openings are accepted and the 33rd is refused before it
      // recurses.
      if (depth >= kMaxRequirementDepth) return fail(Status::requirementTooComplex);
      if (next().kind == TokenKind::bang) {
        // The operand is a unary, not a chain, so `! identifier "a" and identifier "b"` negates
        // just the first term.
        std::optional<std::size_t> operand = parseUnary(depth + 1);
        if (!operand) return std::nullopt;
        return add(Kind::negation, {*operand});
      }
      std::optional<std::size_t> inner = parseOr(depth + 1);
      if (!inner) return std::nullopt;
      if (next().kind != TokenKind::rightParen) return fail(Status::requirementSyntax);
      return inner;
    }
    return parseTerm();
  }

  std::optional<std::size_t> parseTerm() {
    const Token& token = next();
    if (token.kind != TokenKind::word) return fail(Status::requirementSyntax);
    if (token.text == "anchor") {
      if (!isWord(next(), "apple") || !isWord(next(), "generic")) return fail(Status::requirementSyntax);
      return add(Kind::anchorGeneric);
    }
    if (token.text == "identifier") {
      if (peek().kind == TokenKind::equals) next();
      return parseStringOperand(Kind::identifier);
    }
    if (token.text == "certificate") {
      // `subject.OU` arrives as one word because the dot is a word character. Unlike after
      // `identifier`, the equals sign is required.
      if (!isWord(next(), "leaf") || next().kind != TokenKind::leftBracket || !isWord(next(), "subject.OU") ||
          next().kind != TokenKind::rightBracket || next().kind != TokenKind::equals) {
        return fail(Status::requirementSyntax);
      }
      return parseStringOperand(Kind::leafSubjectOU);
    }
    return fail(Status::requirementSyntax);
  }

  std::optional<std::size_t> parseStringOperand(Kind kind) {
    const Token& token = next();
    if (token.kind != TokenKind::string) return fail(Status::requirementSyntax);
    return add(kind, {}, token.text);
  }

  static bool isWord(const Token& token, std::string_view word) {
    return token.kind == TokenKind::word && token.text == word;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  Requirement& requirement_;
  Status failure_ = Status::requirementSyntax;
};

Status Requirement::compile(std::string_view text, Requirement& out) {
  if (text.size() > kMaxRequirementLength) return Status::requirementTooComplex;
  std::vector<Token> tokens;
  if (Status status = tokenize(text, tokens); status != Status::ok) return status;
  Requirement requirement;
  RequirementParser parser(std::move(tokens), requirement);
  if (Status status = parser.parse(); status != Status::ok) return status;
  out = std::move(requirement);
  return Status::ok;
}

// A requirement without nodes is satisfied by nothing; the test also keeps root_ from indexing an
// empty vector.
bool Requirement::isSatisfiedBy(const SignatureFacts& facts) const {
  return !nodes_.empty() && evaluate(root_, facts);
}

bool Requirement::evaluate(std::size_t node, const SignatureFacts& facts) const {
  const Node& n = nodes_[node];
  switch (n.kind) {
    case Kind::anchorGeneric:
      return facts.anchorTrusted;
    case Kind::identifier:
      return facts.identifier == n.value;
    case Kind::leafSubjectOU:
      return facts.leafSubjectOU == n.value;
    case Kind::negation:
      return !evaluate(n.operands.front(), facts);
    case Kind::conjunction:
      for (std::size_t operand : n.operands) {
        if (!evaluate(operand, facts)) return false;
      }
      return true;
    case Kind::disjunction:
      for (std::size_t operand : n.operands) {
        if (evaluate(operand, facts)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace security
