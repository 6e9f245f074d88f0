// The vetting figures: connection set-up for a signed 100 MiB client against
// `openssl dgst` of the same file and a one-core SHA-256 of it.
#pragma once

#include <string>
#include <vector>

#include "ServiceWorld.h"

namespace bench::service {

// vetting_ratio and vetting_parallel_ratio, in alternating rounds of their
// own with the padded client (world.vettingCommand, world.vettingResult).
void vettingFigures(int hashingThreads, double hashingScale, std::vector<Figure>& figures);

// The padded client's main: one connection set-up per command byte on
// standard input, its time written to standard output.
int vettingClientMain(const std::string& socketPath);

}  // namespace bench::service
