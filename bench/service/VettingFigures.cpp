#include "VettingFigures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "Processes.h"

namespace bench::service {

namespace {

constexpr int kVettingRounds = 15;

// Connection set-up for the padded client against `openssl dgst` of the
// same file, in strictly alternating rounds, each side timed once per round.
// This machine's hashing speed moves between two levels for seconds at a
// time; alternating puts both sides under the same level, where randomly
// interleaved repetitions leave each side its own mix of them.
struct VettingSamples {
  std::vector<double> helper;
  std::vector<double> openssl;
  std::vector<double> sha256;  // one-core SHA-256 of the file in this process
};

VettingSamples vettingRounds(int rounds) {
  VettingSamples samples;
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int round = 0; round < rounds; ++round) {
    double elapsed = -1;
    if (!bench::writeAll(world.vettingCommand, "c", 1) ||
        !bench::readExactly(world.vettingResult, &elapsed, sizeof elapsed) || elapsed < 0) {
      ::close(nullFd);
      throw std::runtime_error("the padded client was not served");
    }
    samples.helper.push_back(elapsed);
    const auto start = Clock::now();
    const pid_t pid = bench::spawnProcess(
        {"/usr/bin/openssl", "dgst", "-sha256", "-out", "/dev/null", world.vettingFile.string()}, nullFd, nullFd,
        nullFd);
    const int status = bench::waitProcess(pid);
    samples.openssl.push_back(seconds(Clock::now() - start));
    if (status != 0) {
      ::close(nullFd);
      throw std::runtime_error("openssl dgst failed");
    }
    samples.sha256.push_back(sha256Seconds(world.vettingFile));
  }
  ::close(nullFd);
  return samples;
}

}  // namespace

void vettingFigures(int hashingThreads, double hashingScale, std::vector<Figure>& figures) {
  constexpr double ms = 1e3;
  const VettingSamples vetting = vettingRounds(kVettingRounds);
  const auto vetHelper = bench::summarize(vetting.helper), vetOpenSsl = bench::summarize(vetting.openssl);
  figures.push_back({"vetting_ratio", vetHelper.median * ms, "ms", vetOpenSsl.median * ms,
                     vetHelper.median / vetOpenSsl.median, "<= 1.2", vetHelper.median / vetOpenSsl.median <= 1.2,
                     "connect to the first GetVersion reply from a signed 100 MiB client, timed in that client (" +
                         spreadText(vetHelper) + ") vs the whole `openssl dgst -sha256` process on the same "
                         "file, page cache warm (" + spreadText(vetOpenSsl) + "), " +
                         std::to_string(kVettingRounds) + " alternating rounds", ""});
  const auto vetSha = bench::summarize(vetting.sha256);
  const double vetParallel = vetHelper.median / vetSha.median;
  const double vetParallelGoal = 0.40 * hashingScale;
  char vetParallelGoalText[64];
  std::snprintf(vetParallelGoalText, sizeof vetParallelGoalText, "<= %.2f (%d hashing threads)", vetParallelGoal,
                hashingThreads);
  figures.push_back({"vetting_parallel_ratio", vetHelper.median * ms, "ms", vetSha.median * ms, vetParallel,
                     vetParallelGoalText, vetParallel <= vetParallelGoal,
                     "the same connect (" + spreadText(vetHelper) + ") vs a one-core SHA-256 of the same file in "
                     "this process, read 1 MiB at a time, page cache warm (" + spreadText(vetSha) + "), in the "
                     "same alternating rounds", ""});
}

int vettingClientMain(const std::string& socketPath) {
  char command;
  while (bench::readExactly(STDIN_FILENO, &command, 1)) {
    double elapsed = -1;
    try {
      const auto start = Clock::now();
      quorbi::HelperClient connection(socketPath);
      (void)connection.getVersion();
      elapsed = seconds(Clock::now() - start);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vetting client: %s\n", error.what());
    }
    if (!bench::writeAll(STDOUT_FILENO, &elapsed, sizeof elapsed)) return 1;
  }
  return 0;
}

}  // namespace bench::service
