#include "RoundTripFigures.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Processes.h"
#include "protocol/Transport.h"
#include "protocol/Wire.h"

namespace bench::service {

namespace {

constexpr int kRoundTripIterations = 2000;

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

}  // namespace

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

void registerRoundTripBenchmarks() {
  timed("version/helper", BM_RoundTripHelper, kRoundTripIterations);
  timed("version/raw_socket", BM_RoundTripRaw, kRoundTripIterations);
  timed("version/raw_socket_checked", BM_RoundTripChecked, kRoundTripIterations);
  timed("version/dbus", BM_RoundTripDbus, kRoundTripIterations);
}

void roundTripFigures(const Samples& summary, std::vector<Figure>& figures) {
  const auto rttHelper = summary("version/helper"), rttRaw = summary("version/raw_socket"),
             rttChecked = summary("version/raw_socket_checked"), rttDbus = summary("version/dbus");
  constexpr double us = 1e6;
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

}  // namespace bench::service
