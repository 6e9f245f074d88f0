// quorbi-codesign: signs files, verifies and displays their signatures.
//
//   quorbi-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                        --identifier ID [--options runtime] [--tsa URL] FILE
//   quorbi-codesign sign --timestamp-reply REPLY.tsr FILE
//   quorbi-codesign timestamp-query [--out REQUEST.tsq] FILE
//   quorbi-codesign verify [--anchor ROOT.pem ...] [--tsa-anchor ROOT.pem ...]
//                          [--requirement TEXT] FILE
//   quorbi-codesign verify --as-client | --as-sidecar FILE
//   quorbi-codesign display FILE
//   quorbi-codesign --help | --version | COMMAND --help
//
// verify exits 0 when the signature is valid (and satisfies the requirement,
// if one is given), 1 when it is not, and 2 on a usage error, as do the
// other commands for success, failure and misuse. Each command is one row of
// kCommands: its name, synopsis, help text, options and function.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/HelperConstants.h"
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

// One option of a command: --name VALUE, or --name alone when it is a flag.
struct Option {
  std::string_view name;
  // A row of the command table that gives just a name leaves this false, so the option expects a
  // value.
  bool flag = false;
};

// Options in the order given (a flag's value is empty), then exactly one operand.
struct Arguments {
  // A repeated option keeps one entry per occurrence, which lets --anchor be given several times
  // and lets singleOption notice an unwanted repeat.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};

// main finds a row by name, parseArguments accepts the options the row lists, and run gets the
// result and returns the exit status. Adding a command means adding a row; the usage text and the
// --help output follow from it.
struct Command {
  std::string_view name;
  std::string_view synopsis;  // its usage lines, each beginning with "quorbi-codesign "
  std::string_view help;      // what `COMMAND --help` prints after the synopsis
  std::vector<Option> options;
  int (*run)(const Arguments&);
};

// Declared ahead of its definition because the usage text is built from the table, while the table
// needs the run functions, which themselves call usage.
const std::vector<Command>& commands();

// Synopsis lines, the first under "usage: ", each further one indented to match.
void appendUsage(std::string& text, std::string_view synopsis) {
  // An empty text marks the first line, so one string passed through several calls gets a single
  // "usage: ". The seven spaces put on later lines are as wide as that prefix.
  std::istringstream lines{std::string(synopsis)};
  for (std::string line; std::getline(lines, line);) text += (text.empty() ? "usage: " : "       ") + line + "\n";
}

// Every command's synopsis, as the usage text.
std::string usageText() {
  std::string text;
  for (const Command& command : commands()) appendUsage(text, command.synopsis);
  text += "       quorbi-codesign --help | --version | COMMAND --help\n";
  return text;
}

// Everything goes to standard error, so a script reading standard output gets nothing from a
// misuse. The return value lets callers write "return usage(...)".
int usage(std::string_view problem = {}) {
  if (!problem.empty()) fmt::print(stderr, "quorbi-codesign: {}\n", problem);
  fmt::print(stderr, "{}", usageText());
  return kExitUsage;
}

// What standard output could not take is a failure, not a success.
int finish(int status) {
  // Output is buffered, so a full disk or a closed pipe may show up only at this flush; ferror
  // catches a write that failed earlier. Either one replaces the command's own status, even 0,
  // with 1.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    fmt::print(stderr, "quorbi-codesign: cannot write to standard output\n");
    return kExitFailure;
  }
  return status;
}

std::optional<std::string> parseArguments(int argc, char** argv, const std::vector<Option>& known, Arguments& out) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") {
      // After "--" everything is an operand, which is how a FILE whose name begins with "--" can
      // be given. A name with a single dash needs no such help, as it is not treated as an option
      // here.
      for (++i; i < argc; ++i) out.operands.emplace_back(argv[i]);
      break;
    }
    if (argument.starts_with("--")) {
      const std::string_view name = argument.substr(2);
      const auto option =
          std::find_if(known.begin(), known.end(), [name](const Option& o) { return o.name == name; });
      if (option == known.end()) return fmt::format("unknown option {}", argument);
      if (option->flag) {
        out.options.emplace_back(std::string(name), std::string());
        continue;
      }
      if (i + 1 >= argc) return fmt::format("option {} needs a value", argument);
      out.options.emplace_back(std::string(name), argv[++i]);
      continue;
    }
    out.operands.emplace_back(argument);
  }
  // The run functions call operands.front() without a test and rely on this check.
  if (out.operands.size() != 1) return std::string("exactly one FILE is needed");
  return std::nullopt;
}

