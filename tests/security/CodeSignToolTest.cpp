// quorbi-codesign as a user runs it: sign in place (mode kept, an earlier
// signature replaced), verify's exit codes, display, and that the block it
// writes is standard CMS that `openssl cms -verify` accepts; timestamps from
// a local authority made with `openssl ts -reply`, offline and over HTTP on
// loopback, and read back by `openssl ts -verify`.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "TestPki.h"
#include "core/HelperConstants.h"
#include "security/CodeDirectory.h"
#include "security/SignatureBlock.h"
#include "support/Eventually.h"

namespace {

// Drives the signing tool through the shell and judges it from outside, by exit code, printed text
// and the bytes it leaves in files. Each test gets a fixture with a fresh temporary directory,
// into which SetUp writes a root certificate and a leaf certificate with its key; the tests then
// sign sample code there and verify, display or take it apart again. Most commands go through run,
// while tests that care which stream a text went to redirect the two streams themselves. The
// timestamp fixture builds on the first one and adds a second, separate root for a local
// authority. A file has to be signed before a timestamp can be asked for, because the request is
// made from the signature.
struct CommandResult {
  // -1 when the shell did not exit normally, which matches none of the codes 0, 1 and 2 the tests
  // expect.
  int exitCode;
  // Standard output and standard error in one text, so this result cannot tell which stream a
  // message used.
  std::string output;
};

// Read through rdbuf(): GCC 12 at -O3 takes istreambuf_iterator's inlined buffer pointers
// for possible null dereferences, which fails the release build.
std::string readText(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error, so a test that expects
  // empty text does not prove that the file exists.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Runs a shell command line built only from test-made paths.
CommandResult run(const std::string& command) {
  // The output goes to a directory of its own, removed on return, so a command leaves no extra
  // file in the fixture's directory; SignKeepsModeAndReplacesTheSignature counts the entries
  // there.
  TestPki::TempDir out;
  const std::string outputFile = out.file("output");
  const int status = std::system((command + " >" + outputFile + " 2>&1").c_str());
  // The status is the shell's. A tool killed by a signal shows either as -1 or as the shell's own
  // code of 128 plus the signal number, and both fail a comparison with 0, 1 or 2.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(outputFile)};
}

// A command, its exit code and a text its output must contain.
struct OutputRow {
  // Shown by SCOPED_TRACE when a check of this row fails.
  const char* name;
  std::string command;
  // In these tables 1 stands for an operation or verdict that failed and 2 for a command line the
  // tool would not accept.
  int exitCode;
  // Searched for anywhere in the merged output, so it may be a bare status such as "-3025"; an
  // empty text would match all output.
  const char* outputHas;
};

// Uses only EXPECT checks, so a row that fails does not keep the later rows from running.
void expectOutputs(std::span<const OutputRow> rows) {
  for (const OutputRow& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandResult result = run(row.command);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.output;
    EXPECT_NE(result.output.find(row.outputHas), std::string::npos) << result.output;
  }
}

// Single quotes keep the shell from touching spaces and double quotes inside. The text itself must
// not contain a single quote, for none is escaped.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class CodeSignToolTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the keys and files are made anew and
  // no test sees what another one signed.
  void SetUp() override {
    root_ = TestPki::makeRoot("Tool Root");
    TestPki::CertificateProfile profile;
    // The organizational unit is what the tool reports as the team; DisplayShowsWhatWasSigned
    // looks for this same value.
    profile.organizationalUnit = "TOOLTEAM01";
    leaf_ = TestPki::issue(root_, profile);
    writePem(dir_.file("root.pem"), TestPki::toPem(root_.certificate.get()));
    writePem(dir_.file("leaf.pem"), TestPki::toPem(leaf_.certificate.get()));
    // A failed ASSERT inside writeKey returns only from writeKey. The wrapper makes SetUp stop as
    // well, so that no test goes on without its key.
    ASSERT_NO_FATAL_FAILURE(writeKey(dir_.file("leaf.key"), leaf_.key.get()));
  }

  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before a command can read it.
  static void writePem(const std::string& path, const std::string& pem) { std::ofstream(path) << pem; }
  // Returns void because ASSERT_EQ needs that; callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // notice a failure.
  static void writeKey(const std::string& path, EVP_PKEY* key) {
    security::BioPtr bio(BIO_new_file(path.c_str(), "w"));
    // No cipher and no passphrase: the key is written unencrypted, so the tool can load it without
    // asking for anything.
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }

  // A signed file "program" and an unsigned "unsigned" beside it, the same
  // 5000 bytes of code each.
  void makeSignedAndUnsigned() const {
    // Both files get sampleCode(5000), so a verdict that differs between them comes from the
    // signature and not from the code.
    TestPki::writeFile(dir_.file("program"), TestPki::sampleCode(5000));
    ASSERT_EQ(run(sign(dir_.file("program"))).exitCode, 0);
    TestPki::writeFile(dir_.file("unsigned"), TestPki::sampleCode(5000));
  }

  std::string tool() const { return quoted(QUORBI_CODESIGN_TOOL); }
  // The extra text goes into the command line unquoted, before the file operand, so it can hold
  // several options; a value with spaces in it must bring its own quotes. Left empty, it only adds
  // a space.
  std::string sign(const std::string& file, const std::string& extra = "") const {
    return tool() + " sign --key " + quoted(dir_.file("leaf.key")) + " --cert " + quoted(dir_.file("leaf.pem")) +
           " --identifier io.quorbi.desktop " + extra + " " + quoted(file);
  }
  // Takes this test's root as the anchor for the team's signature. No timestamp anchor is given
  // unless the caller adds one, which is why a stamped file fails here with -3107 in the offline
  // timestamp test.
  std::string verify(const std::string& file, const std::string& extra = "") const {
    return tool() + " verify --anchor " + quoted(dir_.file("root.pem")) + " " + extra + " " + quoted(file);
  }

  // Holds all files of one test and is removed with the fixture, after the test body's own locals
  // are gone.
  TestPki::TempDir dir_;
  TestPki::Identity root_, leaf_;
};

TEST_F(CodeSignToolTest, SignKeepsModeAndReplacesTheSignature) {
  const std::string file = dir_.file("program");
  const std::vector<unsigned char> original = TestPki::sampleCode(100000);
  TestPki::writeFile(file, original);
  // The set-user-ID bit is part of the mode on purpose: Linux can clear it when a file is written
  // or changes owner, so a tool that rewrites the file could lose it while the ordinary permission
  // bits survive.
  ASSERT_EQ(::chmod(file.c_str(), 04751), 0);
  // Signed first with the runtime option and then without it, so the second signature has
  // different content from the first.
  ASSERT_EQ(run(sign(file, "--options runtime")).exitCode, 0);
  const std::vector<unsigned char> once = TestPki::readFile(file);
  ASSERT_EQ(run(sign(file)).exitCode, 0);
  const std::vector<unsigned char> twice = TestPki::readFile(file);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-ID and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 04751u);
  // The block is only a place for split to write to, and the second call overwrites the first
  // result; what is compared is the code in front of it.
  std::vector<unsigned char> strippedOnce, strippedTwice, block;
  ASSERT_TRUE(TestPki::split(once, strippedOnce, block));
  ASSERT_TRUE(TestPki::split(twice, strippedTwice, block));
  // Signing adds to the file without changing the code: with the signature taken off, the 100000
  // bytes are back exactly.
  EXPECT_EQ(strippedOnce, original);
  EXPECT_EQ(strippedTwice, original);  // the first signature was replaced, not signed over
  EXPECT_EQ(run(verify(file)).exitCode, 0);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++entries;
  // A temporary file left by either signing would make this five. The output files of run lie
  // elsewhere and do not count.
  EXPECT_EQ(entries, 4u);  // root.pem, leaf.pem, leaf.key, program
}

