// What a user of the helper waits on, each figure next to its physical limit
// or next to what users would run instead, all pairs in one run:
//
//   launch     request to the sidecar's first byte    | posix_spawn; sudo -n;
//                                                     |   the floor: a bare relay
//   launch 64  the same, a 64 MiB sidecar             | posix_spawn of it + a one-core SHA-256 of it
//   version    GetVersion round trip                  | raw socket ping-pong; D-Bus call;
//                                                     |   the floor: a ping-pong checking each
//                                                     |   message's writer as the helper does
//   vetting    connection set-up, 100 MiB client      | openssl dgst -sha256 of that file;
//                                                     |   a one-core SHA-256 of it in this process
//   memory     the helper's resident set              | fixed budgets
//   scaling    launches/s, 4 clients against 1        |
//   verify     signature check of 64 MiB              | openssl dgst (bench/security's program)
//   attacked   another user's connect and GetVersion  | the same unloaded; the same under
//              during each attack (Fairness.h)        |   the attack's control
//   shapes     the helper's peak memory, 1024         | a fixed budget
//              connections of the worst shapes        |
//   checks     checks/s on 32 threads                 | on one thread
//
// The launch and round-trip figures run under Google Benchmark with its
// repetitions randomly interleaved, so both sides of a pair see the same
// machine; the vetting, scaling and verify pairs run in alternating rounds of
// their own. Each figure is the median over the repetitions or rounds, with
// the interquartile spread. Nothing is pinned but the attacks (Fairness.h):
// a user's machine pins nothing either.
//
//   bench_service --bundle APP --bundle-64mib APP --vetting-client FILE --verify-bench FILE --results FILE
//
// The program must be signed under the team (the helper drops unsigned
// clients), and so must the padded copy named by --vetting-client. The same
// executable also runs the peers as its own children (first argument
// serve-pingpong, serve-dbus, serve-relay or vetting-client). For profiling the helper:
//   bench_service launch-loop SOCKET COUNT
//   bench_service version-loop SOCKET COUNT   (prints the median round trip)
//   bench_service hold-connections SOCKET COUNT   (until standard input ends)

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Attacks.h"
#include "Fairness.h"
#include "support/HostileBlocks.h"
#include "support/TempDir.h"
#include "Peers.h"
#include "Processes.h"
#include "Statistics.h"
#include "core/HelperConstants.h"
#include "ipc/internal/Socket.h"
#include "security/CodeSigning.h"
#include "protocol/Transport.h"
#include "protocol/Wire.h"
#include "quorbi/HelperClient.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLaunchId = "pcap";

// Repetitions and iterations per repetition: enough for a stable median, few
// enough that the whole run stays within a few minutes on two cores.
constexpr int kRepetitions = 15;
constexpr int kLaunchIterations = 40;
constexpr int kSudoIterations = 8;
constexpr int kLaunch64MiBIterations = 4;
constexpr int kRoundTripIterations = 2000;
constexpr int kVettingRounds = 15;
constexpr int kIdleConnections = 1000;
constexpr int kScalingRounds = 11;
constexpr int kScalingLaunchesPerClient = 60;
constexpr int kScalingClients = 4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Settings {
  fs::path bundle;
  fs::path bundle64MiB;
  fs::path vettingClient;
  fs::path verifyBench;
  fs::path results;
};

// What every benchmark function reaches: set up once in main.
struct World {
  fs::path self;
  std::string socketPath;
  std::string sidecarPath;
  std::string pidArgument;
  std::vector<std::string> launchArguments;
  std::unique_ptr<quorbi::HelperClient> launcher;
  std::string sidecar64MiBPath;
  std::unique_ptr<quorbi::HelperClient> launcher64MiB;  // to the helper of the 64 MiB bundle
  std::unique_ptr<quorbi::HelperClient> roundTripper;
  int pingPongSocket = -1;
  int checkedPingPongSocket = -1;  // the ping-pong whose server checks every message's writer
  int relaySocket = -1;         // relay that only spawns
  int checkingRelaySocket = -1; // relay that checks the signature, then spawns
  int preparedRelaySocket = -1;  // relay that prepares the child beside the check, as the helper does
  std::vector<bench::RelayStages> checkingStages;  // per launch through the checking relay
  std::vector<bench::RelayStages> preparedStages;  // per launch through the prepared relay
  std::string request;  // the exact GetVersion request the client library sends
  std::size_t replySize = 0;
  std::unique_ptr<bench::DbusClient> dbus;
  fs::path vettingFile;
  int vettingCommand = -1;
  int vettingResult = -1;
};

World world;

// Ends the stand-in sidecar on the other end of socket (it exits at end of
// input) and waits until it has closed its end.
void endSidecar(int socket) {
  ::shutdown(socket, SHUT_WR);
  char byte;
  while (bench::readExactly(socket, &byte, 1)) {
  }
}

