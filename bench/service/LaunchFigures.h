// The launch figures: a launch through the helper to the sidecar's first
// byte against posix_spawn, sudo and the relays (the floors), the 64 MiB
// launch, where a launch's check spends its time, and launches per second
// with 4 clients against 1.
#pragma once

#include <string>
#include <vector>

#include "ServiceWorld.h"

namespace bench::service {

// The timed launch pairs, for Google Benchmark's interleaved run.
void registerLaunchBenchmarks();

// launch_ratio, launch_check_in_place, launch_check_share, launch_64mib_ratio
// and sudo_ratio, from the timed pairs' samples.
void launchFigures(const Samples& summary, int hashingThreads, double hashingScale, std::vector<Figure>& figures);

// launch_scaling_4, each round on a fresh helper of the bundle.
void scalingFigure(const Settings& settings, const fs::path& scratch, int cpus, std::vector<Figure>& figures);

// For profiling the helper: COUNT launches on one connection.
int launchLoopMain(const std::string& socketPath, int count);

}  // namespace bench::service
