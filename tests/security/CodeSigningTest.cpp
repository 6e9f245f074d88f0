// CodeSigning::verify and verifyOpenFile: the three steps in their order,
// the exact message of each, and real verification against the compiled-in
// anchors with the build's development identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "TestPki.h"
#include "core/FileHandle.h"
#include "core/HelperConstants.h"
#include "core/HelperError.h"
#include "security/CodeSigning.h"
#include "security/Signer.h"
#include "security/Status.h"
#include "security/TrustStore.h"
#include "support/OpenDescriptors.h"

namespace {

using security::Status;

// Used where the table wants some other step to decide: the tests below never expect this text to
// fail parsing.
const std::string validRequirement = "anchor apple generic";
// One word shorter than the text above, and the tables expect requirementSyntax for it, so it
// stops a check at the requirement step.
const std::string brokenRequirement = "anchor apple";

// Turns the throwing interface into a value the tables can compare: nullopt when verify returns
// normally, otherwise the message of the HelperError. An exception of another type is not caught
// here and fails the test.
std::optional<std::string> verifyMessage(const std::string& path, const std::string& requirement) {
  try {
    CodeSigning::verify(path, requirement);
    return std::nullopt;
  } catch (const core::HelperError& error) {
    // These two stay EXPECT because the function returns a value, and gtest's ASSERT macros need a
    // void function.
    EXPECT_EQ(error.errorCase(), core::HelperError::Case::codeSigning);
    // Checking the fixed prefix here for each failure lets the tests spell out just the part after
    // it.
    EXPECT_EQ(error.description(), "Sidecar signature check failed: " + error.message());
    return error.message();
  }
}

// Expected messages take their number from the enum through this, so they would follow a
// renumbering. StatusIsWrittenInSignedDecimal is the test that pins a literal value.
std::string status(Status value) { return std::to_string(security::code(value)); }

// Runs the test in a fresh temporary directory, so relative paths can be tested.
class CodeSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be read before the next line changes it. The working directory belongs to the whole
    // process, so a later test would inherit a change that was not undone.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the fixture's members are destroyed, so the process has left dir_ by the time that
  // object goes away.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // Signs a copy of some code with the development identity, or skips when
  // this build does not trust it.
  void signWithDevelopmentIdentity(const std::string& path, const std::string& identifier) {
    // GTEST_SKIP returns from this helper alone and not from the test that called it, which is why
    // callers test IsSkipped() straight afterwards.
    if (QUORBI_DEV_ANCHOR_EMBEDDED == 0) GTEST_SKIP() << "the development root is not a compiled-in anchor";
    security::SigningIdentity identity;
    const std::string dir = QUORBI_DEV_IDENTITY_DIR;
    security::Result problem = security::loadSigningIdentity(dir + "/team.key", dir + "/team.pem", "", identity);
    ASSERT_TRUE(problem.ok()) << problem.text();
    // The plain code must be on disk first, because signFile is given a path, and the tests then
    // verify that same path.
    TestPki::writeFile(path, TestPki::sampleCode());
    security::SigningOptions options;
    options.identifier = identifier;
    problem = security::signFile(path, identity, options);
    ASSERT_TRUE(problem.ok()) << problem.text();
  }

  // gtest builds a new fixture object for each test, so files such as "sidecar" and "unsigned"
  // never carry over from one test to the next.
  TestPki::TempDir dir_;
  std::filesystem::path previous_;
};

