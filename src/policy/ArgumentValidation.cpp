// The argument validators of the two allowlisted sidecars. Each rule admits
// only the exact shape its sidecar takes; the first fault found decides the
// message, and nothing after it is examined (the file system in particular
// is touched only once every textual rule has passed). The on-disk rule of
// the pipe directory is in policy/PipeDirectory.cpp.

#include <cstdint>
#include <limits>
#include <string>

#include "policy/SidecarAllowlist.h"

namespace SidecarAllowlist {

namespace internal {

namespace {

constexpr size_t kMaxPositiveIntegerLength = 12;
constexpr size_t kMaxSafeTokenLength = 256;
constexpr size_t kMaxPipeDirectoryLength = 1024;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isSafeTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '.' || c == '_' || c == ':' ||
         c == '-';
}

// The decimal integer rule of the socks port: an optional single sign, then
// one or more ASCII digits, nothing else; the value must fit in 64 bits.
std::optional<int64_t> parseDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isAsciiDigit(c)) return std::nullopt;
  }
  // Accumulate towards the negative side, which has room for INT64_MIN.
  int64_t value = 0;
  for (char c : digits) {
    int digit = c - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

bool isPositiveInteger(std::string_view text) {
  if (text.empty()) return false;
  if (graphemeCount(text, kMaxPositiveIntegerLength) > kMaxPositiveIntegerLength) return false;
  for (char c : text) {
    if (!isAsciiDigit(c)) return false;
  }
  // At most 12 digits: the value stays below 10^12 and cannot overflow.
  for (char c : text) {
    if (c != '0') return true;
  }
  return false;
}

bool isSafeToken(std::string_view text) {
  if (text.empty()) return false;
  if (graphemeCount(text, kMaxSafeTokenLength) > kMaxSafeTokenLength) return false;
  // The alphabet is ASCII, so any byte of a multi-byte scalar is outside it:
  // scanning bytes stops at the first scalar that does not belong.
  for (char c : text) {
    if (!isSafeTokenCharacter(c)) return false;
  }
  return true;
}

}  // namespace internal

std::optional<Problem> validatePcapArguments(const std::vector<std::string>& arguments,
                                             const CallerIdentity& /*caller*/) {
  if (arguments.size() != 1) {
    return Problem{"expected 1 argument (parent pid), got " + std::to_string(arguments.size())};
  }
  if (!internal::isPositiveInteger(arguments[0])) return Problem{"arg 0 (parent pid) must be a positive integer"};
  return std::nullopt;
}

std::optional<Problem> validateTunArguments(const std::vector<std::string>& arguments, const CallerIdentity& caller) {
  using namespace internal;
  if (arguments.size() != 7) return Problem{"expected 7 arguments, got " + std::to_string(arguments.size())};
  if (!isPositiveInteger(arguments[0])) return Problem{"arg 0 (parent pid) must be a positive integer"};
  if (!isSafeToken(arguments[1])) return Problem{"arg 1 (pipe name) has invalid characters"};
  if (!isSafeToken(arguments[2])) return Problem{"arg 2 (socks address) has invalid characters"};

  std::optional<int64_t> port = parseDecimalInteger(arguments[3]);
  if (!port || *port < 1 || *port > 65535) return Problem{"arg 3 (socks port) must be 1..65535"};

  if (!isPositiveInteger(arguments[4])) return Problem{"arg 4 (mtu) must be a positive integer"};
  if (arguments[5] != "0" && arguments[5] != "1") return Problem{"arg 5 (hijack ipv6) must be 0 or 1"};

  const std::string& pipeDirectory = arguments[6];
  if (firstGrapheme(pipeDirectory) != "/" ||
      graphemeCount(pipeDirectory, kMaxPipeDirectoryLength) > kMaxPipeDirectoryLength) {
    return Problem{"arg 6 (pipe directory) must be an absolute path"};
  }
  if (pipeDirectory.find("..") != std::string::npos) return Problem{"arg 6 (pipe directory) must be an absolute path"};
  if (std::optional<Problem> problem = directoryOwnershipProblem(pipeDirectory, caller)) {
    return Problem{"arg 6 (pipe directory) " + problem->text};
  }
  return std::nullopt;
}

}  // namespace SidecarAllowlist
