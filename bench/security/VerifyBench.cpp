// How long a signature check of a large sidecar takes, next to hashing the
// same file with `openssl dgst -sha256`: the check should cost little more
// than the hashing it cannot avoid.
//
//   bench_codesign [SIZE_MIB] [ROUNDS]     (defaults: 64 MiB, 7 rounds)
//
// Signs a file of pseudo-random bytes with the build's development identity
// in a temporary directory, warms the page cache, then reports the median
// wall time of CodeSigning::verify and of the openssl command (its process
// start-up included, which is small next to hashing 64 MiB).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/HelperConstants.h"
#include "core/HelperError.h"
#include "security/CodeSigning.h"
#include "security/Signer.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool runOpenSsl(const std::string& path) {
  const char* argv[] = {"openssl", "dgst", "-sha256", "-out", "/dev/null", path.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t sizeMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (sizeMiB == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_codesign [SIZE_MIB] [ROUNDS]\n");
    return 2;
  }

  // Removed, with the file, on every way out.
  std::optional<quorbi::testing::TempDir> scratch;
  try {
    scratch.emplace(std::filesystem::temp_directory_path(), 0700);
  } catch (const std::exception&) {
    return 1;
  }
  const std::filesystem::path& dir = scratch->path();
  const std::string path = (dir / "sidecar").string();
  {
    std::vector<char> chunk(1 << 20);
    std::uint32_t state = 12345;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < sizeMiB; ++i) {
      for (char& c : chunk) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  security::SigningIdentity identity;
  const std::string identityDir = QUORBI_DEV_IDENTITY_DIR;
  if (auto problem = security::loadSigningIdentity(identityDir + "/team.key", identityDir + "/team.pem", "", identity);
      !problem.ok()) {
    std::fprintf(stderr, "bench_codesign: %s\n", problem.text().c_str());
    return 1;
  }
  security::SigningOptions options;
  options.identifier = "io.quorbi.bench";
  if (auto problem = security::signFile(path, identity, options); !problem.ok()) {
    std::fprintf(stderr, "bench_codesign: %s\n", problem.text().c_str());
    return 1;
  }

  const std::string requirement(HelperConstants::kSidecarRequirement);
  try {
    CodeSigning::verify(path, requirement);  // warms the page cache and proves the file passes
  } catch (const core::HelperError& error) {
    std::fprintf(stderr, "bench_codesign: %s (is the development root a compiled-in anchor?)\n", error.what());
    return 1;
  }
  if (!runOpenSsl(path)) {
    std::fprintf(stderr, "bench_codesign: openssl dgst failed\n");
    return 1;
  }

  std::vector<double> verifyTimes, opensslTimes;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    CodeSigning::verify(path, requirement);
    verifyTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    runOpenSsl(path);
    opensslTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double verifyMs = median(verifyTimes);
  const double opensslMs = median(opensslTimes);
  std::printf("file: %zu MiB, %d rounds, medians\n", sizeMiB, rounds);
  std::printf("CodeSigning::verify      %8.1f ms  (%.0f MiB/s)\n", verifyMs, static_cast<double>(sizeMiB) * 1000.0 / verifyMs);
  std::printf("openssl dgst -sha256     %8.1f ms  (%.0f MiB/s)\n", opensslMs, static_cast<double>(sizeMiB) * 1000.0 / opensslMs);
  std::printf("ratio verify / openssl   %8.2f\n", verifyMs / opensslMs);
  return 0;
}