// Returns the values in command-line order. A flag that was given yields one empty string, so
// callers test the vector, not the value, to learn whether an option was present.
std::vector<std::string> optionValues(const Arguments& arguments, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [option, value] : arguments.options) {
    if (option == name) values.push_back(value);
  }
  return values;
}

// Leaves out untouched when the option is absent, so an absent option and one given an empty value
// look alike in out. Callers for whom the difference matters also ask optionValues.
std::optional<std::string> singleOption(const Arguments& arguments, std::string_view name, std::string& out) {
  const std::vector<std::string> values = optionValues(arguments, name);
  if (values.size() > 1) return fmt::format("--{} given more than once", name);
  if (!values.empty()) out = values.front();
  return std::nullopt;
}

std::string statusLine(int32_t status) {
  return fmt::format("status {} ({}): {}", status, security::statusName(status), security::statusMeaning(status));
}

// Declared here because attachReply uses it ahead of its definition, which sits beside readText.
std::optional<std::string> readBytes(const std::string& path, std::vector<unsigned char>& out);

// sign --timestamp-reply: the reply is for the signature the file has now,
// so that signature is kept and the token attached to it.
int attachReply(const std::string& replyPath, const std::string& file) {
  std::vector<unsigned char> reply;
  if (auto problem = readBytes(replyPath, reply)) {
    fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
    return kExitFailure;
  }
  if (auto problem = security::timestampFile(file, reply); !problem.ok()) {
    fmt::print(stderr, "quorbi-codesign: {}\n", problem.text());
    return kExitFailure;
  }
  fmt::print("{}: timestamp attached\n", file);
  return 0;
}