// SHA-256 of a whole file on this one thread, read as the helper reads it
// (pread, 1 MiB at a time): the one-core cost of hashing it.
double sha256Seconds(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  std::vector<unsigned char> buffer(1024 * 1024);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const auto start = Clock::now();
  bool good = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  off_t offset = 0;
  for (ssize_t got; good && (got = ::pread(fd, buffer.data(), buffer.size(), offset)) > 0; offset += got) {
    good = EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  good = good && EVP_DigestFinal_ex(context, digest, &length) == 1;
  const double elapsed = seconds(Clock::now() - start);
  EVP_MD_CTX_free(context);
  ::close(fd);
  if (!good) throw std::runtime_error("SHA-256 of " + path.string() + " failed");
  return elapsed;
}

std::string oneLaunchProblem(quorbi::HelperClient& client, bool waitForExit) {
  quorbi::LaunchResult result = client.launchSidecar(kLaunchId, world.launchArguments);
  if (result.errorText) return *result.errorText;
  if (!result.fileHandle) return "the launch returned no file handle";
  char byte;
  if (!bench::readExactly(result.fileHandle->get(), &byte, 1)) return "the sidecar wrote nothing";
  if (waitForExit) endSidecar(result.fileHandle->get());
  return {};
}

// Closing our end ends the sidecar; waiting for that keeps one launch's
// exit out of the next one's figure.
void launchThroughHelper(benchmark::State& state, quorbi::HelperClient& launcher) {
  for (auto _ : state) {
    quorbi::LaunchResult result = launcher.launchSidecar(kLaunchId, world.launchArguments);
    char byte;
    if (result.errorText || !result.fileHandle || !bench::readExactly(result.fileHandle->get(), &byte, 1)) {
      state.SkipWithError(result.errorText ? result.errorText->c_str() : "no first byte from the sidecar");
      break;
    }
    state.PauseTiming();
    endSidecar(result.fileHandle->get());
    result.fileHandle->reset();
    state.ResumeTiming();
  }
}

void BM_LaunchHelper(benchmark::State& state) { launchThroughHelper(state, *world.launcher); }
void BM_Launch64MiBHelper(benchmark::State& state) { launchThroughHelper(state, *world.launcher64MiB); }

void BM_Sha256Of64MiBSidecar(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sha256Seconds(world.sidecar64MiBPath));
}

void launchDirectly(benchmark::State& state, const std::vector<std::string>& argv) {
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (auto _ : state) {
    bench::Pipe out;
    const pid_t pid = bench::spawnProcess(argv, nullFd, out.write, nullFd);
    out.closeWrite();
    char byte;
    const bool gotByte = bench::readExactly(out.read, &byte, 1);
    state.PauseTiming();
    out.closeRead();
    const int status = bench::waitProcess(pid);
    state.ResumeTiming();
    if (!gotByte || status != 0) {
      state.SkipWithError("the child wrote nothing or failed");
      break;
    }
  }
  ::close(nullFd);
}

void BM_LaunchPosixSpawn(benchmark::State& state) {
  std::vector<std::string> argv = {world.sidecarPath};
  argv.insert(argv.end(), world.launchArguments.begin(), world.launchArguments.end());
  launchDirectly(state, argv);
}

// The floor: the same launch through a relay process that does nothing but
// the required steps (see bench::serveLaunchRelay).
void launchThroughRelay(benchmark::State& state, int socket, std::vector<bench::RelayStages>* stages = nullptr) {
  for (auto _ : state) {
    bench::RelayStages took;
    const int end = bench::relayLaunch(socket, &took);
    char byte;
    if (end < 0 || !bench::readExactly(end, &byte, 1)) {
      if (end >= 0) ::close(end);
      state.SkipWithError("the relay launched nothing");
      break;
    }
    state.PauseTiming();
    endSidecar(end);
    ::close(end);
    if (stages != nullptr) stages->push_back(took);
    state.ResumeTiming();
  }
}

void BM_LaunchPosixSpawn64MiB(benchmark::State& state) {
  std::vector<std::string> argv = {world.sidecar64MiBPath};
  argv.insert(argv.end(), world.launchArguments.begin(), world.launchArguments.end());
  launchDirectly(state, argv);
}

void BM_LaunchRelay(benchmark::State& state) { launchThroughRelay(state, world.relaySocket); }
void BM_LaunchCheckingRelay(benchmark::State& state) {
  launchThroughRelay(state, world.checkingRelaySocket, &world.checkingStages);
}
void BM_LaunchPreparedRelay(benchmark::State& state) {
  launchThroughRelay(state, world.preparedRelaySocket, &world.preparedStages);
}

// The same check in this process, one after another: what it costs with
// warm caches, against what it costs inside a launch.
void BM_CheckInProcess(benchmark::State& state) {
  const std::string requirement(HelperConstants::kSidecarRequirement);
  for (auto _ : state) CodeSigning::verify(world.sidecarPath, requirement);
}

void BM_LaunchSudo(benchmark::State& state) {
  std::vector<std::string> argv = {"/usr/bin/sudo", "-n", world.sidecarPath};
  argv.insert(argv.end(), world.launchArguments.begin(), world.launchArguments.end());
  launchDirectly(state, argv);
}

void BM_RoundTripHelper(benchmark::State& state) {
  for (auto _ : state) {
    std::string version = world.roundTripper->getVersion();
    benchmark::DoNotOptimize(version);
  }
}

void pingPong(benchmark::State& state, int socket) {
  std::vector<char> reply(world.replySize);
  for (auto _ : state) {
    if (!bench::writeAll(socket, world.request.data(), world.request.size()) ||
        !bench::readExactly(socket, reply.data(), reply.size())) {
      state.SkipWithError("the ping-pong server went away");
      break;
    }
  }
}

void BM_RoundTripRaw(benchmark::State& state) { pingPong(state, world.pingPongSocket); }

// The floor: the same ping-pong with the per-message check no vetted
// connection can skip (see bench::servePingPong).
void BM_RoundTripChecked(benchmark::State& state) { pingPong(state, world.checkedPingPongSocket); }