TEST_F(CodeSignToolTest, VerifyExitCodes) {
  ASSERT_NO_FATAL_FAILURE(makeSignedAndUnsigned());
  const std::string file = dir_.file("program"), unsignedFile = dir_.file("unsigned");
  // The requirement texts are quoted twice: the shell removes the single quotes and the tool
  // receives identifier "io.quorbi.desktop" with its double quotes. The statuses tell apart
  // failures that share exit code 1, such as a file that is missing (-1002) and one that is a
  // directory (-1004).
  const OutputRow rows[] = {
      {"valid", verify(file), 0, "valid"},
      {"requirement met", verify(file, "--requirement 'identifier \"io.quorbi.desktop\"'"), 0, "satisfies"},
      {"requirement not met", verify(file, "--requirement 'identifier \"other\"'"), 1, "-3025"},
      {"requirement does not compile", verify(file, "--requirement 'identifier'"), 1, "-2001"},
      {"unsigned", verify(unsignedFile), 1, "-3001"},
      {"missing", verify(dir_.file("missing")), 1, "-1002"},
      {"directory", verify(dir_.path().string()), 1, "-1004"},
      {"no operand", tool() + " verify", 2, "usage"},
      {"unknown option", tool() + " verify --frobnicate x " + quoted(file), 2, "unknown option"},
      {"unknown command", tool() + " frobnicate", 2, "usage"},
  };
  expectOutputs(rows);
}