// Several rows combine two faults to show which step reports first: the path is opened, then the
// requirement is parsed, then the signature is judged. A missing file with a broken requirement
// therefore reports codeNotFound, and an unsigned file with a broken requirement reports
// requirementSyntax.
TEST_F(CodeSigningTest, MessagesOfEachStep) {
  // Serves twice: as a path that is not a regular file, and as the middle part of
  // "subdir/../unsigned", which resolves only if the directory exists.
  ASSERT_EQ(::mkdir("subdir", 0755), 0);
  TestPki::writeFile("unsigned", TestPki::sampleCode(1000));
  const struct {
    const char* name;
    std::string path;
    std::string requirement;
    std::string message;
  } rows[] = {
      {"missing path", "./no-such-file", validRequirement,
       "SecStaticCodeCreateWithPath failed (OSStatus " + status(Status::codeNotFound) + ")"},
      {"missing path wins over a broken requirement", "./no-such-file", brokenRequirement,
       "SecStaticCodeCreateWithPath failed (OSStatus " + status(Status::codeNotFound) + ")"},
      {"directory", "./subdir", validRequirement,
       "SecStaticCodeCreateWithPath failed (OSStatus " + status(Status::notRegularFile) + ")"},
      {"directory, absolute", (dir_.path() / "subdir").string(), brokenRequirement,
       "SecStaticCodeCreateWithPath failed (OSStatus " + status(Status::notRegularFile) + ")"},
      {"broken requirement on a file that opens", "./unsigned", brokenRequirement,
       "SecRequirementCreateWithString failed (OSStatus " + status(Status::requirementSyntax) + ")"},
      {"bad string in the requirement", "unsigned", "identifier \"a",
       "SecRequirementCreateWithString failed (OSStatus " + status(Status::requirementBadString) + ")"},
      {"unsigned, path kept as passed", "./unsigned", validRequirement,
       "requirement not satisfied for ./unsigned (OSStatus " + status(Status::unsignedCode) + ")"},
      {"unsigned, path not standardised", "subdir/../unsigned", validRequirement,
       "requirement not satisfied for subdir/../unsigned (OSStatus " + status(Status::unsignedCode) + ")"},
      {"unsigned, helper's own requirement", ".//unsigned", std::string(HelperConstants::kSidecarRequirement),
       "requirement not satisfied for .//unsigned (OSStatus " + status(Status::unsignedCode) + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A nullopt never equals a string, so a row that verifies by mistake fails here too.
    EXPECT_EQ(verifyMessage(row.path, row.requirement), row.message);
  }
}

TEST_F(CodeSigningTest, StatusIsWrittenInSignedDecimal) {
  const std::optional<std::string> message = verifyMessage("missing", validRequirement);
  // Stops the test before the dereference below if verify unexpectedly succeeded.
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "SecStaticCodeCreateWithPath failed (OSStatus -1002)");
}

TEST_F(CodeSigningTest, SignedByAnotherRootIsRefused) {
  TestPki::Identity root = TestPki::makeRoot("Not Compiled In");
  TestPki::CertificateProfile profile;
  // Gives the foreign leaf the expected team identifier, and the code below gets the expected
  // identifier as well, so the root is what sets it apart from a genuine sidecar.
  profile.organizationalUnit = std::string(HelperConstants::kTeamIdentifier);
  TestPki::Identity leaf = TestPki::issue(root, profile);
  TestPki::writeFile("foreign", TestPki::sampleCode());
  security::SigningOptions options;
  options.identifier = "io.quorbi.desktop";
  // Signing succeeds with a chain that verification will refuse; trust is decided when the file is
  // checked.
  ASSERT_TRUE(security::signFile("foreign", TestPki::signingIdentity(leaf), options).ok());
  EXPECT_EQ(verifyMessage("./foreign", std::string(HelperConstants::kSidecarRequirement)),
            "requirement not satisfied for ./foreign (OSStatus " + status(Status::untrustedChain) + ")");
}

