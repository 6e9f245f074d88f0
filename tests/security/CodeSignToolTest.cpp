// quorbi-codesign as a user runs it: sign in place (mode kept, an earlier
// signature replaced), verify's exit codes, display, and that the block it
// writes is standard CMS that `openssl cms -verify` accepts.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "TestPki.h"
#include "security/CodeDirectory.h"

namespace {

struct CommandResult {
  int exitCode;
  std::string output;
};

// Runs a shell command line built only from test-made paths.
CommandResult run(const std::string& command) {
  TestPki::TempDir out;
  const std::string outputFile = out.file("output");
  const int status = std::system((command + " >" + outputFile + " 2>&1").c_str());
  std::ifstream stream(outputFile);
  std::ostringstream text;
  text << stream.rdbuf();
  std::string output = std::move(text).str();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class CodeSignToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestPki::makeRoot("Tool Root");
    TestPki::CertificateProfile profile;
    profile.organizationalUnit = "TOOLTEAM01";
    leaf_ = TestPki::issue(root_, profile);
    writePem(dir_.file("root.pem"), TestPki::toPem(root_.certificate.get()));
    writePem(dir_.file("leaf.pem"), TestPki::toPem(leaf_.certificate.get()));
    security::BioPtr bio(BIO_new_file(dir_.file("leaf.key").c_str(), "w"));
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), leaf_.key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }

  static void writePem(const std::string& path, const std::string& pem) { std::ofstream(path) << pem; }

  std::string tool() const { return quoted(QUORBI_CODESIGN_TOOL); }
  std::string sign(const std::string& file, const std::string& extra = "") const {
    return tool() + " sign --key " + quoted(dir_.file("leaf.key")) + " --cert " + quoted(dir_.file("leaf.pem")) +
           " --identifier io.quorbi.desktop " + extra + " " + quoted(file);
  }
  std::string verify(const std::string& file, const std::string& extra = "") const {
    return tool() + " verify --anchor " + quoted(dir_.file("root.pem")) + " " + extra + " " + quoted(file);
  }

  TestPki::TempDir dir_;
  TestPki::Identity root_, leaf_;
};

TEST_F(CodeSignToolTest, SignKeepsModeAndReplacesTheSignature) {
  const std::string file = dir_.file("program");
  const std::vector<unsigned char> original = TestPki::sampleCode(100000);
  TestPki::writeFile(file, original);
  ASSERT_EQ(::chmod(file.c_str(), 04751), 0);
  ASSERT_EQ(run(sign(file, "--options runtime")).exitCode, 0);
  const std::vector<unsigned char> once = TestPki::readFile(file);
  ASSERT_EQ(run(sign(file)).exitCode, 0);
  const std::vector<unsigned char> twice = TestPki::readFile(file);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 04751u);
  std::vector<unsigned char> strippedOnce, strippedTwice, block;
  ASSERT_TRUE(TestPki::split(once, strippedOnce, block));
  ASSERT_TRUE(TestPki::split(twice, strippedTwice, block));
  EXPECT_EQ(strippedOnce, original);
  EXPECT_EQ(strippedTwice, original);  // the first signature was replaced, not signed over
  EXPECT_EQ(run(verify(file)).exitCode, 0);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 4u);  // root.pem, leaf.pem, leaf.key, program
}

TEST_F(CodeSignToolTest, VerifyExitCodes) {
  const std::string file = dir_.file("program");
  TestPki::writeFile(file, TestPki::sampleCode(5000));
  ASSERT_EQ(run(sign(file)).exitCode, 0);
  const std::string unsignedFile = dir_.file("unsigned");
  TestPki::writeFile(unsignedFile, TestPki::sampleCode(5000));
  const struct {
    const char* name;
    std::string command;
    int exitCode;
    const char* outputHas;
  } rows[] = {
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandResult result = run(row.command);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.output;
    EXPECT_NE(result.output.find(row.outputHas), std::string::npos) << result.output;
  }
}