// Works in two modes: --timestamp-reply attaches a token to the existing signature, anything else
// makes a new signature. All command-line checks come before the key is loaded or the file
// touched, so a misuse ends with status 2 and no change.
int runSign(const Arguments& arguments) {
  std::string keyPath, certPath, chainPath, identifier, optionsText, tsaUrl, replyPath;
  // Collects each option into its variable and refuses repeats. The first pair spells out its type
  // so that the list's element type can be deduced; the others can then be plain braces.
  for (auto [name, target] : {std::pair<std::string_view, std::string*>{"key", &keyPath},
                              {"cert", &certPath},
                              {"chain", &chainPath},
                              {"identifier", &identifier},
                              {"options", &optionsText},
                              {"tsa", &tsaUrl},
                              {"timestamp-reply", &replyPath}}) {
    if (auto problem = singleOption(arguments, name, *target)) return usage(*problem);
  }
  // Handled before the test for --key, --cert and --identifier, which this mode does not need.
  if (!optionValues(arguments, "timestamp-reply").empty()) {
    // Repeats were refused above, so a count of 1 means that --timestamp-reply stands alone.
    if (arguments.options.size() != 1) return usage("--timestamp-reply takes no other option: it keeps the signature");
    return attachReply(replyPath, arguments.operands.front());
  }
  if (!optionValues(arguments, "tsa").empty() && !tsaUrl.starts_with("http://") && !tsaUrl.starts_with("https://")) {
    return usage("--tsa needs an http:// or https:// URL");
  }
  // An option given with an empty value counts as missing here.
  if (keyPath.empty() || certPath.empty() || identifier.empty()) {
    return usage("sign needs --key, --cert and --identifier");
  }
  security::SigningOptions options;
  options.identifier = identifier;
  std::istringstream flagList(optionsText);
  // Splits at commas without trimming. "runtime," gives the single item "runtime", because getline
  // finds nothing after the last comma, while ",runtime" and "runtime, runtime" are refused for an
  // empty item and for one with a leading space.
  for (std::string flag; std::getline(flagList, flag, ',');) {
    if (flag == "runtime") {
      options.flags |= static_cast<std::uint32_t>(security::CodeFlag::runtime);
    } else {
      return usage(fmt::format("unknown --options value \"{}\" (known: runtime)", flag));
    }
  }

  security::SigningIdentity identity;
  // chainPath is empty when --chain was not given.
  if (auto problem = security::loadSigningIdentity(keyPath, certPath, chainPath, identity); !problem.ok()) {
    fmt::print(stderr, "quorbi-codesign: {}\n", problem.text());
    return kExitFailure;
  }
  if (!tsaUrl.empty()) {
    // The token is fetched for the new signature before the file is
    // written, so a failed fetch leaves the file as it was.
    options.timestamp = [&tsaUrl](std::vector<unsigned char>& block) -> security::Result {
      std::vector<unsigned char> request, reply;
      if (auto problem = security::makeTimestampRequest(block, request); !problem.ok()) return problem;
      if (auto problem = fetchTimestampReply(tsaUrl, request, reply)) {
        return {security::Status::timestampNotFetched, *problem};
      }
      if (auto problem = security::attachTimestampReply(reply, request, block); !problem.ok()) {
        // Puts the authority's URL in front of the message, since the failure concerns its answer
        // and not the file being signed.
        return std::move(problem).within(tsaUrl + ": ");
      }
      return {};
    };
  }
  const std::string& file = arguments.operands.front();
  if (auto problem = security::signFile(file, identity, options); !problem.ok()) {
    fmt::print(stderr, "quorbi-codesign: {}\n", problem.text());
    return kExitFailure;
  }
  fmt::print("{}: signed as {}\n", file, identifier);
  if (!tsaUrl.empty()) fmt::print("{}: timestamp attached\n", file);
  return 0;
}

// First half of the offline route: the request written here goes to an authority by other means,
// and its answer comes back through sign --timestamp-reply. The file must not be signed again in
// between, because the reply belongs to the signature it holds now.
int runTimestampQuery(const Arguments& arguments) {
  std::string outPath;
  if (auto problem = singleOption(arguments, "out", outPath)) return usage(*problem);
  // Refuses when standard output is a terminal; a pipe or a redirection is accepted. An empty
  // --out value is treated like an absent one.
  if (outPath.empty() && ::isatty(STDOUT_FILENO) == 1) {
    return usage("the request is binary: give --out or redirect the output");
  }
  std::vector<unsigned char> block, request;
  if (auto problem = security::storedSignatureBlock(arguments.operands.front(), block); !problem.ok()) {
    fmt::print(stderr, "quorbi-codesign: {}\n", problem.text());
    return kExitFailure;
  }
  if (auto problem = security::makeTimestampRequest(block, request); !problem.ok()) {
    fmt::print(stderr, "quorbi-codesign: {}\n", problem.text());
    return kExitFailure;
  }
  // Opened after the request has been built, so an unsigned or unreadable FILE does not truncate
  // an existing output file.
  std::FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
  if (out == nullptr) {
    fmt::print(stderr, "quorbi-codesign: cannot write {}\n", outPath);
    return kExitFailure;
  }
  const bool written = std::fwrite(request.data(), 1, request.size(), out) == request.size();
  // Buffered data may fail to reach the disk only at this point, so the result counts as much as
  // that of fwrite. It is computed even after a short write, so that the opened file is closed.
  // Standard output is flushed but left open, because finish still uses it.
  const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (!written || !closed) {
    fmt::print(stderr, "quorbi-codesign: cannot write {}\n", outPath.empty() ? "the request" : outPath);
    return kExitFailure;
  }
  return 0;
}

