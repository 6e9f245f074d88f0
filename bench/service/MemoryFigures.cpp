#include "MemoryFigures.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Attacks.h"
#include "Processes.h"
#include "protocol/Wire.h"

namespace bench::service {

namespace {

constexpr int kIdleConnections = 1000;

}  // namespace

void memoryFigures(pid_t helperPid, std::vector<Figure>& figures) {
  // Memory: after start-up and one launch, then with 1000 idle vetted
  // connections on top.
  world.launcher = std::make_unique<quorbi::HelperClient>(world.socketPath);
  if (std::string problem = oneLaunchProblem(*world.launcher, true); !problem.empty()) {
    throw std::runtime_error("the first launch failed: " + problem);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idleKiB = bench::residentKiB(helperPid);
  figures.push_back({"idle_rss_kib", static_cast<double>(idleKiB), "KiB", 8192, static_cast<double>(idleKiB) / 8192.0, "<= 8192 KiB",
                     idleKiB <= 8192, "VmRSS of the helper after start-up and one launch", ""});
  {
    std::vector<std::unique_ptr<quorbi::HelperClient>> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
      idle.push_back(std::make_unique<quorbi::HelperClient>(world.socketPath));
      (void)idle.back()->getVersion();  // vetted and served once, then left idle
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long withIdleKiB = bench::residentKiB(helperPid);
    const double added = static_cast<double>(withIdleKiB - idleKiB);
    figures.push_back({"rss_per_1000_connections_kib", added, "KiB", 32768, added / 32768.0, "<= 32768 KiB",
                       added <= 32768,
                       "VmRSS added by 1000 open connections, each vetted and answered one GetVersion", ""});
  }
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

// --- Another user under attack (Fairness.h), and memory under the worst
// shapes, each against a helper of its own (so that no other figure's
// connections or peaks are in them).

namespace {

constexpr int kShapeConnections = 1024;

// A helper on its own socket that other users may reach.
std::unique_ptr<bench::HelperProcess> openHelper(const Settings& settings, const fs::path& socket, const fs::path& log) {
  auto helper = std::make_unique<bench::HelperProcess>((settings.bundle / "Contents/MacOS/quorbi-helper").string(),
                                                       socket.string(), log.string());
  fs::permissions(socket, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  return helper;
}

}  // namespace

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

}  // namespace bench::service