TEST_F(CodeSigningTest, DevelopmentIdentityPassesTheHelpersRequirements) {
  signWithDevelopmentIdentity("sidecar", "io.quorbi.desktop");
  // When the helper skips, it returns before writing the file, so going on would report a missing
  // file instead of a skip.
  if (IsSkipped()) return;
  const std::string authorisedClient = "anchor apple generic and identifier \"io.quorbi.desktop\" and "
                                       "certificate leaf[subject.OU] = \"" +
                                       std::string(HelperConstants::kTeamIdentifier) + "\"";
  EXPECT_EQ(verifyMessage("./sidecar", std::string(HelperConstants::kSidecarRequirement)), std::nullopt);
  EXPECT_EQ(verifyMessage("./sidecar", std::string(HelperConstants::kClientRequirement)), std::nullopt);
  EXPECT_EQ(verifyMessage("./sidecar", authorisedClient), std::nullopt);
  // The signed identifier is a prefix of this one, so the row also shows that identifiers are
  // compared whole.
  EXPECT_EQ(verifyMessage("./sidecar", "identifier \"io.quorbi.desktop.helper\""),
            "requirement not satisfied for ./sidecar (OSStatus " + status(Status::requirementNotMet) + ")");
  EXPECT_EQ(verifyMessage("./sidecar", "certificate leaf[subject.OU] = \"OTHERTEAM1\""),
            "requirement not satisfied for ./sidecar (OSStatus " + status(Status::requirementNotMet) + ")");

  // Same certificate and chain as before, with a different identifier, so the identifier clause
  // alone makes authorisedClient fail.
  signWithDevelopmentIdentity("other", "io.quorbi.other");
  EXPECT_EQ(verifyMessage("./other", authorisedClient),
            "requirement not satisfied for ./other (OSStatus " + status(Status::requirementNotMet) + ")");
}

// The path and the file size stay the same throughout, so an answer remembered by either would
// show up as a wrong result in the second or third check.
TEST_F(CodeSigningTest, EveryCallReadsTheFileAgain) {
  signWithDevelopmentIdentity("sidecar", "io.quorbi.desktop");
  if (IsSkipped()) return;
  const std::string requirement(HelperConstants::kSidecarRequirement);
  EXPECT_EQ(verifyMessage("sidecar", requirement), std::nullopt);
  std::vector<unsigned char> bytes = TestPki::readFile("sidecar");
  // Flips a single bit. The offset must lie inside the signed file, and in content the signature
  // covers, for the result to be contentModified.
  bytes[4242] ^= 0x20;
  TestPki::writeFile("sidecar", bytes);
  EXPECT_EQ(verifyMessage("sidecar", requirement),
            "requirement not satisfied for sidecar (OSStatus " + status(Status::contentModified) + ")");
  // The same XOR undoes itself: a byte of 0x41 became 0x61 and is now 0x41 again. The last check
  // then shows that a refusal is not remembered either.
  bytes[4242] ^= 0x20;
  TestPki::writeFile("sidecar", bytes);
  EXPECT_EQ(verifyMessage("sidecar", requirement), std::nullopt);
}