// Reads in binary mode, so the bytes arrive unchanged, and assigns out after the reading is done.
// For an empty file the insertion sets failbit on text, not on stream, so the result is an empty
// string and no error.
std::optional<std::string> readText(const std::string& path, std::string& out) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return fmt::format("cannot read {}", path);
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) return fmt::format("cannot read {}", path);
  out = std::move(text).str();
  return std::nullopt;
}

// Read through rdbuf(), as readText is: GCC 12 at -O3 takes istreambuf_iterator's inlined
// buffer pointers for possible null dereferences, which fails the release build.
std::optional<std::string> readBytes(const std::string& path, std::vector<unsigned char>& out) {
  std::string text;
  if (auto problem = readText(path, text)) return problem;
  out.assign(text.begin(), text.end());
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

// The requirement a verify checks, and the words its verdict names it with.
struct CheckedRequirement {
  // Kept apart from an empty string: "--requirement" with an empty value still sets a text, which
  // is then passed on to the check.
  std::optional<std::string> text;  // none: the signature alone
  std::string_view description;     // "the requirement", "the helper's client requirement", ...

  [[nodiscard]] std::string named() const {
    return text ? fmt::format("{}: {}", description, *text) : std::string("no requirement checked");
  }
};

// Settles three inputs in turn, the requirement, the code-signing anchors and the timestamping
// anchors, then makes one call to CodeSigning::check and words its outcome. Verdicts go to
// standard output; misuse and unreadable anchor files go to standard error. A file found invalid
// and an anchor file that cannot be read both give status 1.
int runVerify(const Arguments& arguments) {
  const bool asClient = !optionValues(arguments, "as-client").empty();
  const bool asSidecar = !optionValues(arguments, "as-sidecar").empty();
  CheckedRequirement requirement;
  std::string requirementText;
  if (auto problem = singleOption(arguments, "requirement", requirementText)) return usage(*problem);
  if (!optionValues(arguments, "requirement").empty()) requirement = {requirementText, "the requirement"};
  if (asClient || asSidecar) {
    // The helper's own check: its compiled-in requirement under its compiled-in anchors, which
    // are this build's, so nothing may replace either.
    if (asClient && asSidecar) return usage("--as-client and --as-sidecar exclude each other");
    // Tests all three options before the compiled-in requirement is put in place, so a conflict is
    // reported instead of one side quietly winning. For example, --as-client with --anchor names
    // both options in the message.
    for (const std::string_view other : {"requirement", "anchor", "tsa-anchor"}) {
      if (!optionValues(arguments, other).empty()) {
        return usage(fmt::format("--{} checks the helper's own requirement and anchors: --{} cannot be given with it",
                                 asClient ? "as-client" : "as-sidecar", other));
      }
    }
    requirement = asClient ? CheckedRequirement{std::string(HelperConstants::kClientRequirement),
                                                "the helper's client requirement"}
                           : CheckedRequirement{std::string(HelperConstants::kSidecarRequirement),
                                                "the helper's sidecar requirement"};
  }

  // Declared at function level because anchors may point to it until the check has run.
  security::TrustStore custom;
  const security::TrustStore* anchors = nullptr;
  const std::vector<std::string> anchorFiles = optionValues(arguments, "anchor");
  // Files given with --anchor replace the compiled-in anchors; they are not added to them.
  if (anchorFiles.empty()) {
    anchors = security::TrustStore::compiledIn();
  } else {
    std::string pem;
    if (auto problem = readAnchorFiles(anchorFiles, pem)) {
      fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
      return kExitFailure;
    }
    // The pointer is set only after a successful load, so a partly filled store is not used.
    // Otherwise it stays null and is passed to the check that way, whereas an unreadable file has
    // already returned above.
    if (security::TrustStore::fromPem(pem, custom) == security::Status::ok) anchors = &custom;
  }
  security::TrustStore customTimestamping;
  const security::TrustStore* timestampAnchors = nullptr;
  const std::vector<std::string> timestampAnchorFiles = optionValues(arguments, "tsa-anchor");
  // Chosen independently of the code-signing anchors: giving --anchor alone leaves the compiled-in
  // timestamping roots in use, and the other way round.
  if (timestampAnchorFiles.empty()) {
    timestampAnchors = security::TrustStore::compiledInTimestamping();
  } else {
    std::string pem;
    if (auto problem = readAnchorFiles(timestampAnchorFiles, pem)) {
      fmt::print(stderr, "quorbi-codesign: {}\n", *problem);
      return kExitFailure;
    }
    // The explicit use tells the loader that these roots are for time-stamping, unlike the call
    // for --anchor, which leaves the argument at its default.
    if (security::TrustStore::fromPem(pem, customTimestamping, security::AnchorUse::timestamping) ==
        security::Status::ok) {
      timestampAnchors = &customTimestamping;
    }
  }

  const std::string& file = arguments.operands.front();
  // Authority roots that were named but do not load fail the check, whatever
  // the file, as code-signing anchors that do not load do.
  if (!timestampAnchorFiles.empty() && timestampAnchors == nullptr) {
    fmt::print("{}: invalid: {} ({})\n", file,
               statusLine(security::code(security::Status::timestampAnchorsUnavailable)), requirement.named());
    return kExitFailure;
  }
  // A view into requirement.text, so requirement must not be changed or go away before the check
  // returns.
  std::optional<std::string_view> checked;
  if (requirement.text) checked = *requirement.text;
  const CodeSigning::Outcome outcome = CodeSigning::check(file, checked, anchors, timestampAnchors);
  const std::string status = statusLine(security::code(outcome.status));
  if (outcome.passed()) {
    // The two wordings keep a bare signature check from being read as proof of who signed: without
    // a requirement the line says "signature only".
    if (requirement.text) {
      fmt::print("{}: valid and satisfies {}\n", file, requirement.named());
    } else {
      fmt::print("{}: valid, signature only ({})\n", file, requirement.named());
    }
    return 0;
  }
  // The step tells which part of the check stopped, and so whether the message is about the file
  // or about the requirement text. A new Step needs a case here, or its failure would give status
  // 1 with no line printed.
  switch (outcome.step) {
    case CodeSigning::Step::staticCode:
      fmt::print("{}: cannot open as code: {}\n", file, status);
      break;
    case CodeSigning::Step::requirement:
      fmt::print("requirement does not compile: {}\n", status);
      break;
    case CodeSigning::Step::validity:
      fmt::print("{}: invalid: {} ({})\n", file, status, requirement.named());
      break;
  }
  return kExitFailure;
}

// Adapts runCheckClient to the signature that the command table expects.
int runCheckClientCommand(const Arguments& arguments) { return runCheckClient(arguments.operands.front()); }

// Reads and prints the signature's contents without judging them, so status 0 means that the
// signature could be read, not that it is valid. The last line printed says so to the user.
int runDisplay(const Arguments& arguments) {
  const std::string& file = arguments.operands.front();
  security::StaticCode code;
  security::ParsedSignature signature;
  std::uint64_t blockOffset = 0;
  security::Status status = security::StaticCode::createWithPath(file, code);
  // Runs only if the file opened as code, so status keeps the first failure for the message below.
  if (status == security::Status::ok) status = security::readSignature(code, signature, blockOffset);
  if (status != security::Status::ok) {
    fmt::print("{}: no readable signature: {}\n", file, statusLine(security::code(status)));
    return kExitFailure;
  }
  const security::SignatureDescription description = security::describeSignature(signature);
  fmt::print("Executable: {}\n", file);
  fmt::print("Identifier: {}\n", description.identifier);
  fmt::print("Team: {}\n", description.teamIdentifier);
  // Tests the runtime bit alone; other bits that may be set are not shown, and the line then reads
  // "none".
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

// The table is built on the first call and kept, so each call returns the same vector. main
// depends on that: it compares an iterator from one call with the end() of another and keeps the
// iterator for the rest of the run. The order of the rows is the order in the usage text.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"sign",
       "quorbi-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID "
       "[--options runtime] [--tsa URL] FILE\n"
       "quorbi-codesign sign --timestamp-reply REPLY.tsr FILE",
       "Signs FILE in place (an earlier signature is replaced), or attaches a time-stamping\n"
       "authority's reply to the signature it has.\n"
       "  --key KEY.pem               the team's private key\n"
       "  --cert CERT.pem             the team's code-signing leaf certificate\n"
       "  --chain CHAIN.pem           intermediate certificates to carry\n"
       "  --identifier ID             the signing identifier\n"
       "  --options runtime           mark the code as using the hardened runtime\n"
       "  --tsa URL                   timestamp the signature through this RFC 3161 authority\n"
       "  --timestamp-reply REPLY.tsr attach this reply instead of signing\n",
       {{"key"}, {"cert"}, {"chain"}, {"identifier"}, {"options"}, {"tsa"}, {"timestamp-reply"}},
       runSign},
      {"timestamp-query", "quorbi-codesign timestamp-query [--out REQUEST.tsq] FILE",
       "Writes the RFC 3161 request for the signature of FILE, for an authority reached by other means.\n"
       "  --out REQUEST.tsq           write it here instead of to standard output\n",
       {{"out"}}, runTimestampQuery},
      {"verify",
       "quorbi-codesign verify [--anchor ROOT.pem ...] [--tsa-anchor ROOT.pem ...] [--requirement TEXT] FILE\n"
       "quorbi-codesign verify --as-client | --as-sidecar FILE",
       "Checks the signature of FILE and prints one line: the verdict and the requirement checked.\n"
       "Exit status 0 when valid, 1 when not.\n"
       "  --anchor ROOT.pem           a trust anchor (default: those compiled into this build)\n"
       "  --tsa-anchor ROOT.pem       a time-stamping authority's root (default: compiled in)\n"
       "  --requirement TEXT          a requirement the signature must satisfy (default: none)\n"
       "  --as-client                 check FILE as the helper checks a client's executable: its\n"
       "                              compiled-in client requirement and anchors\n"
       "  --as-sidecar                the same with the helper's sidecar requirement\n",
       {{"anchor"}, {"tsa-anchor"}, {"requirement"}, {"as-client", true}, {"as-sidecar", true}},
       runVerify},
      {"display", "quorbi-codesign display FILE",
       "Prints what the signature of FILE holds, without checking it.\n", {}, runDisplay},
      {"check-client", "quorbi-codesign check-client PID|FILE",
       "Applies the helper's checks of a client, with its compiled-in requirement, anchors and client\n"
       "group, to the running process PID (as root) or to the executable FILE as an installed client,\n"
       "and prints each check with its outcome. Exit status 0 when every check passes, 1 when one fails.\n",
       {}, runCheckClientCommand},
  };
  return table;
}

}  // namespace

// Deals with the global options first, then finds the command, answers its --help, and finally
// parses and runs it. Results pass through finish, so that lost output changes the exit status.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    fmt::print("{}", usageText());
    return finish(0);
  }
  if (name == "--version") {
    fmt::print("quorbi-codesign (quorbi-helper) {}\n", QUORBI_CODESIGN_VERSION);
    return finish(0);
  }
  const auto command =
      std::find_if(commands().begin(), commands().end(), [name](const Command& c) { return c.name == name; });
  if (command == commands().end()) return usage(fmt::format("unknown command {}", name));
  // Looks for --help before parsing, so that "sign --help" works without a FILE. The scan does not
  // know which words are option values, so a --help standing in a value's place also prints the
  // help. It stops at "--", which makes "display -- --help" show a file of that name.
  for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::string synopsis;
      appendUsage(synopsis, command->synopsis);
      fmt::print("{}\n{}", synopsis, command->help);
      return finish(0);
    }
  }
  Arguments arguments;
  // Passing the row's own options makes an option of another command an unknown one: "display
  // --key k f" is refused.
  if (auto problem = parseArguments(argc, argv, command->options, arguments)) return usage(*problem);
  return finish(command->run(arguments));
}