void BM_RoundTripDbus(benchmark::State& state) {
  for (auto _ : state) {
    if (world.dbus->call() < 0) {
      state.SkipWithError("the D-Bus call failed");
      break;
    }
  }
}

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

// Keeps every repetition's per-iteration time (in seconds) by benchmark
// name and shows only the aggregates.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.error_occurred) {
        errors[run.run_name.function_name] = run.error_message;
        shown.push_back(run);
      } else if (run.run_type == Run::RT_Iteration) {
        samples[run.run_name.function_name].push_back(run.GetAdjustedRealTime() /
                                                      benchmark::GetTimeUnitMultiplier(run.time_unit));
      } else if (run.aggregate_name == "median" || run.aggregate_name == "cv") {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  std::map<std::string, std::vector<double>> samples;
  std::map<std::string, std::string> errors;
};

// Launches per second with the given number of clients, each on its own
// connection, each launch taken to the sidecar's exit.
double launchRate(const std::string& socketPath, int clients, int launchesPerClient) {
  std::vector<std::unique_ptr<quorbi::HelperClient>> connections;
  for (int i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<quorbi::HelperClient>(socketPath));
    (void)connections.back()->getVersion();  // vetted before the clock starts
  }
  std::vector<std::string> problems(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      try {
        for (int n = 0; n < launchesPerClient && problems[static_cast<std::size_t>(i)].empty(); ++n) {
          problems[static_cast<std::size_t>(i)] = oneLaunchProblem(*connections[static_cast<std::size_t>(i)], true);
        }
      } catch (const std::exception& error) {
        problems[static_cast<std::size_t>(i)] = error.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - start);
  for (const std::string& problem : problems) {
    if (!problem.empty()) throw std::runtime_error("launch during the scaling run: " + problem);
  }
  return clients * launchesPerClient / elapsed;
}

using bench::Figure;

// Keys some figures add to their entry in results.json.
std::map<std::string, std::vector<std::pair<std::string, double>>> extraKeys;

// A unit as short as the table's column.
const char* unitText(const std::string& unit) {
  if (unit == "launches/s" || unit == "checks/s") return "/s";
  return unit.c_str();
}

std::string spreadText(const bench::Summary& s) {
  char text[64];
  std::snprintf(text, sizeof text, "±%.0f%% IQR, n=%zu", s.spreadPercent() / 2, s.count);
  return text;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The exact bytes of a GetVersion exchange, found by making one on a fresh
// connection: the ping-pong peer sends and answers with the same sizes.
void learnMessageSizes() {
  world.request = std::string(protocol::getVersionCall());
  // The helper serves no dumpable process; the client library does this too.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw std::runtime_error("prctl PR_SET_DUMPABLE failed");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = protocol::unixAddress(world.socketPath);
  if (!address || protocol::connectTo(fd, *address) != 0 ||
      !bench::writeAll(fd, world.request.data(), world.request.size())) {
    throw std::runtime_error("cannot send a raw GetVersion");
  }
  std::string reply;
  char c = 1;
  while (c != '\0') {
    if (!bench::readExactly(fd, &c, 1)) throw std::runtime_error("the helper closed a raw GetVersion (is this program signed?)");
    reply.push_back(c);
  }
  ::close(fd);
  world.replySize = reply.size();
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

// For profiling the helper (perf record -p HELPER_PID) while a client
// launches over and over, outside the full run.
int launchLoopMain(const std::string& socketPath, int count) {
  world.launchArguments = {std::to_string(::getpid())};
  quorbi::HelperClient connection(socketPath);
  for (int i = 0; i < count; ++i) {
    if (std::string problem = oneLaunchProblem(connection, true); !problem.empty()) {
      std::fprintf(stderr, "launch-loop: %s\n", problem.c_str());
      return 1;
    }
  }
  return 0;
}

// For profiling a round trip: COUNT GetVersion calls on one connection,
// the median of them printed in microseconds.
int versionLoopMain(const std::string& socketPath, int count) {
  quorbi::HelperClient connection(socketPath);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    std::string version = connection.getVersion();
    samples.push_back(seconds(Clock::now() - start));
    benchmark::DoNotOptimize(version);
  }
  std::printf("median round trip %.2f us\n", bench::summarize(samples).median * 1e6);
  return 0;
}

// For looking into the helper's memory (/proc/HELPER_PID/smaps) with COUNT
// vetted idle connections open; holds them until its standard input ends.
int holdConnectionsMain(const std::string& socketPath, int count) {
  raiseDescriptorLimit();
  std::vector<std::unique_ptr<quorbi::HelperClient>> idle;
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<quorbi::HelperClient>(socketPath));
    (void)idle.back()->getVersion();
  }
  std::printf("holding %d connections\n", count);
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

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

// --- Another user under attack (Fairness.h), and memory under the worst
// shapes, each against a helper of its own (so that no other figure's
// connections or peaks are in them).

constexpr int kShapeConnections = 1024;

