// quorbi-codesign: signs files, verifies and displays their signatures.
//
//   quorbi-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                        --identifier ID [--options runtime] [--tsa URL] FILE
//   quorbi-codesign sign --timestamp-reply REPLY.tsr FILE
//   quorbi-codesign timestamp-query [--out REQUEST.tsq] FILE
//   quorbi-codesign verify [--anchor ROOT.pem ...] [--tsa-anchor ROOT.pem ...]
//                          [--requirement TEXT] FILE
//   quorbi-codesign display FILE
//
// verify exits 0 when the signature is valid (and satisfies the requirement,
// if one is given), 1 when it is not, and 2 on a usage error, as do the
// other commands for success, failure and misuse.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "security/CodeDirectory.h"
#include "security/CodeSigning.h"
#include "security/SignatureBlock.h"
#include "security/Signer.h"
#include "security/StaticCode.h"
#include "security/Status.h"
#include "security/Timestamping.h"
#include "security/TrustStore.h"

#include "CheckClient.h"
#include "TsaClient.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsageText =
    "usage: quorbi-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID "
    "[--options runtime] [--tsa URL] FILE\n"
    "       quorbi-codesign sign --timestamp-reply REPLY.tsr FILE\n"
    "       quorbi-codesign timestamp-query [--out REQUEST.tsq] FILE\n"
    "       quorbi-codesign verify [--anchor ROOT.pem ...] [--tsa-anchor ROOT.pem ...] [--requirement TEXT] FILE\n"
    "       quorbi-codesign display FILE\n"
    "       quorbi-codesign check-client PID|FILE\n";

int usage(std::string_view problem = {}) {
  if (!problem.empty()) fmt::print(stderr, "quorbi-codesign: {}\n", problem);
  fmt::print(stderr, "{}", kUsageText);
  return kExitUsage;
}

// Options of the form --name VALUE, then exactly one operand.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};

std::optional<std::string> parseArguments(int argc, char** argv, const std::vector<std::string_view>& known,
                                          Arguments& out) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") {
      for (++i; i < argc; ++i) out.operands.emplace_back(argv[i]);
      break;
    }
    if (argument.starts_with("--")) {
      const std::string_view name = argument.substr(2);
      if (std::find(known.begin(), known.end(), name) == known.end()) return fmt::format("unknown option {}", argument);
      if (i + 1 >= argc) return fmt::format("option {} needs a value", argument);
      out.options.emplace_back(std::string(name), argv[++i]);
      continue;
    }
    out.operands.emplace_back(argument);
  }
  if (out.operands.size() != 1) return std::string("exactly one FILE is needed");
  return std::nullopt;
}

std::vector<std::string> optionValues(const Arguments& arguments, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [option, value] : arguments.options) {
    if (option == name) values.push_back(value);
  }
  return values;
}

std::optional<std::string> singleOption(const Arguments& arguments, std::string_view name, std::string& out) {
  const std::vector<std::string> values = optionValues(arguments, name);
  if (values.size() > 1) return fmt::format("--{} given more than once", name);
  if (!values.empty()) out = values.front();
  return std::nullopt;
}

std::string statusLine(int32_t status) {
  return fmt::format("status {} ({}): {}", status, security::statusName(status), security::statusMeaning(status));
}

std::optional<std::string> readBytes(const std::string& path, std::vector<unsigned char>& out);

// sign --timestamp-reply: the reply is for the signature the file has now,
// so that signature is kept and the token attached to it.
int attachReply(const std::string& replyPath, const std::string& file) {
  std::vector<unsigned char> reply;
  if (auto problem = readBytes(replyPath, reply)) {
    fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
    return kExitFailure;
  }
  if (auto problem = security::timestampFile(file, reply)) {
    fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
    return kExitFailure;
  }
  fmt::print("{}: timestamp attached\n", file);
  return 0;
}

