#include "LaunchFigures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Processes.h"
#include "core/HelperConstants.h"
#include "security/CodeSigning.h"

namespace bench::service {

namespace {

// Iterations per repetition.
constexpr int kLaunchIterations = 40;
constexpr int kSudoIterations = 8;
constexpr int kLaunch64MiBIterations = 4;
constexpr int kScalingRounds = 11;
constexpr int kScalingLaunchesPerClient = 60;
constexpr int kScalingClients = 4;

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

}  // namespace

void registerLaunchBenchmarks() {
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
}

void launchFigures(const Samples& summary, int hashingThreads, double hashingScale, std::vector<Figure>& figures) {
  const auto launchHelper = summary("launch/helper"), launchSpawn = summary("launch/posix_spawn"),
             launchSudo = summary("launch/sudo"), launchRelay = summary("launch/relay"),
             launchCheckingRelay = summary("launch/relay_checking"),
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
                "the check timed inside the relay that prepares the child beside it: %.0f us (handing the child "
                "to the preparing thread %.0f us of it), then %.0f us until the child has executed; inside the checking relay: check "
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
}

void scalingFigure(const Settings& settings, const fs::path& scratch, int cpus, std::vector<Figure>& figures) {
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

}  // namespace bench::service