// Unlike verify, verifyOpenFile works on a descriptor the caller opened and returns the status
// number, with 0 for success.
TEST_F(CodeSigningTest, VerifyOpenFileStatusesAndOffset) {
  signWithDevelopmentIdentity("sidecar", "io.quorbi.desktop");
  if (IsSkipped()) return;
  TestPki::writeFile("unsigned", TestPki::sampleCode(1000));
  ASSERT_EQ(::mkdir("subdir", 0755), 0);
  const std::string requirement(HelperConstants::kClientRequirement);
  const struct {
    const char* name;
    const char* path;
    std::string requirement;
    Status expected;
  } rows[] = {
      {"valid", "sidecar", requirement, Status::ok},
      {"unsigned", "unsigned", requirement, Status::unsignedCode},
      {"directory", "subdir", requirement, Status::notRegularFile},
      {"broken requirement", "sidecar", brokenRequirement, Status::requirementSyntax},
      {"other identifier", "sidecar", "identifier \"io.quorbi.other\"", Status::requirementNotMet},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A directory can be opened read-only too, so that row gets past the assertion below and the
    // refusal has to come from verifyOpenFile.
    core::FileHandle fd(::open(row.path, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(CodeSigning::verifyOpenFile(fd.get(), row.requirement), security::code(row.expected));
  }
  core::FileHandle fd(::open("sidecar", O_RDONLY | O_CLOEXEC));
  // Starts away from the beginning: the check must still see the whole file, and must leave the
  // offset at 99 afterwards.
  ASSERT_EQ(::lseek(fd.get(), 99, SEEK_SET), 99);
  EXPECT_EQ(CodeSigning::verifyOpenFile(fd.get(), requirement), 0);
  // Seeking by 0 from the current position reports the offset without moving it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 99);
  // An invalid descriptor gives a status like the other failures, not an exception.
  EXPECT_EQ(CodeSigning::verifyOpenFile(-1, requirement), security::code(Status::codeOpenFailed));
}

TEST_F(CodeSigningTest, NoCheckLeavesADescriptorBehind) {
  // Whatever step decides, the check closes what it opened and leaves the
  // caller's descriptor open and where it was.
  signWithDevelopmentIdentity("sidecar", "io.quorbi.desktop");
  if (IsSkipped()) return;
  TestPki::writeFile("unsigned", TestPki::sampleCode(1000));
  auto openDescriptors = [] { return quorbi::testing::descriptorCount(); };
  const struct {
    const char* name;
    const char* path;
    std::string requirement;
    // The step expected to decide, compared for failing rows only.
    CodeSigning::Step step;
    Status expected;
  } rows[] = {
      {"valid", "sidecar", validRequirement, CodeSigning::Step::validity, Status::ok},
      {"unsigned", "unsigned", validRequirement, CodeSigning::Step::validity, Status::unsignedCode},
      {"broken requirement", "sidecar", brokenRequirement, CodeSigning::Step::requirement, Status::requirementSyntax},
      {"missing", "missing", validRequirement, CodeSigning::Step::staticCode, Status::codeNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted anew for each row, so one row's leak is not blamed on the next.
    const auto before = openDescriptors();
    // check reports the step and the status as data, so the test can see which step decided
    // without parsing a message.
    const CodeSigning::Outcome byPath = CodeSigning::check(row.path, row.requirement, security::TrustStore::compiledIn());
    EXPECT_EQ(byPath.status, row.expected);
    if (row.expected != Status::ok) {
      EXPECT_EQ(byPath.step, row.step);
    }
    EXPECT_EQ(openDescriptors(), before);
    // There is no file to open here, so the descriptor half of the row does not apply.
    if (row.expected == Status::codeNotFound) continue;
    core::FileHandle fd(::open(row.path, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // A second baseline that includes fd. An equal count afterwards means that nothing was leaked
    // and that the caller's descriptor was not closed.
    const auto withCallers = openDescriptors();
    EXPECT_EQ(CodeSigning::verifyOpenFile(fd.get(), row.requirement), security::code(row.expected));
    EXPECT_EQ(openDescriptors(), withCallers);
    // lseek returns -1 on a closed descriptor, and a fresh one starts at 0, so this one comparison
    // covers both open and unmoved.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the caller's descriptor must stay open and unmoved";
  }
}

// An identity read from the build's development identity directory.
TestPki::Identity developmentIdentity(const std::string& name) {
  const std::string dir = QUORBI_DEV_IDENTITY_DIR;
  // The name selects a key and certificate pair, so "tsa" reads tsa.key and tsa.pem.
  return TestPki::loadIdentity(dir + "/" + name + ".key", dir + "/" + name + ".pem");
}

TEST_F(CodeSigningTest, TimestampedCodeOutlivesItsCertificate) {
  // The helper's own check, with its compiled-in anchors, for a sidecar
  // (verify) and a client (verifyOpenFile): a team certificate of the
  // development root that has expired, and a token of the development
  // authority from while it was valid. The development roots are as young
  // as the build tree, so the certificate's life starts when the youngest
  // of them does and ends two seconds ago.
  if (QUORBI_DEV_ANCHOR_EMBEDDED == 0 || QUORBI_DEV_TSA_ANCHOR_EMBEDDED == 0) {
    GTEST_SKIP() << "the development roots are not compiled-in anchors";
  }
  const TestPki::Identity root = developmentIdentity("root");
  const TestPki::Identity authority = developmentIdentity("tsa");
  const std::time_t now = std::time(nullptr);
  // Raised by the loop to the later of the two start dates, so that both certificates are already
  // valid at that time.
  std::time_t start = 0;
  for (X509* certificate : {root.certificate.get(), authority.certificate.get()}) {
    struct tm broken {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(certificate), &broken), 1);
    // Certificate times are in UTC. timegm reads the fields that way, while mktime would shift
    // them by the local time zone.
    start = std::max(start, ::timegm(&broken));
  }
  // Leaves room for the times used below. At an age of 6 seconds the certificate lives from now -
  // 6 to now - 2, and the good token at start + 2 falls on now - 4, inside that span.
  if (now - start < 6) GTEST_SKIP() << "the development identity is only seconds old";
  TestPki::CertificateProfile profile;
  profile.commonName = "Expired development team";
  profile.organizationalUnit = std::string(HelperConstants::kTeamIdentifier);
  // Both bounds are offsets from the present, so a root that began 100 seconds ago gives -100
  // here.
  profile.notBeforeSeconds = static_cast<long>(start - now);
  profile.notAfterSeconds = -2;
  const TestPki::Identity expired = TestPki::issue(root, profile);

  security::SigningOptions options;
  options.identifier = "io.quorbi.desktop";
  TestPki::writeFile("client", TestPki::sampleCode());
  ASSERT_TRUE(security::signFile("client", TestPki::signingIdentity(expired), options).ok());
  // Both stamped files are built from these bytes, so the three files carry the same signature and
  // differ only in their token.
  const std::vector<unsigned char> plain = TestPki::readFile("client");
  TestPki::TokenProfile token;
  // Held as a pointer, so authority must stay alive until both tokens are made.
  token.authority = &authority;
  // Ties the token to this particular signature; the second token reuses it and changes only the
  // time.
  token.imprint = TestPki::signatureImprintOf(plain);
  token.time = start + 2;
  TestPki::writeFile("stamped", TestPki::withTimestampTokens(plain, {TestPki::makeTimestampToken(token)}));
  // The clock is read again because signing took time. One second ago is still later than the
  // certificate's end, so this token proves a moment when the certificate had already expired.
  token.time = std::time(nullptr) - 1;
  TestPki::writeFile("late", TestPki::withTimestampTokens(plain, {TestPki::makeTimestampToken(token)}));

  const std::string sidecarRequirement(HelperConstants::kSidecarRequirement);
  const std::string clientRequirement(HelperConstants::kClientRequirement);
  // Without a token the expired certificate is refused as such, a token from its lifetime rescues
  // it, and a token from after its end gets a status of its own.
  const struct {
    const char* path;
    Status expected;
  } rows[] = {
      {"stamped", Status::ok},
      {"client", Status::certificateExpired},
      {"late", Status::timestampOutsideValidity},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::optional<std::string> expectedMessage =
        row.expected == Status::ok ? std::nullopt
                                   : std::optional<std::string>("requirement not satisfied for " + std::string(row.path) +
                                                                " (OSStatus " + status(row.expected) + ")");
    EXPECT_EQ(verifyMessage(row.path, sidecarRequirement), expectedMessage);
    core::FileHandle fd(::open(row.path, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Both entry points must reach the same status for a file, each with the requirement for its
    // own role.
    EXPECT_EQ(CodeSigning::verifyOpenFile(fd.get(), clientRequirement), security::code(row.expected));
  }
}

}  // namespace
