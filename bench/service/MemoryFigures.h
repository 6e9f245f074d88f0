// The memory figures: the helper's resident set after start-up and one
// launch, with 1000 idle connections on top, and its peak while 1024
// connections of the worst shapes are held (beside the attack figures, each
// against a helper of its own).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ServiceWorld.h"

namespace bench::service {

// idle_rss_kib and rss_per_1000_connections_kib of the helper at helperPid
// on world.socketPath; makes world.launcher and its first launch.
void memoryFigures(pid_t helperPid, std::vector<Figure>& figures);

// The attack figures (Fairness.h) and peak_rss_json_shapes_mib.
void attackFigures(const Settings& settings, const fs::path& scratch, std::vector<Figure>& figures);

// For looking into the helper's memory with COUNT idle connections.
int holdConnectionsMain(const std::string& socketPath, int count);

}  // namespace bench::service
