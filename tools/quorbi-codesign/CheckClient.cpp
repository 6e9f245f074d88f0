/*
 * Runs the helper's client checks on one operand and prints each outcome, then a verdict. The
 * client group is resolved first, then the operand is classed as a process ID or a file path, and
 * the matching check in trust receives the group and a signature callback that works on an open
 * descriptor. The exit status follows from the findings, so a single failed one makes it 1.
 */
#include "CheckClient.h"

#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <string>
#include <string_view>

#include "core/HelperConstants.h"
#include "trust/ClientCheck.h"
#include "quorbi/BuildSettings.h"
#include "security/CodeSigning.h"
#include "security/Status.h"

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;


}  // namespace

int runCheckClient(std::string_view operand) {
  std::optional<gid_t> group;
  try {
    group = trust::resolveClientGroup(QUORBI_CLIENT_GROUP);
  } catch (const std::exception& error) {
    fmt::print(stderr, "quorbi-codesign: {}\n", error.what());
    return kExitRefused;
  }
  CodeSigning::prepare();
  const trust::ClientSignatureCheck signature = [](int fd) -> std::optional<std::string> {
    const std::int32_t status = CodeSigning::verifyOpenFile(fd, HelperConstants::kClientRequirement);
    if (status == 0) return std::nullopt;
    return fmt::format("status {} ({}): {}", status, security::statusName(status), security::statusMeaning(status));
  };
  pid_t pid = 0;
  // An operand counts as a PID when the whole of it parses to a positive number: 4321 does, while
  // 12ab, -5, 0 and a number too large for pid_t are taken as file paths. A file that is itself
  // named 4321 has to be given as ./4321.
  const auto [end, error] = std::from_chars(operand.data(), operand.data() + operand.size(), pid);
  const bool isPid = error == std::errc() && end == operand.data() + operand.size() && pid > 0;
  if (isPid && ::geteuid() != 0) {
    fmt::print(stderr, "quorbi-codesign: check-client of a process reads its /proc entries as the helper does; run it "
                       "as root\n");
    return kExitUsage;
  }
  fmt::print("requirement: {}\n", HelperConstants::kClientRequirement);
  fmt::print("client group: {}\n", group ? std::string(QUORBI_CLIENT_GROUP) + " (" + std::to_string(*group) + ")"
                                         : std::string("none (built without the secure start)"));
  const auto findings = isPid ? trust::checkRunningClient(pid, group, signature)
                              : trust::checkClientFile(std::string(operand), group, signature);
  bool passed = true;
  // The loop goes on after a failure, so that every finding is printed.
  for (const trust::ClientFinding& finding : findings) {
    fmt::print("{:<5} {}: {}\n", finding.passed ? "ok" : "FAIL", finding.check, finding.detail);
    passed = passed && finding.passed;
  }
  fmt::print("{}: {}\n", isPid ? "process " + std::string(operand) : std::string(operand),
             passed ? (isPid ? "would be served" : "installed as a client must be")
                    : (isPid ? "would be refused" : "not installed as a client must be"));
  return passed ? 0 : kExitRefused;
}