// What the manual page promises: the verdict, valid or not, is one line on
// standard output; only the tool's own errors go to standard error.
TEST_F(CodeSignToolTest, VerifyPrintsItsVerdictOnStandardOutput) {
  ASSERT_NO_FATAL_FAILURE(makeSignedAndUnsigned());
  const std::string file = dir_.file("program"), unsignedFile = dir_.file("unsigned");
  // OutputRow does not serve here, since it checks one merged text and this test is about which
  // stream the text is on.
  const struct {
    const char* name;
    std::string command;
    int exitCode;
    std::string out;     // the whole of standard output, or its beginning when it ends with "status "
    std::string err;     // the beginning of standard error
  } rows[] = {
      {"valid", verify(file), 0, file + ": valid, signature only (no requirement checked)\n", ""},
      {"requirement met", verify(file, "--requirement 'identifier \"io.quorbi.desktop\"'"), 0,
       file + ": valid and satisfies the requirement: identifier \"io.quorbi.desktop\"\n", ""},
      {"requirement not met", verify(file, "--requirement 'identifier \"other\"'"), 1, file + ": invalid: status ", ""},
      {"unsigned", verify(unsignedFile), 1, unsignedFile + ": invalid: status ", ""},
      {"missing", verify(dir_.file("missing")), 1, dir_.file("missing") + ": cannot open as code: status ", ""},
      {"requirement does not compile", verify(file, "--requirement 'identifier'"), 1,
       "requirement does not compile: status ", ""},
      {"unreadable anchor", tool() + " verify --anchor " + quoted(dir_.file("none.pem")) + " " + quoted(file), 1, "",
       "quorbi-codesign: "},
      {"unknown option", tool() + " verify --frobnicate x " + quoted(file), 2, "", "quorbi-codesign: unknown option"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestPki::TempDir out;
    // Two files in a directory of the row's own, so no row can read what an earlier one left.
    const std::string outFile = out.file("out"), errFile = out.file("err");
    const int status = std::system((row.command + " >" + outFile + " 2>" + errFile).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
    const std::string stdoutText = readText(outFile);
    const std::string stderrText = readText(errFile);
    // An expected text that ends with "status " is a beginning only, since the number and what
    // follows are left open. The newline count then still holds the verdict to one line. Any other
    // text, the empty one included, must match the whole output.
    if (row.out.ends_with("status ")) {
      EXPECT_EQ(stdoutText.rfind(row.out, 0), 0U) << stdoutText;
      EXPECT_EQ(std::count(stdoutText.begin(), stdoutText.end(), '\n'), 1) << stdoutText;
    } else {
      EXPECT_EQ(stdoutText, row.out);
    }
    // An empty expectation means that nothing may be printed at all. It needs its own branch,
    // because as a beginning the empty string would match any output.
    if (row.err.empty()) {
      EXPECT_EQ(stderrText, "");
    } else {
      // rfind with position 0 can match only at the start, so a result of 0 means that the text
      // begins with row.err.
      EXPECT_EQ(stderrText.rfind(row.err, 0), 0U) << stderrText;
    }
  }
}

// Every invalid verdict names what was checked, at the end of its one line.
TEST_F(CodeSignToolTest, AnInvalidVerdictSaysWhichRequirementWasChecked) {
  ASSERT_NO_FATAL_FAILURE(makeSignedAndUnsigned());
  const std::string file = dir_.file("program"), unsignedFile = dir_.file("unsigned");
  // One row with a requirement and one without, as the ending differs: the requirement's own text
  // in the first case, a note that none was checked in the second.
  const struct {
    const char* name;
    std::string command;
    std::string ending;
  } rows[] = {
      {"requirement not met", verify(file, "--requirement 'identifier \"other\"'"),
       " (the requirement: identifier \"other\")\n"},
      {"unsigned, no requirement", verify(unsignedFile), " (no requirement checked)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandResult result = run(row.command);
    EXPECT_EQ(result.exitCode, 1);
    // The expected ending includes the newline, so nothing may follow the parenthesis, on standard
    // error either, since run merges the two.
    EXPECT_TRUE(result.output.ends_with(row.ending)) << result.output;
  }
}

// --help, --version and COMMAND --help answer on standard output with status 0,
// as a user of command-line tools expects; misuse stays status 2 on standard error.
TEST_F(CodeSignToolTest, HelpAndVersionGoToStandardOutput) {
  // The row with "-h" after "--key k.pem" shows that help wins over the other options, with no key
  // file of that name made by the test. After "--" the word --help is an operand, so display looks
  // for a file of that name and exits with 1. For the two misuse rows outBegins is empty and
  // matches anything; what they check is the exit code and that standard error has text.
  const struct {
    const char* name;
    std::string arguments;
    int exitCode;
    std::string outBegins;  // the beginning of standard output
    bool errEmpty;
  } rows[] = {
      {"--version", "--version", 0, "quorbi-codesign (quorbi-helper) ", true},
      {"--help", "--help", 0, "usage: quorbi-codesign sign ", true},
      {"help", "help", 0, "usage: quorbi-codesign sign ", true},
      {"sign --help", "sign --help", 0, "usage: quorbi-codesign sign --key ", true},
      {"sign -h among other options", "sign --key k.pem -h", 0, "usage: quorbi-codesign sign --key ", true},
      {"verify --help", "verify --help", 0, "usage: quorbi-codesign verify ", true},
      {"display --help", "display --help", 0, "usage: quorbi-codesign display FILE\n", true},
      {"timestamp-query --help", "timestamp-query --help", 0, "usage: quorbi-codesign timestamp-query ", true},
      {"a file named --help after --", "display -- --help", 1, "--help: no readable signature", true},
      {"unknown command", "frobnicate", 2, "", false},
      {"no command", "", 2, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestPki::TempDir out;
    const std::string outFile = out.file("out"), errFile = out.file("err");
    const int status = std::system((tool() + " " + row.arguments + " >" + outFile + " 2>" + errFile).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
    const std::string stdoutText = readText(outFile);
    // Only the beginning is compared, so the version number and the rest of a usage text can
    // change without breaking the test.
    EXPECT_EQ(stdoutText.rfind(row.outBegins, 0), 0U) << stdoutText;
    EXPECT_EQ(readText(errFile).empty(), row.errEmpty) << readText(errFile);
  }
  // A command's help lists each of its options.
  const CommandResult verifyHelp = run(tool() + " verify --help");
  // Looks for the option names alone, wherever they stand in the help; a new option of verify has
  // to be added here to be covered.
  for (const char* option : {"--anchor", "--tsa-anchor", "--requirement", "--as-client", "--as-sidecar"}) {
    EXPECT_NE(verifyHelp.output.find(option), std::string::npos) << option << "\n" << verifyHelp.output;
  }
}

// verify --as-client and --as-sidecar apply the helper's own requirement under
// its compiled-in anchors: a leaf of another team under the same root has a
// valid signature, which the helper still refuses.
TEST_F(CodeSignToolTest, VerifyAsTheHelperAppliesItsOwnRequirementAndAnchors) {
  // Without that root compiled in, the files signed below with the development identity would not
  // pass under --as-client or --as-sidecar, so the expected verdicts would not hold.
  if (QUORBI_DEV_ANCHOR_EMBEDDED == 0) GTEST_SKIP() << "the development root is not a compiled-in anchor";
  const std::string identityDir = QUORBI_DEV_IDENTITY_DIR;
  // The root is loaded with its private key, because the test issues a further certificate under
  // it.
  const TestPki::Identity developmentRoot = TestPki::loadIdentity(identityDir + "/root.key", identityDir + "/root.pem");
  TestPki::CertificateProfile otherTeam;
  // The chain of this leaf ends at the same root as the development team's, so the unit is what
  // sets it apart: its signature alone is valid, and the requirement fails with -3025.
  otherTeam.organizationalUnit = "OTHERTEAM1";
  const TestPki::Identity otherLeaf = TestPki::issue(developmentRoot, otherTeam);
  writePem(dir_.file("other.pem"), TestPki::toPem(otherLeaf.certificate.get()));
  ASSERT_NO_FATAL_FAILURE(writeKey(dir_.file("other.key"), otherLeaf.key.get()));

  // Signs a new file with the given identity and returns its path. It uses EXPECT and not ASSERT,
  // since a function that returns a value cannot contain an ASSERT; a failed signing is reported
  // and the rows below then fail too.
  const auto signedWith = [&](const std::string& name, const std::string& key, const std::string& cert) {
    const std::string file = dir_.file(name);
    TestPki::writeFile(file, TestPki::sampleCode(5000));
    EXPECT_EQ(run(tool() + " sign --key " + quoted(key) + " --cert " + quoted(cert) + " --identifier io.quorbi.desktop " +
                  quoted(file))
                  .exitCode,
              0);
    return file;
  };
  const std::string ours = signedWith("ours", identityDir + "/team.key", identityDir + "/team.pem");
  const std::string theirs = signedWith("theirs", dir_.file("other.key"), dir_.file("other.pem"));
  // Our team's OU under a root the helper does not trust (this test's own).
  const std::string untrusted = signedWith("untrusted", dir_.file("leaf.key"), dir_.file("leaf.pem"));
  // The expected lines are built from the helper's own constants, so the test follows a change of
  // the requirement and fails if the tool checks or prints another one.
  const std::string client = std::string(HelperConstants::kClientRequirement);
  const std::string sidecar = std::string(HelperConstants::kSidecarRequirement);

  // The last four rows combine the helper's view with a requirement, an anchor or the other view.
  // They must end with 2 and print nothing on standard output, because a verdict under mixed rules
  // would not be the helper's.
  const struct {
    const char* name;
    std::string command;
    int exitCode;
    std::string out;  // the whole line, or its beginning and end around the status when it has "|"
  } rows[] = {
      {"ours as a client", tool() + " verify --as-client " + quoted(ours), 0,
       ours + ": valid and satisfies the helper's client requirement: " + client + "\n"},
      {"ours as a sidecar", tool() + " verify --as-sidecar " + quoted(ours), 0,
       ours + ": valid and satisfies the helper's sidecar requirement: " + sidecar + "\n"},
      {"another team's, signature only", tool() + " verify " + quoted(theirs), 0,
       theirs + ": valid, signature only (no requirement checked)\n"},
      {"another team's as a client", tool() + " verify --as-client " + quoted(theirs), 1,
       theirs + ": invalid: status -3025 |(the helper's client requirement: " + client + ")\n"},
      {"another team's as a sidecar", tool() + " verify --as-sidecar " + quoted(theirs), 1,
       theirs + ": invalid: status -3025 |(the helper's sidecar requirement: " + sidecar + ")\n"},
      {"an untrusted root as a client", tool() + " verify --as-client " + quoted(untrusted), 1,
       untrusted + ": invalid: status |(the helper's client requirement: " + client + ")\n"},
      {"with a requirement of its own", tool() + " verify --as-client --requirement 'identifier \"x\"' " + quoted(ours), 2,
       ""},
      {"with an anchor of its own", tool() + " verify --as-sidecar --anchor " + quoted(dir_.file("root.pem")) + " " +
       quoted(untrusted), 2, ""},
      {"with a timestamp anchor of its own", tool() + " verify --as-client --tsa-anchor " + quoted(dir_.file("root.pem")) +
       " " + quoted(ours), 2, ""},
      {"both", tool() + " verify --as-client --as-sidecar " + quoted(ours), 2, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestPki::TempDir out;
    const std::string outFile = out.file("out");
    // Standard error is thrown away, so for the misuse rows the exit code and the empty standard
    // output are the whole check.
    const int status = std::system((row.command + " >" + outFile + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
    const std::string text = readText(outFile);
    // The bar splits the expected line into beginning and end. For the other team's file as a
    // client these are "...: invalid: status -3025 " and "(the helper's client requirement: ...)"
    // with its newline, and whatever stands between them is accepted. No path or requirement may
    // contain a bar itself, or the split would fall in the wrong place.
    const std::size_t bar = row.out.find('|');
    if (bar == std::string::npos) {
      EXPECT_EQ(text, row.out);
    } else {
      EXPECT_EQ(text.rfind(row.out.substr(0, bar), 0), 0U) << text;
      EXPECT_TRUE(text.ends_with(row.out.substr(bar + 1))) << text;
      // Beginning and end could also match across several lines; the count makes sure that there
      // is just one.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
  }
}

TEST_F(CodeSignToolTest, DisplayShowsWhatWasSigned) {
  const std::string file = dir_.file("program");
  // 140000 bytes are not a whole number of pages, so the expected count of 3 includes a last page
  // that is only partly filled.
  TestPki::writeFile(file, TestPki::sampleCode(140000));
  ASSERT_EQ(run(sign(file, "--options runtime")).exitCode, 0);
  const CommandResult result = run(tool() + " display " + quoted(file));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // "Signing time: 20" and no more, because the rest of the date depends on when the test runs; it
  // fits the years 2000 to 2099.
  for (const char* expected : {"Identifier: io.quorbi.desktop\n", "Team: TOOLTEAM01\n", "Options: runtime\n",
                               "Code length: 140000\n", "Pages: 3\n", "Signing time: 20", "OU=TOOLTEAM01"}) {
    EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n" << result.output;
  }
}

TEST_F(CodeSignToolTest, OpenSslAcceptsTheBlockAsStandardCms) {
  // Only the openssl command is optional here; without it the test is skipped and not failed.
  if (run("openssl version").exitCode != 0) GTEST_SKIP() << "no openssl command";
  const std::string file = dir_.file("program");
  TestPki::writeFile(file, TestPki::sampleCode(70000));
  ASSERT_EQ(run(sign(file)).exitCode, 0);
  std::vector<unsigned char> original, block;
  // split separates the block from the code, since openssl has to be given the CMS structure alone
  // and not the signed file.
  ASSERT_TRUE(TestPki::split(TestPki::readFile(file), original, block));
  TestPki::writeFile(dir_.file("block.der"), block);
  // -purpose any: OpenSSL's command has no code-signing purpose; ours demands the usage itself.
  const CommandResult result = run("openssl cms -verify -inform DER -binary -purpose any -in " + quoted(dir_.file("block.der")) +
                         " -CAfile " + quoted(dir_.file("root.pem")) + " -out " + quoted(dir_.file("content")));
  // A zero exit also shows that the block carries its signed content, since the command was given
  // no separate content file.
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::vector<unsigned char> content = TestPki::readFile(dir_.file("content"));
  // Fatal on purpose: the next line reads four bytes and must not run on a shorter content.
  ASSERT_GE(content.size(), security::kDirectoryHeaderSize);
  EXPECT_EQ(std::string(content.begin(), content.begin() + 4), "QCDR");
  // The size is the fixed header plus three parts: the identifier io.quorbi.desktop with 17
  // characters, the team TOOLTEAM01 with 10, and one SHA-256 hash for each of the 2 pages of 70000
  // bytes. That is 17 + 10 + 64 = 91 bytes after the header, with no room for terminators or
  // padding.
  EXPECT_EQ(content.size(), security::kDirectoryHeaderSize + 17 + 10 + 2 * security::kSha256Size);
}

// A local time-stamping authority: its root, its certificate and an
// `openssl ts -reply` configuration of its own, all in the test's directory.
class CodeSignTimestampTest : public CodeSignToolTest {
 protected:
  void SetUp() override {
    // Comes first, because it writes the team's root, certificate and key that sign and verify
    // refer to.
    CodeSignToolTest::SetUp();
    // A skip in SetUp also skips the test body, so the tests of this fixture need no check of
    // their own for the command.
    if (run("openssl version").exitCode != 0) GTEST_SKIP() << "no openssl command";
    // A root apart from the team's, so that a stamped file verifies only if the tool takes each
    // chain to its own anchor.
    tsaRoot_ = TestPki::makeRoot("Tool TSA Root");
    TestPki::CertificateProfile profile;
    profile.commonName = "Tool TSA";
    // The certificate must be marked for time stamping; openssl refuses to issue replies with a
    // signer that lacks this usage.
    profile.usage = TestPki::Usage::timeStamping;
    tsa_ = TestPki::issue(tsaRoot_, profile);
    writePem(dir_.file("tsa-root.pem"), TestPki::toPem(tsaRoot_.certificate.get()));
    writePem(dir_.file("tsa.pem"), TestPki::toPem(tsa_.certificate.get()));
    ASSERT_NO_FATAL_FAILURE(writeKey(dir_.file("tsa.key"), tsa_.key.get()));
    // All paths are absolute to the test's directory, the serial file's too. That file is not made
    // here: openssl creates it with the first reply and counts on from there. The stream is a
    // temporary, so the file is complete when the statement ends.
    std::ofstream(dir_.file("tsa.cnf")) << "[tsa]\ndefault_tsa = test_tsa\n[test_tsa]\n"
                                        << "serial = " << dir_.file("tsa.serial") << "\n"
                                        << "signer_cert = " << dir_.file("tsa.pem") << "\n"
                                        << "certs = " << dir_.file("tsa.pem") << "\n"
                                        << "signer_key = " << dir_.file("tsa.key") << "\n"
                                        << "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.4146.2.3\n"
                                        << "digests = sha256\ness_cert_id_alg = sha256\n";
  }

  // Gives both anchors, the team's root through verify and the authority's root in the extra
  // options.
  std::string verifyStamped(const std::string& file) const {
    return verify(file, "--tsa-anchor " + quoted(dir_.file("tsa-root.pem")));
  }

  TestPki::Identity tsaRoot_, tsa_;
};

TEST_F(CodeSignTimestampTest, OfflineReplyIsAttachedAndReadsWithOpenSsl) {
  const std::string file = dir_.file("program");
  TestPki::writeFile(file, TestPki::sampleCode(90000));
  ASSERT_EQ(run(sign(file)).exitCode, 0);
  // Kept to compare with the stamped file later, since attaching the reply rewrites the file in
  // place.
  const std::vector<unsigned char> signedOnly = TestPki::readFile(file);
  const std::string query = dir_.file("query.tsq"), reply = dir_.file("reply.tsr");
  // The query is made from the signature already in the file, so the file must not be signed again
  // between this step and attaching the reply; the reply would then belong to a signature that is
  // gone.
  CommandResult result = run(tool() + " timestamp-query --out " + quoted(query) + " " + quoted(file));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  result = run("openssl ts -reply -config " + quoted(dir_.file("tsa.cnf")) + " -queryfile " + quoted(query) +
               " -out " + quoted(reply));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // No key or certificate is passed: this form of sign only adds the reply to the existing
  // signature.
  result = run(tool() + " sign --timestamp-reply " + quoted(reply) + " " + quoted(file));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("timestamp attached"), std::string::npos) << result.output;

  // The code and the team's signature are the ones signed before.
  std::vector<unsigned char> original, block, originalBefore, blockBefore;
  ASSERT_TRUE(TestPki::split(TestPki::readFile(file), original, block));
  ASSERT_TRUE(TestPki::split(signedOnly, originalBefore, blockBefore));
  EXPECT_EQ(original, originalBefore);
  // The block as a whole has changed, as it now holds the token. The imprint of the signature must
  // be the same, or the token would vouch for something else than what the team signed.
  EXPECT_EQ(TestPki::signatureImprintOf(TestPki::readFile(file)), TestPki::signatureImprintOf(signedOnly));

  result = run(verifyStamped(file));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // The compiled-in authorities do not include this test's.
  result = run(verify(file));
  EXPECT_EQ(result.exitCode, 1) << result.output;
  // The same file passes one step earlier, so the failure comes from the missing timestamp anchor
  // alone: a token that is present but cannot be verified makes the whole verdict invalid.
  EXPECT_NE(result.output.find("-3107"), std::string::npos) << result.output;

  result = run(tool() + " display " + quoted(file));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Timestamp: 20"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Timestamp authority: CN=Tool TSA,O=Quorbi Tests\n"), std::string::npos)
      << result.output;

  // Standard CMS still, and the token standard RFC 3161: `openssl cms`
  // verifies the block, `openssl ts` the token cut out of it against the query.
  TestPki::writeFile(dir_.file("block.der"), block);
  // The token sits in the block without disturbing the team's signature for a standard verifier,
  // which is given only the team's root here.
  result = run("openssl cms -verify -inform DER -binary -purpose any -in " + quoted(dir_.file("block.der")) +
               " -CAfile " + quoted(dir_.file("root.pem")) + " -out /dev/null");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  security::ParsedSignature parsed;
  ASSERT_EQ(security::parseSignatureBlock(block, parsed), security::Status::ok);
  ASSERT_TRUE(parsed.timestamp.has_value());
  // With no output buffer the function only reports the encoded length, which sizes the vector for
  // the second call.
  const int length = i2d_CMS_ContentInfo(parsed.timestamp->cms.get(), nullptr);
  ASSERT_GT(length, 0);
  std::vector<unsigned char> token(static_cast<std::size_t>(length));
  // i2d_CMS_ContentInfo moves the pointer it is given past the bytes written, so it gets a copy
  // and the vector's own start stays known.
  unsigned char* cursor = token.data();
  ASSERT_EQ(i2d_CMS_ContentInfo(parsed.timestamp->cms.get(), &cursor), length);
  TestPki::writeFile(dir_.file("token.der"), token);
  // The option -token_in says that the file holds the bare token and not a whole reply. Checking
  // it against the query proves that it answers that very request.
  result = run("openssl ts -verify -token_in -in " + quoted(dir_.file("token.der")) + " -queryfile " + quoted(query) +
               " -CAfile " + quoted(dir_.file("tsa-root.pem")));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Verification: OK"), std::string::npos) << result.output;

  // A reply for another signature is refused and the file left alone.
  const std::vector<unsigned char> before = TestPki::readFile(file);
  const std::string other = dir_.file("other");
  TestPki::writeFile(other, TestPki::sampleCode(1000));
  ASSERT_EQ(run(sign(other)).exitCode, 0);
  result = run(tool() + " sign --timestamp-reply " + quoted(reply) + " " + quoted(other));
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("another signature"), std::string::npos) << result.output;
  EXPECT_EQ(TestPki::readFile(file), before);
}

TEST_F(CodeSignTimestampTest, UsageAndFailures) {
  ASSERT_NO_FATAL_FAILURE(makeSignedAndUnsigned());
  const std::string file = dir_.file("program"), unsignedFile = dir_.file("unsigned");
  // The file exists and can be read, so the rows that use it fail on its content and not on
  // opening it. It serves both as a reply and as an anchor file.
  TestPki::writeFile(dir_.file("garbage.tsr"), {0x30, 0x03, 0x02, 0x01, 0x05});
  // The rows that expect 2 fail on the command line itself; the names x and k in the first one are
  // of files the test never makes.
  const OutputRow rows[] = {
      {"reply together with a key", tool() + " sign --timestamp-reply x --key k " + quoted(file), 2, "takes no other"},
      {"--tsa that is not HTTP", sign(file, "--tsa ftp://127.0.0.1/"), 2, "http://"},
      {"query for an unsigned file", tool() + " timestamp-query --out " + quoted(dir_.file("q")) + " " + quoted(unsignedFile),
       1, "not signed"},
      {"reply that is no TimeStampResp",
       tool() + " sign --timestamp-reply " + quoted(dir_.file("garbage.tsr")) + " " + quoted(file), 1, "TimeStampResp"},
      {"missing reply file", tool() + " sign --timestamp-reply " + quoted(dir_.file("none")) + " " + quoted(file), 1,
       "cannot read"},
      {"unloadable --tsa-anchor", verify(file, "--tsa-anchor " + quoted(dir_.file("garbage.tsr"))), 1, "-3113"},
      {"timestamp-query without a file", tool() + " timestamp-query", 2, "usage"},
  };
  expectOutputs(rows);
  // Without a token the TSA anchors do not matter: as before.
  EXPECT_EQ(run(verifyStamped(file)).exitCode, 0);
}

TEST_F(CodeSignTimestampTest, SignFetchesFromAnAuthorityOverHttp) {
  if (run("python3 --version").exitCode != 0) GTEST_SKIP() << "no python3 for the local authority";
  const std::string portFile = dir_.file("port");
  const std::string config = dir_.file("tsa.cnf");
  // The pointers borrow from config and portFile, which outlive the call; the closing null ends
  // the list for posix_spawnp.
  const char* argv[] = {"python3", QUORBI_TSA_SERVER, config.c_str(), portFile.c_str(), nullptr};
  pid_t server = -1;
  // posix_spawnp returns an error number and not -1, so 0 is the one value for success. The cast
  // is needed because its parameter type lacks a const for the strings.
  ASSERT_EQ(::posix_spawnp(&server, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  // Stops the server on every way out of the test, a failed ASSERT included, and waits for it so
  // that no zombie is left and it is gone before the fixture removes the directory. It is created
  // only after the spawn was checked, since kill with a pid of -1 would signal every process the
  // user may signal.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{server};
  // The server chooses its port and writes it to the file, so test runs side by side do not
  // compete for a fixed one.
  std::string port;
  (void)quorbi::testing::eventually(  // waits for the server to listen, up to 20 s
      [&] {
        // Opened anew at each try; while the file is missing or empty the read fails and the port
        // stays empty.
        std::ifstream(portFile) >> port;
        return !port.empty();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  // The result of the wait is not used above, because an empty port says the same and is checked
  // here.
  ASSERT_FALSE(port.empty()) << "the local authority did not start";
  const std::string url = "http://127.0.0.1:" + port + "/";

  const std::string file = dir_.file("program");
  const std::vector<unsigned char> code = TestPki::sampleCode(80000);
  TestPki::writeFile(file, code);
  // One command signs, sends the request and attaches the token, where the offline test needs
  // three steps.
  CommandResult result = run(sign(file, "--tsa " + url));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("signed as io.quorbi.desktop\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("timestamp attached"), std::string::npos) << result.output;
  result = run(verifyStamped(file));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(run(tool() + " display " + quoted(file)).output.find("Timestamp authority: CN=Tool TSA"),
            std::string::npos);

  // An authority that fails leaves the file as it was: not signed at all.
  const std::string second = dir_.file("second");
  TestPki::writeFile(second, code);
  // The server is running but has nothing at the path /missing, so this tests an HTTP error answer
  // and not a refused connection.
  result = run(sign(second, "--tsa " + url + "missing"));
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("HTTP status 404"), std::string::npos) << result.output;
  // Compared with the code as first written: the tool must have the token in hand before it
  // replaces the file, or a signature without its timestamp would be left behind.
  EXPECT_EQ(TestPki::readFile(second), code);
}

}  // namespace