int runSign(int argc, char** argv) {
  Arguments arguments;
  if (auto problem = parseArguments(argc, argv, {"key", "cert", "chain", "identifier", "options", "tsa", "timestamp-reply"},
                                    arguments)) {
    return usage(*problem);
  }
  std::string keyPath, certPath, chainPath, identifier, optionsText, tsaUrl, replyPath;
  for (auto [name, target] : {std::pair<std::string_view, std::string*>{"key", &keyPath},
                              {"cert", &certPath},
                              {"chain", &chainPath},
                              {"identifier", &identifier},
                              {"options", &optionsText},
                              {"tsa", &tsaUrl},
                              {"timestamp-reply", &replyPath}}) {
    if (auto problem = singleOption(arguments, name, *target)) return usage(*problem);
  }
  if (!optionValues(arguments, "timestamp-reply").empty()) {
    if (arguments.options.size() != 1) return usage("--timestamp-reply takes no other option: it keeps the signature");
    return attachReply(replyPath, arguments.operands.front());
  }
  if (!optionValues(arguments, "tsa").empty() && !tsaUrl.starts_with("http://") && !tsaUrl.starts_with("https://")) {
    return usage("--tsa needs an http:// or https:// URL");
  }
  if (keyPath.empty() || certPath.empty() || identifier.empty()) {
    return usage("sign needs --key, --cert and --identifier");
  }
  security::SigningOptions options;
  options.identifier = identifier;
  std::istringstream flagList(optionsText);
  for (std::string flag; std::getline(flagList, flag, ',');) {
    if (flag == "runtime") {
      options.flags |= static_cast<std::uint32_t>(security::CodeFlag::runtime);
    } else {
      return usage(fmt::format("unknown --options value \"{}\" (known: runtime)", flag));
    }
  }

  security::SigningIdentity identity;
  if (auto problem = security::loadSigningIdentity(keyPath, certPath, chainPath, identity)) {
    fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
    return kExitFailure;
  }
  if (!tsaUrl.empty()) {
    // The token is fetched for the new signature before the file is
    // written, so a failed fetch leaves the file as it was.
    options.timestamp = [&tsaUrl](std::vector<unsigned char>& block) -> std::optional<std::string> {
      std::vector<unsigned char> request, reply;
      if (auto problem = security::makeTimestampRequest(block, request)) return problem;
      if (auto problem = fetchTimestampReply(tsaUrl, request, reply)) return problem;
      if (auto problem = security::attachTimestampReply(reply, request, block)) return tsaUrl + ": " + *problem;
      return std::nullopt;
    };
  }
  const std::string& file = arguments.operands.front();
  if (auto problem = security::signFile(file, identity, options)) {
    fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
    return kExitFailure;
  }
  fmt::print("{}: signed as {}\n", file, identifier);
  if (!tsaUrl.empty()) fmt::print("{}: timestamp attached\n", file);
  return 0;
}

int runTimestampQuery(int argc, char** argv) {
  Arguments arguments;
  if (auto problem = parseArguments(argc, argv, {"out"}, arguments)) return usage(*problem);
  std::string outPath;
  if (auto problem = singleOption(arguments, "out", outPath)) return usage(*problem);
  if (outPath.empty() && ::isatty(STDOUT_FILENO) == 1) {
    return usage("the request is binary: give --out or redirect the output");
  }
  std::vector<unsigned char> block, request;
  if (auto problem = security::readSignatureBlock(arguments.operands.front(), block)) {
    fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
    return kExitFailure;
  }
  if (auto problem = security::makeTimestampRequest(block, request)) {
    fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
    return kExitFailure;
  }
  std::FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
  if (out == nullptr) {
    fmt::print(stderr, "quorbi-codesign: cannot write {}\n", outPath);
    return kExitFailure;
  }
  const bool written = std::fwrite(request.data(), 1, request.size(), out) == request.size();
  const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (!written || !closed) {
    fmt::print(stderr, "quorbi-codesign: cannot write {}\n", outPath.empty() ? "the request" : outPath);
    return kExitFailure;
  }
  return 0;
}

std::optional<std::string> readBytes(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return fmt::format("cannot read {}", path);
  out.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  if (stream.bad()) return fmt::format("cannot read {}", path);
  return std::nullopt;
}

std::optional<std::string> readText(const std::string& path, std::string& out) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return fmt::format("cannot read {}", path);
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) return fmt::format("cannot read {}", path);
  out = std::move(text).str();
  return std::nullopt;
}

// The named PEM files, one after the other, each followed by a newline.
std::optional<std::string> readAnchorFiles(const std::vector<std::string>& paths, std::string& pem) {
  for (const std::string& path : paths) {
    std::string text;
    if (auto problem = readText(path, text)) return problem;
    pem += text;
    pem += '\n';
  }
  return std::nullopt;
}