// What the manual page promises: the verdict, valid or not, is one line on
// standard output; only the tool's own errors go to standard error.
TEST_F(CodeSignToolTest, VerifyPrintsItsVerdictOnStandardOutput) {
  const std::string file = dir_.file("program");
  TestPki::writeFile(file, TestPki::sampleCode(5000));
  ASSERT_EQ(run(sign(file)).exitCode, 0);
  const std::string unsignedFile = dir_.file("unsigned");
  TestPki::writeFile(unsignedFile, TestPki::sampleCode(5000));
  const struct {
    const char* name;
    std::string command;
    int exitCode;
    std::string out;     // the whole of standard output, or its beginning when it ends with "status "
    std::string err;     // the beginning of standard error
  } rows[] = {
      {"valid", verify(file), 0, file + ": valid\n", ""},
      {"requirement met", verify(file, "--requirement 'identifier \"io.quorbi.desktop\"'"), 0,
       file + ": valid and satisfies the requirement\n", ""},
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
    const std::string outFile = out.file("out"), errFile = out.file("err");
    const int status = std::system((row.command + " >" + outFile + " 2>" + errFile).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
    std::ifstream outStream(outFile), errStream(errFile);
    const std::string stdoutText((std::istreambuf_iterator<char>(outStream)), std::istreambuf_iterator<char>());
    const std::string stderrText((std::istreambuf_iterator<char>(errStream)), std::istreambuf_iterator<char>());
    if (row.out.ends_with("status ")) {
      EXPECT_EQ(stdoutText.rfind(row.out, 0), 0U) << stdoutText;
      EXPECT_EQ(std::count(stdoutText.begin(), stdoutText.end(), '\n'), 1) << stdoutText;
    } else {
      EXPECT_EQ(stdoutText, row.out);
    }
    if (row.err.empty()) {
      EXPECT_EQ(stderrText, "");
    } else {
      EXPECT_EQ(stderrText.rfind(row.err, 0), 0U) << stderrText;
    }
  }
}

TEST_F(CodeSignToolTest, DisplayShowsWhatWasSigned) {
  const std::string file = dir_.file("program");
  TestPki::writeFile(file, TestPki::sampleCode(140000));
  ASSERT_EQ(run(sign(file, "--options runtime")).exitCode, 0);
  const CommandResult result = run(tool() + " display " + quoted(file));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  for (const char* expected : {"Identifier: io.quorbi.desktop\n", "Team: TOOLTEAM01\n", "Options: runtime\n",
                               "Code length: 140000\n", "Pages: 3\n", "Signing time: 20", "OU=TOOLTEAM01"}) {
    EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n" << result.output;
  }
}

TEST_F(CodeSignToolTest, OpenSslAcceptsTheBlockAsStandardCms) {
  if (run("openssl version").exitCode != 0) GTEST_SKIP() << "no openssl command";
  const std::string file = dir_.file("program");
  TestPki::writeFile(file, TestPki::sampleCode(70000));
  ASSERT_EQ(run(sign(file)).exitCode, 0);
  std::vector<unsigned char> original, block;
  ASSERT_TRUE(TestPki::split(TestPki::readFile(file), original, block));
  TestPki::writeFile(dir_.file("block.der"), block);
  // -purpose any: OpenSSL's command has no code-signing purpose; ours demands the usage itself.
  const CommandResult result = run("openssl cms -verify -inform DER -binary -purpose any -in " + quoted(dir_.file("block.der")) +
                         " -CAfile " + quoted(dir_.file("root.pem")) + " -out " + quoted(dir_.file("content")));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::vector<unsigned char> content = TestPki::readFile(dir_.file("content"));
  ASSERT_GE(content.size(), security::kDirectoryHeaderSize);
  EXPECT_EQ(std::string(content.begin(), content.begin() + 4), "QCDR");
  EXPECT_EQ(content.size(), security::kDirectoryHeaderSize + 17 + 10 + 2 * security::kSha256Size);
}

}  // namespace
