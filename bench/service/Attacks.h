// The attacks of one local user on the helper's other users, for the figures
// of another user's latency under attack and of the helper's memory under the
// worst message shapes. Each attack runs in processes of its own under uids
// of its own, as an unprivileged attacker's would, and goes on until it is
// ended; the benchmark times another user's client meanwhile.
//
// The attack processes are this program started again (the attack-* modes
// of main), from copies laid out for them: a signed copy for attacks by a
// genuine client and an unsigned copy carrying a hostile signature block for
// attacks by a client the helper must refuse. Set-up failures throw
// std::runtime_error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// A process started as another uid (gid the same, no supplementary groups),
// reading commands on its standard input and answering on its standard
// output. Ending it closes its input, which every attack mode takes as the
// order to stop; the destructor then waits for it.
class UserProcess {
 public:
  UserProcess(uid_t uid, const std::vector<std::string>& argv);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int input() const { return input_; }
  [[nodiscard]] int output() const { return output_; }
  // Waits for one byte on its output: the attack is running. False when the
  // process ended first.
  bool waitReady() const;
  void end();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};


// The largest GetVersion the bounds admit: a vendor key holding arrays
// nested to the depth limit, their values up to the value limit, the whole
// message one byte under the size limit (without its NUL).
std::string worstShapeMessage();

// The attack modes' main functions (this program's attack-* arguments).
// Each writes one byte to standard output once its attack runs, and stops
// at the end of standard input.
//
//   attack-flood SOCKET COUNT     COUNT connections in flight, each sending
//                                 GetVersion; one that closes is replaced.
//   attack-exit SOCKET            connect, send GetVersion and exit at once,
//                                 one short-lived process after another.
//   attack-shapes SOCKET COUNT    COUNT connections, each sending the worst
//                                 shape wholly, then all but its NUL, and
//                                 holding that.
//   attack-pcap SOCKET            launches of pcap on one connection, as
//                                 fast as they are answered, every returned
//                                 sidecar kept alive.
//   fork-burn FRACTION            attack-exit's work against a listener of
//                                 its own instead of the helper, paced to
//                                 FRACTION of one CPU (its children's
//                                 included) until standard input ends: the
//                                 forking attack's control, which spends the
//                                 attack's CPU the way the attack spends it,
//                                 forks, exits and reaping included.
int attackFloodMain(const std::string& socketPath, int count);
int attackExitMain(const std::string& socketPath);
int forkBurnMain(double fraction);
int attackShapesMain(const std::string& socketPath, int count);
int attackPcapMain(const std::string& socketPath);

}  // namespace bench
