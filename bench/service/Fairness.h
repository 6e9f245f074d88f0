// Another user's latency while local users attack the helper, against the
// same latency while as many processes spend as much CPU without touching
// it: the attack's cost that is the helper's, apart from the machine's.
//
// Every attack of Attacks.h runs in turns with its control, on two CPUs
// pinned for the whole section (the helper, the other user, the attackers
// and the controls alike), with unloaded rounds between: each turn times
// the other user's connect and first GetVersion, the attackers' CPU is read
// from /proc, and the control's processes burn that much in the turn after
// (the forking attack's by forking clients as it does, against a listener
// of their own).
// victim_fairness_ratio is the latency under attack over the latency under
// its control; victim_latency_under_attack_ratio the latency under attack
// over the unloaded one. The memory replies nobody reads pin is measured
// by the never-reading attack.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// One figure: a row of the benchmark's table and an entry of results.json.
struct Figure {
  std::string name;
  double value = 0;
  std::string unit;
  double limit = 0;
  double ratio = 0;
  std::string goal;
  bool met = false;
  std::string how;
  std::string note;                                     // why a missed goal cannot be shown here
  std::vector<std::pair<std::string, double>> extra{};  // more keys of its entry
};

// The copies of this program other users run: a signed client (the copy
// keeps the signature) and two refused ones carrying hostile signature
// blocks, in a directory of scratch that other users may read.
struct UserPrograms {
  std::filesystem::path client;
  std::filesystem::path boundedBlock;
  std::filesystem::path floodBlock;
};
UserPrograms layOutUserPrograms(const std::filesystem::path& self, const std::filesystem::path& scratch);

// The attack figures, against a helper of their own started from
// helperExecutable on a socket in scratch. Throws std::runtime_error when an
// attack or the other user cannot be set up.
std::vector<Figure> attackFigures(const std::string& helperExecutable, const UserPrograms& programs,
                                          const std::filesystem::path& scratch);

// Modes of this program (see ServiceBench.cpp's main):
//   burn FRACTION               spends FRACTION of one CPU (at most 1) until
//                               standard input ends; says ready first.
//   attack-unread SOCKET COUNT  COUNT connections of a signed client, each
//                               sending requests whose replies it never
//                               reads; on 'm' it writes the bytes queued for
//                               it (int64), and stops at end of input.
//   attacks BUNDLE              only the attack figures, printed (bench/run.sh
//                               attacks); QUORBI_BENCH_ATTACKS=NAME,... in the
//                               environment keeps only the attacks named.
int burnMain(double fraction);
int attackFiguresMain(const std::string& bundle);
int attackUnreadMain(const std::string& socketPath, int count);

}  // namespace bench