// A helper on its own socket that other users may reach.
std::unique_ptr<bench::HelperProcess> openHelper(const Settings& settings, const fs::path& socket, const fs::path& log) {
  auto helper = std::make_unique<bench::HelperProcess>((settings.bundle / "Contents/MacOS/quorbi-helper").string(),
                                                       socket.string(), log.string());
  fs::permissions(socket, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  return helper;
}

void attackFigures(const Settings& settings, const fs::path& scratch, std::vector<Figure>& figures) {
  const bench::UserPrograms programs = bench::layOutUserPrograms(world.self, scratch);
  const fs::path client = programs.client;
  for (const Figure& f :
       bench::attackFigures((settings.bundle / "Contents/MacOS/quorbi-helper").string(), programs, scratch)) {
    figures.push_back(f);
    extraKeys[f.name] = f.extra;
  }

  // Memory: a fresh helper, so that its peak is the shapes' alone.
  const fs::path shapesSocket = scratch / "shapes.sock";
  auto helper = openHelper(settings, shapesSocket, scratch / "shapes.log");
  const long startKiB = bench::residentKiB(helper->pid());
  long sampledKiB = startKiB;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      try {
        sampledKiB = std::max(sampledKiB, bench::residentKiB(helper->pid()));
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int held = 0;
  {
    bench::UserProcess attacker(4346, {client.string(), "attack-shapes", shapesSocket.string(),
                                       std::to_string(kShapeConnections)});
    if (!attacker.waitReady() || !bench::readExactly(attacker.output(), &held, sizeof held)) {
      sampling = false;
      sampler.join();
      throw std::runtime_error("the shapes attack did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  sampling = false;
  sampler.join();
  const long peakKiB = std::max(bench::peakResidentKiB(helper->pid()), sampledKiB);
  const double mib = static_cast<double>(peakKiB) / 1024.0;
  figures.push_back({"peak_rss_json_shapes_mib", mib, "MiB", 64, mib / 64, "<= 64 MiB", mib <= 64,
                     "the helper's peak resident set (VmHWM, and VmRSS sampled every 5 ms) from start-up while " +
                         std::to_string(kShapeConnections) + " connections of one signed client each send the "
                         "largest message the bounds admit (" + std::to_string(protocol::kMaxCallDepth) +
                         " deep, " + std::to_string(protocol::kMaxCallValues) + " values, one byte under the size "
                         "limit) wholly, then all of it but its NUL, held (" + std::to_string(held) +
                         " connections held); " + std::to_string(startKiB / 1024) + " MiB after start-up", ""});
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

int benchMain(const Settings& settings, const char* argv0) {
  raiseDescriptorLimit();  // inherited by the helper: 1000 idle connections need descriptors
  world.self = fs::canonical("/proc/self/exe");
  world.sidecarPath = (settings.bundle / "Contents/Resources/quorbinetcap").string();
  world.sidecar64MiBPath = (settings.bundle64MiB / "Contents/Resources/quorbinetcap").string();
  world.pidArgument = std::to_string(::getpid());
  world.launchArguments = {world.pidArgument};
  world.vettingFile = settings.vettingClient;

  // Root's alone (0700) until the attack figures open it to the users they run as.
  const quorbi::testing::TempDir scratchDir(fs::temp_directory_path(), 0700);
  const fs::path& scratch = scratchDir.path();
  world.socketPath = (scratch / "helper.sock").string();

  std::vector<Figure> figures;
  const int cpus = bench::usableCpus();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("machine: %d usable CPUs of %ld online (%s); figures are medians over interleaved repetitions\n", cpus,
              online, cpus < online ? "pinned to a subset" : "nothing pinned");
  // A check hashes a large file on up to four threads, never more than the
  // usable CPUs: the figures that depend on that state their goal for the
  // threads this machine gives it.
  const int hashingThreads = std::clamp(cpus, 1, 4);
  const double hashingScale = 4.0 / hashingThreads;
  {
    bench::HelperProcess helper((settings.bundle / "Contents/MacOS/quorbi-helper").string(), world.socketPath,
                                (scratch / "helper.log").string());
    // The helper of the 64 MiB bundle: the same executable, another bundle
    // and socket, so that "pcap" there runs the 64 MiB stand-in.
    const std::string socket64MiB = (scratch / "helper-64mib.sock").string();
    bench::HelperProcess helper64MiB((settings.bundle64MiB / "Contents/MacOS/quorbi-helper").string(), socket64MiB,
                                     (scratch / "helper-64mib.log").string());
    learnMessageSizes();

    // Memory: after start-up and one launch, then with 1000 idle vetted
    // connections on top.
    world.launcher = std::make_unique<quorbi::HelperClient>(world.socketPath);
    if (std::string problem = oneLaunchProblem(*world.launcher, true); !problem.empty()) {
      throw std::runtime_error("the first launch failed: " + problem);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idleKiB = bench::residentKiB(helper.pid());
    figures.push_back({"idle_rss_kib", static_cast<double>(idleKiB), "KiB", 8192, static_cast<double>(idleKiB) / 8192.0, "<= 8192 KiB",
                       idleKiB <= 8192, "VmRSS of the helper after start-up and one launch", ""});
    {
      std::vector<std::unique_ptr<quorbi::HelperClient>> idle;
      for (int i = 0; i < kIdleConnections; ++i) {
        idle.push_back(std::make_unique<quorbi::HelperClient>(world.socketPath));
        (void)idle.back()->getVersion();  // vetted and served once, then left idle
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long withIdleKiB = bench::residentKiB(helper.pid());
      const double added = static_cast<double>(withIdleKiB - idleKiB);
      figures.push_back({"rss_per_1000_connections_kib", added, "KiB", 32768, added / 32768.0, "<= 32768 KiB",
                         added <= 32768,
                         "VmRSS added by 1000 open connections, each vetted and answered one GetVersion", ""});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the helper close them

    // The peers.
    auto startPingPong = [&](bool checkSender, int& socket) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
      // Before anything is written, so every byte comes with its writer.
      if (checkSender && !ipc::internal::passCredentials(pair[1])) throw std::runtime_error("SO_PASSCRED");
      std::vector<std::string> argv = {world.self.string(), "serve-pingpong", std::to_string(world.replySize)};
      if (checkSender) argv.emplace_back("check-sender");
      const pid_t server = bench::spawnProcess(argv, pair[1], STDOUT_FILENO, STDERR_FILENO);
      ::close(pair[1]);
      socket = pair[0];
      return server;
    };
    const pid_t pingPong = startPingPong(false, world.pingPongSocket);
    const pid_t checkedPingPong = startPingPong(true, world.checkedPingPongSocket);

    auto startRelay = [&](const char* mode, int& socket) {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
      std::vector<std::string> argv = {world.self.string(), "serve-relay", mode, world.sidecarPath};
      argv.insert(argv.end(), world.launchArguments.begin(), world.launchArguments.end());
      const pid_t relay = bench::spawnProcess(argv, ends[1], STDOUT_FILENO, STDERR_FILENO);
      ::close(ends[1]);
      socket = ends[0];
      return relay;
    };
    const pid_t relay = startRelay("spawn", world.relaySocket);
    const pid_t checkingRelay = startRelay("check", world.checkingRelaySocket);
    const pid_t preparedRelay = startRelay("prepared", world.preparedRelaySocket);

    bench::PrivateBus bus;
    bench::Pipe dbusReady;
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t dbusService =
        bench::spawnProcess({world.self.string(), "serve-dbus", bus.address(), std::to_string(world.replySize)},
                            nullFd, dbusReady.write, STDERR_FILENO);
    dbusReady.closeWrite();
    char ready;
    if (!bench::readExactly(dbusReady.read, &ready, 1)) throw std::runtime_error("the D-Bus service did not start");
    world.dbus = std::make_unique<bench::DbusClient>(bus.address());
    if (world.dbus->call() != static_cast<long>(world.replySize)) throw std::runtime_error("the D-Bus call failed");

    bench::Pipe vettingIn, vettingOut;
    const pid_t vettingClient = bench::spawnProcess(
        {settings.vettingClient.string(), "vetting-client", world.socketPath}, vettingIn.read, vettingOut.write,
        STDERR_FILENO);
    vettingIn.closeRead();
    vettingOut.closeWrite();
    world.vettingCommand = vettingIn.write;
    world.vettingResult = vettingOut.read;

    world.roundTripper = std::make_unique<quorbi::HelperClient>(world.socketPath);
    (void)world.roundTripper->getVersion();
    world.launcher64MiB = std::make_unique<quorbi::HelperClient>(socket64MiB);
    if (std::string problem = oneLaunchProblem(*world.launcher64MiB, true); !problem.empty()) {
      throw std::runtime_error("the first launch of the 64 MiB sidecar failed: " + problem);
    }

    // The in-process pairs, under Google Benchmark.
    std::vector<std::string> flags = {argv0, "--benchmark_enable_random_interleaving=true"};
    std::vector<char*> flagPointers;
    for (std::string& f : flags) flagPointers.push_back(f.data());
    int flagCount = static_cast<int>(flagPointers.size());
    benchmark::Initialize(&flagCount, flagPointers.data());
    auto timed = [](const char* name, void (*function)(benchmark::State&), int iterations) {
      benchmark::RegisterBenchmark(name, function)
          ->Iterations(iterations)->Repetitions(kRepetitions)->UseRealTime()->Unit(benchmark::kMicrosecond);
    };
    timed("launch/helper", BM_LaunchHelper, kLaunchIterations);
    timed("launch/posix_spawn", BM_LaunchPosixSpawn, kLaunchIterations);
    timed("launch/relay", BM_LaunchRelay, kLaunchIterations);
    timed("launch/relay_checking", BM_LaunchCheckingRelay, kLaunchIterations);
    timed("launch/relay_prepared", BM_LaunchPreparedRelay, kLaunchIterations);
    timed("launch/check_in_process", BM_CheckInProcess, kLaunchIterations);
    timed("launch/sudo", BM_LaunchSudo, kSudoIterations);
    timed("launch_64mib/helper", BM_Launch64MiBHelper, kLaunch64MiBIterations);
    timed("launch_64mib/posix_spawn", BM_LaunchPosixSpawn64MiB, kLaunch64MiBIterations);
    timed("launch_64mib/sha256", BM_Sha256Of64MiBSidecar, kLaunch64MiBIterations);
    timed("version/helper", BM_RoundTripHelper, kRoundTripIterations);
    timed("version/raw_socket", BM_RoundTripRaw, kRoundTripIterations);
    timed("version/raw_socket_checked", BM_RoundTripChecked, kRoundTripIterations);
    timed("version/dbus", BM_RoundTripDbus, kRoundTripIterations);
    // Warm the page cache for the 100 MiB file before either side reads it.
    for (const fs::path& file : {world.vettingFile, fs::path(world.sidecar64MiBPath)}) {
      std::ifstream warm(file, std::ios::binary);
      std::vector<char> b(1 << 20);
      while (warm.read(b.data(), static_cast<std::streamsize>(b.size()))) {
      }
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!reporter.errors.empty()) {
      for (const auto& [name, error] : reporter.errors) std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
      throw std::runtime_error("a benchmark failed");
    }
    auto summary = [&](const std::string& name) { return bench::summarize(reporter.samples[name]); };
    const auto launchHelper = summary("launch/helper"), launchSpawn = summary("launch/posix_spawn"),
               launchSudo = summary("launch/sudo"), launchRelay = summary("launch/relay"),
               launchCheckingRelay = summary("launch/relay_checking"), rttHelper = summary("version/helper"),
               rttRaw = summary("version/raw_socket"), rttChecked = summary("version/raw_socket_checked"),
               rttDbus = summary("version/dbus"),
               launch64Helper = summary("launch_64mib/helper"), launch64Spawn = summary("launch_64mib/posix_spawn"),
               launch64Sha = summary("launch_64mib/sha256"),
               launchPreparedRelay = summary("launch/relay_prepared"),
               checkInProcess = summary("launch/check_in_process");
    auto stageMedian = [](const std::vector<bench::RelayStages>& stages, float bench::RelayStages::*field) {
      std::vector<double> values;
      for (const bench::RelayStages& stage : stages) values.push_back(stage.*field);
      return values.empty() ? 0.0 : bench::summarize(values).median;
    };
    const double checkingCheckUs = stageMedian(world.checkingStages, &bench::RelayStages::checkUs);
    const double checkingSpawnUs = stageMedian(world.checkingStages, &bench::RelayStages::startUs);
    const double preparedCheckUs = stageMedian(world.preparedStages, &bench::RelayStages::checkUs);
    const double preparedMakingUs = stageMedian(world.preparedStages, &bench::RelayStages::prepareUs);
    const double preparedExecUs = stageMedian(world.preparedStages, &bench::RelayStages::startUs);
    constexpr double us = 1e6, ms = 1e3;
    // What the machine allows: a launch through another process costs the
    // hop (the relay that only spawns) and, since every launch checks the
    // signature afresh, the check (the relay that checks too). A goal the
    // floor itself misses cannot be shown here.
    const double hopFloor = launchRelay.median / launchSpawn.median;
    const double checkFloor = launchCheckingRelay.median / launchSpawn.median;
    const double preparedFloor = launchPreparedRelay.median / launchSpawn.median;
    const double sudoCeiling = launchSudo.median / launchCheckingRelay.median;
    char floorText[512];
    std::snprintf(floorText, sizeof floorText,
                  "floor here: a bare relay process %.2fx (%.0f us; %s) when it only spawns, %.2fx (%.0f us; %s) "
                  "when it also checks the signature first, %.2fx (%.0f us; %s) when it prepares the child beside "
                  "the check as the helper does",
                  hopFloor, launchRelay.median * us, spreadText(launchRelay).c_str(), checkFloor,
                  launchCheckingRelay.median * us, spreadText(launchCheckingRelay).c_str(), preparedFloor,
                  launchPreparedRelay.median * us, spreadText(launchPreparedRelay).c_str());
    const double launchRatio = launchHelper.median / launchSpawn.median;
    const bool launchMet = launchRatio <= 1.25 && launchRatio < checkFloor;
    figures.push_back({"launch_ratio", launchHelper.median * us, "us", launchSpawn.median * us, launchRatio,
                       "<= 1.25, under the checking relay", launchMet,
                       "LaunchSidecar(\"pcap\") on one open connection to the sidecar's first byte on the returned "
                       "socket (" + spreadText(launchHelper) + ") vs posix_spawn of the same file to its first byte "
                       "on a pipe (" + spreadText(launchSpawn) + "); child exit waited for outside the timing; " +
                           floorText,
                       launchMet           ? ""
                       : hopFloor > 1.25   ? "the hop alone is over the goal on this machine"
                       : preparedFloor > 1.25 ? "a bare relay making the same check and launch is over the goal too "
                                                "on this machine"
                                              : ""});
    extraKeys["launch_ratio"] = {{"floor_hop_ratio", hopFloor},
                                 {"floor_hop_check_ratio", checkFloor},
                                 {"floor_hop_prepared_ratio", preparedFloor}};
    // Where a launch's time goes, timed inside the relays: the check in place
    // against the same check run back to back in this process.
    char stagesText[512];
    std::snprintf(stagesText, sizeof stagesText,
                  "the check timed inside the relay that prepares the child beside it: %.0f us (the child's making "
                  "%.0f us of it), then %.0f us until the child has executed; inside the checking relay: check "
                  "%.0f us, then spawn %.0f us; the same check in this process, %d back to back: %.0f us (%s)",
                  preparedCheckUs, preparedMakingUs, preparedExecUs, checkingCheckUs, checkingSpawnUs,
                  kLaunchIterations, checkInProcess.median * us, spreadText(checkInProcess).c_str());
    figures.push_back({"launch_check_in_place", preparedCheckUs, "us", checkInProcess.median * us,
                       preparedCheckUs / (checkInProcess.median * us), "reported (no goal)", true, stagesText, ""});
    extraKeys["launch_check_in_place"] = {{"prepare_us", preparedMakingUs},
                                          {"exec_us", preparedExecUs},
                                          {"checking_relay_check_us", checkingCheckUs},
                                          {"checking_relay_spawn_us", checkingSpawnUs}};
    // The check's share of a launch: what checking adds to the bare relay,
    // against the whole launch through the helper.
    const double checkSeconds = launchCheckingRelay.median - launchRelay.median;
    const double checkShare = checkSeconds / launchHelper.median;
    figures.push_back({"launch_check_share", checkSeconds * us, "us", launchHelper.median * us, checkShare,
                       "reported (no goal)", true,
                       "the signature check's part of a launch: the checking relay's launch less the plain relay's "
                       "(" + spreadText(launchCheckingRelay) + ", " + spreadText(launchRelay) +
                           ") against the helper's launch", ""});
    const double launch64Ratio = launch64Helper.median / (launch64Spawn.median + launch64Sha.median);
    const double launch64Goal = 0.5 * hashingScale;
    char launch64GoalText[64];
    std::snprintf(launch64GoalText, sizeof launch64GoalText, "<= %.2f (%d hashing threads)", launch64Goal,
                  hashingThreads);
    char share64Text[160];
    std::snprintf(share64Text, sizeof share64Text,
                  "; the launch less a bare spawn of it: %.1f ms, %.0f%% of the launch",
                  (launch64Helper.median - launch64Spawn.median) * ms,
                  100.0 * (launch64Helper.median - launch64Spawn.median) / launch64Helper.median);
    figures.push_back({"launch_64mib_ratio", launch64Helper.median * ms, "ms",
                       (launch64Spawn.median + launch64Sha.median) * ms, launch64Ratio, launch64GoalText,
                       launch64Ratio <= launch64Goal,
                       "LaunchSidecar(\"pcap\") of a 64 MiB stand-in sidecar to its first byte (" +
                           spreadText(launch64Helper) + ") vs the sum of a bare posix_spawn of the same file to its "
                           "first byte (" + spreadText(launch64Spawn) + ") and a one-core SHA-256 of it in this "
                           "process (" + spreadText(launch64Sha) + ")" + share64Text, ""});
    const double sudoRatio = launchSudo.median / launchHelper.median;
    char ceilingText[128];
    std::snprintf(ceilingText, sizeof ceilingText, "; sudo against the checking relay: %.2fx", sudoCeiling);
    figures.push_back({"sudo_ratio", launchHelper.median * us, "us", launchSudo.median * us, sudoRatio,
                       ">= 4 (helper faster)", sudoRatio >= 4,
                       "the same launch vs `sudo -n FILE PID` spawned to its first byte on a pipe (" +
                           spreadText(launchSudo) + ")" + ceilingText,
                       sudoRatio < 4 && sudoCeiling < 4 ? "a bare relay making the same signature check is under the "
                                                          "goal too on this machine"
                                                        : ""});
    extraKeys["sudo_ratio"] = {{"floor_ratio", sudoCeiling}};
    // What the machine allows a vetted connection: the ping-pong whose
    // server checks each message's writer as the helper must.
    const double rttFloor = rttChecked.median / rttRaw.median;
    const double rttRatio = rttHelper.median / rttRaw.median;
    char rttFloorText[256];
    std::snprintf(rttFloorText, sizeof rttFloorText,
                  "; floor here: the same ping-pong with the helper's check of each message's writer (credentials "
                  "with each read, one poll of the pinned pidfd) %.2fx (%.1f us; %s)",
                  rttFloor, rttChecked.median * us, spreadText(rttChecked).c_str());
    figures.push_back({"version_rtt_ratio", rttHelper.median * us, "us", rttRaw.median * us, rttRatio, "<= 1.3",
                       rttRatio <= 1.3,
                       "HelperClient::getVersion on one open connection (" + spreadText(rttHelper) + ") vs a " +
                           std::to_string(world.request.size()) + "-byte request / " +
                           std::to_string(world.replySize) + "-byte reply ping-pong with a child process over a "
                           "Unix stream socket (" + spreadText(rttRaw) + ")" + rttFloorText,
                       rttRatio <= 1.3 || rttFloor <= 1.3
                           ? ""
                           : "the ping-pong checking each message's writer is over the goal too on this machine"});
    extraKeys["version_rtt_ratio"] = {{"floor_sender_check_ratio", rttFloor}};
    figures.push_back({"dbus_ratio", rttHelper.median * us, "us", rttDbus.median * us,
                       rttDbus.median / rttHelper.median, ">= 1.8 (helper faster)",
                       rttDbus.median / rttHelper.median >= 1.8,
                       "the same round trip vs an sd-bus method call through a private dbus-daemon to a service "
                       "process answering a " + std::to_string(world.replySize) + "-character string (" +
                           spreadText(rttDbus) + ")", ""});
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

    // Scaling: 1 and 4 clients, rounds interleaved. Each round has a
    // helper of its own: one user's launches are paced once they pass the
    // burst (RequestRateLimiter), and the rounds together are well past it,
    // so on one helper the figure would measure the pace, not the helper.
    std::vector<double> one, four;
    for (int round = 0; round < kScalingRounds; ++round) {
      const fs::path socket = scratch / ("scaling-" + std::to_string(round) + ".sock");
      bench::HelperProcess fresh((settings.bundle / "Contents/MacOS/quorbi-helper").string(), socket.string(),
                                 (scratch / ("scaling-" + std::to_string(round) + ".log")).string());
      one.push_back(launchRate(socket.string(), 1, kScalingLaunchesPerClient));
      four.push_back(launchRate(socket.string(), kScalingClients, kScalingLaunchesPerClient));
    }
    const auto rateOne = bench::summarize(one), rateFour = bench::summarize(four);
    // 4 clients, the helper's 4 threads and 4 sidecars run side by side on 8
    // CPUs; on fewer the goal is scaled to the share of them present.
    const int scalingCores = std::min(cpus, 2 * kScalingClients);
    const double scalingGoal = 2.5 * scalingCores / (2.0 * kScalingClients);
    const double scaling = rateFour.median / rateOne.median;
    char scalingGoalText[64];
    std::snprintf(scalingGoalText, sizeof scalingGoalText, ">= %.2f (%d of the 8 CPUs it needs)", scalingGoal,
                  scalingCores);
    figures.push_back({"launch_scaling_4", rateFour.median, "launches/s", rateOne.median, scaling, scalingGoalText,
                       scaling >= scalingGoal,
                       "launches/s (request to the sidecar's exit) with 4 clients on 4 connections (" +
                           spreadText(rateFour) + ") vs 1 client (" + spreadText(rateOne) + "), " +
                           std::to_string(kScalingRounds) + " interleaved rounds, each on a fresh helper (" +
                           std::to_string((1 + kScalingClients) * kScalingLaunchesPerClient) + " launches, inside "
                           "one user's burst); the goal is 2.5 where 8 CPUs are free, scaled to the CPUs present",
                       ""});

    world.launcher.reset();
    world.launcher64MiB.reset();
    world.roundTripper.reset();
    world.dbus.reset();
    ::close(world.pingPongSocket);
    ::close(world.checkedPingPongSocket);
    ::close(world.relaySocket);
    ::close(world.checkingRelaySocket);
    ::close(world.preparedRelaySocket);
    (void)bench::waitProcess(relay);
    (void)bench::waitProcess(checkingRelay);
    (void)bench::waitProcess(preparedRelay);
    vettingIn.closeWrite();
    (void)bench::waitProcess(vettingClient);
    (void)bench::waitProcess(pingPong);
    (void)bench::waitProcess(checkedPingPong);
    ::kill(dbusService, SIGTERM);
    (void)bench::waitProcess(dbusService);
    ::close(nullFd);
  }

  attackFigures(settings, scratch, figures);
  checkContentionFigures(scratch, cpus, figures);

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

  // The table, how each figure was measured, and results.json.
  std::printf("\n%-30s %14s %14s %8s  %-30s %s\n", "figure", "measured", "against", "ratio", "goal", "");
  for (const Figure& f : figures) {
    std::printf("%-30s %10.1f %-3s %10.1f %-3s %8.2f  %-30s %s\n", f.name.c_str(), f.value,
                unitText(f.unit), f.limit, unitText(f.unit),
                f.ratio, f.goal.c_str(), f.met ? "met" : (f.note.empty() ? "MISSED" : "not shown"));
  }
  std::printf("\nhow each figure was measured:\n");
  for (const Figure& f : figures) {
    std::printf("  %s: %s%s%s\n", f.name.c_str(), f.how.c_str(), f.note.empty() ? "" : "; ", f.note.c_str());
  }
  nlohmann::ordered_json results = nlohmann::ordered_json::object();
  for (const Figure& f : figures) {
    results[f.name] = {{"value", f.value}, {"unit", f.unit}, {"limit", f.limit}, {"ratio", f.ratio}};
    for (const auto& [key, value] : extraKeys[f.name]) results[f.name][key] = value;
  }
  fs::create_directories(settings.results.parent_path());
  std::ofstream(settings.results) << results.dump(2) << '\n';
  std::printf("\nwrote %s\n", settings.results.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 2 || (args.size() == 3 && args[2] == "check-sender")) && args[0] == "serve-pingpong") {
      return bench::servePingPong(std::stoul(args[1]), args.size() == 3);
    }
    if (args.size() >= 3 && args[0] == "serve-relay" &&
        (args[1] == "spawn" || args[1] == "check" || args[1] == "prepared")) {
      const bench::RelayMode mode = args[1] == "spawn"   ? bench::RelayMode::spawn
                                    : args[1] == "check" ? bench::RelayMode::check
                                                         : bench::RelayMode::prepared;
      return bench::serveLaunchRelay(args[2], std::vector<std::string>(args.begin() + 3, args.end()), mode);
    }
    if (args.size() == 3 && args[0] == "serve-dbus") return bench::serveDbus(args[1], std::stoul(args[2]));
    if (args.size() == 2 && args[0] == "vetting-client") return vettingClientMain(args[1]);
    if (args.size() == 3 && args[0] == "launch-loop") return launchLoopMain(args[1], std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "version-loop") return versionLoopMain(args[1], std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "hold-connections") return holdConnectionsMain(args[1], std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "attack-flood") return bench::attackFloodMain(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "attack-exit") return bench::attackExitMain(args[1]);
    if (args.size() == 3 && args[0] == "attack-shapes") return bench::attackShapesMain(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "attack-pcap") return bench::attackPcapMain(args[1]);
    if (args.size() == 3 && args[0] == "attack-unread") return bench::attackUnreadMain(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "burn") return bench::burnMain(std::stod(args[1]));
    if (args.size() == 2 && args[0] == "attacks") return bench::attackFiguresMain(args[1]);

    Settings settings;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] == "--bundle") settings.bundle = args[i + 1];
      else if (args[i] == "--bundle-64mib") settings.bundle64MiB = args[i + 1];
      else if (args[i] == "--vetting-client") settings.vettingClient = args[i + 1];
      else if (args[i] == "--verify-bench") settings.verifyBench = args[i + 1];
      else if (args[i] == "--results") settings.results = args[i + 1];
    }
    if (settings.bundle.empty() || settings.bundle64MiB.empty() || settings.vettingClient.empty() ||
        settings.verifyBench.empty() || settings.results.empty() || args.size() != 10) {
      std::fprintf(stderr,
                   "usage: bench_service --bundle APP --bundle-64mib APP --vetting-client FILE --verify-bench FILE "
                   "--results FILE\n");
      return 2;
    }
    return benchMain(settings, argv[0]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_service: %s\n", error.what());
    return 1;
  }
}
