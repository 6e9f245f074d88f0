// What the service figures share: the run's settings, the world set up once
// in benchMain (the helpers, the peers, the connections every benchmark
// function reaches), the Google Benchmark registration of the timed pairs,
// and the formatting of the figures' texts. Each subject's figures live in
// a file of their own (LaunchFigures.cpp, RoundTripFigures.cpp,
// VettingFigures.cpp, MemoryFigures.cpp, CheckFigures.cpp); ServiceBench.cpp
// runs them in order and writes the table and results.json.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Fairness.h"
#include "Peers.h"
#include "Statistics.h"
#include "quorbi/HelperClient.h"

namespace bench::service {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Figure;

inline constexpr const char* kLaunchId = "pcap";

// Repetitions of every timed pair: enough for a stable median, few enough
// that the whole run stays within a few minutes on two cores.
inline constexpr int kRepetitions = 15;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

extern World world;

// Keys some figures add to their entry in results.json.
extern std::map<std::string, std::vector<std::pair<std::string, double>>> extraKeys;

// Registers one timed pair member: iterations per repetition, kRepetitions
// repetitions, randomly interleaved with all the others.
void timed(const char* name, void (*function)(benchmark::State&), int iterations);

// The summary of a timed benchmark's repetitions, by its name.
using Samples = std::function<bench::Summary(const std::string& name)>;

// Ends the stand-in sidecar on the other end of socket (it exits at end of
// input) and waits until it has closed its end.
void endSidecar(int socket);

// SHA-256 of a whole file on this one thread, read as the helper reads it
// (pread, 1 MiB at a time): the one-core cost of hashing it.
double sha256Seconds(const fs::path& path);

// One launch of the stand-in sidecar to its first byte (and, with
// waitForExit, to its exit): empty, or what went wrong.
std::string oneLaunchProblem(quorbi::HelperClient& client, bool waitForExit);

// "±N% IQR, n=M" of a summary.
std::string spreadText(const bench::Summary& s);

void raiseDescriptorLimit();

}  // namespace bench::service