int runVerify(int argc, char** argv) {
  Arguments arguments;
  if (auto problem = parseArguments(argc, argv, {"anchor", "tsa-anchor", "requirement"}, arguments)) {
    return usage(*problem);
  }
  std::string requirementText;
  if (auto problem = singleOption(arguments, "requirement", requirementText)) return usage(*problem);
  const bool hasRequirement = !optionValues(arguments, "requirement").empty();

  security::TrustStore custom;
  const security::TrustStore* anchors = nullptr;
  const std::vector<std::string> anchorFiles = optionValues(arguments, "anchor");
  if (anchorFiles.empty()) {
    anchors = security::TrustStore::compiledIn();
  } else {
    std::string pem;
    if (auto problem = readAnchorFiles(anchorFiles, pem)) {
      fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
      return kExitFailure;
    }
    if (security::TrustStore::fromPem(pem, custom) == security::Status::ok) anchors = &custom;
  }
  security::TrustStore customTimestamping;
  const security::TrustStore* timestampAnchors = nullptr;
  const std::vector<std::string> timestampAnchorFiles = optionValues(arguments, "tsa-anchor");
  if (timestampAnchorFiles.empty()) {
    timestampAnchors = security::TrustStore::compiledInTimestamping();
  } else {
    std::string pem;
    if (auto problem = readAnchorFiles(timestampAnchorFiles, pem)) {
      fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
      return kExitFailure;
    }
    if (security::TrustStore::fromPem(pem, customTimestamping, security::AnchorUse::timestamping) ==
        security::Status::ok) {
      timestampAnchors = &customTimestamping;
    }
  }

  const std::string& file = arguments.operands.front();
  std::optional<std::string_view> requirement;
  if (hasRequirement) requirement = requirementText;
  // Authority roots that were named but do not load fail the check, whatever
  // the file, as code-signing anchors that do not load do.
  if (!timestampAnchorFiles.empty() && timestampAnchors == nullptr) {
    fmt::print("{}: invalid: {}\n", file, statusLine(security::code(security::Status::timestampAnchorsUnavailable)));
    return kExitFailure;
  }
  const CodeSigning::Outcome outcome = CodeSigning::check(file, requirement, anchors, timestampAnchors);
  const std::string status = statusLine(security::code(outcome.status));
  if (outcome.passed()) {
    fmt::print("{}: valid{}\n", file, hasRequirement ? " and satisfies the requirement" : "");
    return 0;
  }
  switch (outcome.step) {
    case CodeSigning::Step::staticCode:
      fmt::print("{}: cannot open as code: {}\n", file, status);
      break;
    case CodeSigning::Step::requirement:
      fmt::print("requirement does not compile: {}\n", status);
      break;
    case CodeSigning::Step::validity:
      fmt::print("{}: invalid: {}\n", file, status);
      break;
  }
  return kExitFailure;
}

int runDisplay(int argc, char** argv) {
  Arguments arguments;
  if (auto problem = parseArguments(argc, argv, {}, arguments)) return usage(*problem);
  const std::string& file = arguments.operands.front();
  security::StaticCode code;
  security::ParsedSignature signature;
  std::uint64_t blockOffset = 0;
  security::Status status = security::StaticCode::createWithPath(file, code);
  if (status == security::Status::ok) status = security::readSignature(code, signature, blockOffset);
  if (status != security::Status::ok) {
    fmt::print("{}: no readable signature: {}\n", file, statusLine(security::code(status)));
    return kExitFailure;
  }
  const security::SignatureDescription description = security::describeSignature(signature);
  fmt::print("Executable: {}\n", file);
  fmt::print("Identifier: {}\n", description.identifier);
  fmt::print("Team: {}\n", description.teamIdentifier);
  fmt::print("Options: {}\n",
             (description.flags & static_cast<std::uint32_t>(security::CodeFlag::runtime)) != 0 ? "runtime" : "none");
  fmt::print("Signing time: {}\n", description.signingTime.empty() ? "none" : description.signingTime);
  fmt::print("Timestamp: {}\n", description.timestampTime.empty() ? "none" : description.timestampTime);
  if (!description.timestampAuthority.empty()) {
    fmt::print("Timestamp authority: {}\n", description.timestampAuthority);
  }
  for (std::size_t i = 0; i < description.chainSubjects.size(); ++i) {
    fmt::print("Certificate {}: {}\n", i, description.chainSubjects[i]);
  }
  fmt::print("Code length: {}\n", description.codeLength);
  fmt::print("Page size: {}\n", description.pageSize);
  fmt::print("Pages: {}\n", description.pageCount);
  fmt::print("Hash: sha256\n");
  fmt::print("Signature block: {} bytes at offset {}\n", code.declaredBlockLength(), blockOffset);
  fmt::print("(displayed, not verified: run quorbi-codesign verify)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "sign") return runSign(argc, argv);
  if (command == "verify") return runVerify(argc, argv);
  if (command == "display") return runDisplay(argc, argv);
  if (command == "timestamp-query") return runTimestampQuery(argc, argv);
  if (command == "check-client") return runCheckClient(argc, argv);
  if (command == "--help" || command == "-h" || command == "help") {
    fmt::print("{}", kUsageText);
    return 0;
  }
  return usage(fmt::format("unknown command {}", command));
}
