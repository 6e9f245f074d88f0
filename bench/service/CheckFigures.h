// The signature-check figures: checks per second on 32 threads against
// one, in this process, and the check's throughput on a 64 MiB file against
// `openssl dgst` (bench/security's program).
#pragma once

#include <vector>

#include "ServiceWorld.h"

namespace bench::service {

// check_scaling_32_genuine and check_scaling_32_hostile.
void checkContentionFigures(const fs::path& scratch, int cpus, std::vector<Figure>& figures);

// verify_throughput_ratio, by the program at settings.verifyBench.
void verifyFigure(const Settings& settings, std::vector<Figure>& figures);

}  // namespace bench::service
