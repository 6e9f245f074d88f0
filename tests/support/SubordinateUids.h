// One account's subordinate uids connecting to the helper, for the fault
// tests and the benchmarks of fair shares.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorbi::testing {

// Forks a holder that takes uid owner, makes a user namespace whose uids
// 0..uids-1 are mapped to firstSubordinate.. (as the account's subordinate
// range would be), and in it one process per uid. With hold, each opens
// perUid connections that never send a byte and keeps them; with churn,
// each connects and closes again, without a byte, as fast as it can.
// Returns once every process is under way; they end when the object goes.
// Throws std::runtime_error when they cannot be started.
class SubordinateUids {
 public:
  enum class Mode { hold, churn };
  SubordinateUids(const std::string& socketPath, uid_t owner, uid_t firstSubordinate, int uids, int perUid,
                  Mode mode);
  ~SubordinateUids();
  SubordinateUids(const SubordinateUids&) = delete;
  SubordinateUids& operator=(const SubordinateUids&) = delete;

  // The holder (whose children are the uids' processes).
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Connections the churn has made so far, all processes together.
  [[nodiscard]] long connections() const;
  // Ends the processes now and reaps the holder: its exit status (0 once
  // every process had started), or -1 when a signal ended it or it was
  // ended before.
  int stop() noexcept { return end(); }

 private:
  int end() noexcept;

  pid_t pid_ = -1;
  int release_ = -1;
  long* counters_ = nullptr;  // one per uid, shared with the processes
  int uids_ = 0;
};

}  // namespace quorbi::testing
