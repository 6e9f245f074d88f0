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
//
// This file sets the world up, runs the timed pairs and writes the table;
// each subject's benchmarks and figures are in a file of their own
// (ServiceWorld.h names them).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Attacks.h"
#include "CheckFigures.h"
#include "Fairness.h"
#include "LaunchFigures.h"
#include "MemoryFigures.h"
#include "Peers.h"
#include "Processes.h"
#include "RoundTripFigures.h"
#include "ServiceWorld.h"
#include "Statistics.h"
#include "VettingFigures.h"
#include "core/Threads.h"
#include "ipc/internal/Socket.h"
#include "support/TempDir.h"
#include "quorbi/HelperClient.h"

namespace bench::service {

World world;

std::map<std::string, std::vector<std::pair<std::string, double>>> extraKeys;

void timed(const char* name, void (*function)(benchmark::State&), int iterations) {
  benchmark::RegisterBenchmark(name, function)
      ->Iterations(iterations)->Repetitions(kRepetitions)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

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

namespace {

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

// A unit as short as the table's column.
const char* unitText(const std::string& unit) {
  if (unit == "launches/s" || unit == "checks/s") return "/s";
  return unit.c_str();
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
  const int cpus = static_cast<int>(core::usableCpus());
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

    memoryFigures(helper.pid(), figures);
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
    registerLaunchBenchmarks();
    registerRoundTripBenchmarks();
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
    const Samples summary = [&](const std::string& name) { return bench::summarize(reporter.samples[name]); };
    launchFigures(summary, hashingThreads, hashingScale, figures);
    roundTripFigures(summary, figures);
    vettingFigures(hashingThreads, hashingScale, figures);
    scalingFigure(settings, scratch, cpus, figures);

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
  verifyFigure(settings, figures);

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

}  // namespace bench::service

int main(int argc, char** argv) {
  using namespace bench::service;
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
    if (args.size() == 2 && args[0] == "fork-burn") return bench::forkBurnMain(std::stod(args[1]));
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
