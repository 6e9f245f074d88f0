// The round-trip figures: GetVersion on one open connection against a raw
// socket ping-pong (and the same checking each message's writer, the floor)
// and against a D-Bus call.
#pragma once

#include <string>
#include <vector>

#include "ServiceWorld.h"

namespace bench::service {

// The exact bytes of a GetVersion exchange, into world.request and
// world.replySize.
void learnMessageSizes();

// The timed round-trip pairs, for Google Benchmark's interleaved run.
void registerRoundTripBenchmarks();

// version_rtt_ratio and dbus_ratio, from the timed pairs' samples.
void roundTripFigures(const Samples& summary, std::vector<Figure>& figures);

// For profiling a round trip: COUNT GetVersion calls on one connection.
int versionLoopMain(const std::string& socketPath, int count);

}  // namespace bench::service
