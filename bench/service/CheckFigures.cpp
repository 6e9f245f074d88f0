#include "CheckFigures.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Processes.h"
#include "core/HelperConstants.h"
#include "security/CodeSigning.h"
#include "support/HostileBlocks.h"

namespace bench::service {

namespace {

// bench/security's program prints its medians; the throughput ratio is
// taken from those two lines.
std::optional<std::pair<double, double>> runVerifyBench(const fs::path& program) {
  bench::Pipe out;
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = bench::spawnProcess({program.string(), "64", "15"}, nullFd, out.write, STDERR_FILENO);
  ::close(nullFd);
  out.closeWrite();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out.read, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  if (bench::waitProcess(pid) != 0) return std::nullopt;
  std::fputs(text.c_str(), stdout);
  auto millis = [&](const char* label) -> double {
    const auto at = text.find(label);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + std::strlen(label), nullptr);
  };
  const double verifyMs = millis("CodeSigning::verify");
  const double opensslMs = millis("openssl dgst -sha256");
  if (verifyMs <= 0 || opensslMs <= 0) return std::nullopt;
  return std::make_pair(verifyMs, opensslMs);
}

// --- Checks side by side: each check runs in a check place of its own (an
// OpenSSL library context per place, security/VerificationContext.h).
// Checks per second of one file on 32 threads against one thread, in this
// process, with the CPU time each check took; 32 is the helper's number of
// peer-check places. Where the checks shared a lock that mattered, the 32
// would gain far less than the usable CPUs allow and each check would take
// more CPU time than alone.

struct CheckPace {
  double perSecond = 0;
  double cpuSecondsPerCheck = 0;
};

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

CheckPace checkPace(const fs::path& file, int threads, int checksPerThread) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  const std::string requirement(HelperConstants::kClientRequirement);
  std::atomic<int> passed{0};
  const double cpuStart = cpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < checksPerThread; ++i) {
        if (CodeSigning::verifyOpenFile(fd, requirement) == 0) ++passed;
      }
    });
  }
  for (std::thread& t : running) t.join();
  const double elapsed = seconds(Clock::now() - start);
  const double cpu = cpuSeconds() - cpuStart;
  ::close(fd);
  const int checks = threads * checksPerThread;
  (void)passed.load();
  return {checks / elapsed, cpu / checks};
}

}  // namespace

void checkContentionFigures(const fs::path& scratch, int cpus, std::vector<Figure>& figures) {
  const fs::path hostile = scratch / "hostile-bounded";
  quorbi::testing::copyWithBlock(world.self, hostile, quorbi::testing::boundedHostileBlock());
  CodeSigning::prepare();
  struct Kind {
    const char* name;
    const char* what;
    fs::path file;
  };
  const Kind kinds[] = {
      {"check_scaling_32_genuine", "a genuine signed client (this program, signed, small)", world.self},
      {"check_scaling_32_hostile", "a client refused for its block of 8 certificates of 16 KiB, the most the "
                                   "bounds let OpenSSL parse", hostile},
  };
  constexpr int kThreads = 32, kRounds = 5;
  for (const Kind& kind : kinds) {
    (void)checkPace(kind.file, 1, 20);  // warm
    std::vector<double> one, many, cpuOne, cpuMany;
    for (int round = 0; round < kRounds; ++round) {
      const CheckPace alone = checkPace(kind.file, 1, 200);
      const CheckPace together = checkPace(kind.file, kThreads, 40);
      one.push_back(alone.perSecond);
      many.push_back(together.perSecond);
      cpuOne.push_back(alone.cpuSecondsPerCheck);
      cpuMany.push_back(together.cpuSecondsPerCheck);
    }
    const auto rateOne = bench::summarize(one), rateMany = bench::summarize(many);
    const auto cOne = bench::summarize(cpuOne), cMany = bench::summarize(cpuMany);
    const double gain = rateMany.median / rateOne.median;
    char text[320];
    std::snprintf(text, sizeof text,
                  "; CPU time per check %.0f us alone, %.0f us among 32 (%.2fx); at most %d of the 32 run at once "
                  "on this machine",
                  cOne.median * 1e6, cMany.median * 1e6, cMany.median / cOne.median, std::min(cpus, kThreads));
    figures.push_back({kind.name, rateMany.median, "checks/s", rateOne.median, gain, "reported (no goal)", true,
                       std::string("checks per second of ") + kind.what + " on 32 threads (" + spreadText(rateMany) +
                           ") vs one thread (" + spreadText(rateOne) + "), in one process, each "
                           "check in a place of its own, " + std::to_string(kRounds) + " alternating rounds" + text, ""});
    extraKeys[kind.name] = {{"cpu_per_check_ratio", cMany.median / cOne.median}};
  }
}

void verifyFigure(const Settings& settings, std::vector<Figure>& figures) {
  // Signature checking throughput, by bench/security's program.
  if (auto verify = runVerifyBench(settings.verifyBench)) {
    const double ratio = verify->second / verify->first;
    figures.push_back({"verify_throughput_ratio", 64.0 * 1000.0 / verify->first, "MiB/s",
                       64.0 * 1000.0 / verify->second, ratio, ">= 0.8", ratio >= 0.8,
                       "CodeSigning::verify of a signed 64 MiB file vs `openssl dgst -sha256` of it, whole process "
                       "(bench/security, medians of 15 alternating rounds)", ""});
  } else {
    throw std::runtime_error("the signature benchmark failed: " + settings.verifyBench.string());
  }
}

}  // namespace bench::service
