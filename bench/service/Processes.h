// Child processes for the service benchmarks: starting a program with a
// chosen descriptor table, and running the real helper the way systemd does
// (systemd-socket-activate, the helper started on the first connection).
//
// Everything here throws std::runtime_error with the failed step's name when
// the bench cannot set itself up; a benchmark that cannot run says so and
// stops instead of reporting a figure it did not measure.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Starts argv[0] (a path) with descriptors 0, 1 and 2 taken from the given
// ones; every other descriptor of ours stays behind (they are all
// close-on-exec). Returns the child's pid.
pid_t spawnProcess(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int stderrFd);

// Waits for the child and returns its exit status (-1 when it was killed).
int waitProcess(pid_t pid);

// A close-on-exec pipe: [0] reads, [1] writes.
struct Pipe {
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRead();
  void closeWrite();
  int read = -1;
  int write = -1;
};

// Reads exactly length bytes; false at end of input or on an error.
bool readExactly(int fd, void* buffer, std::size_t length);
bool writeAll(int fd, const void* buffer, std::size_t length);

// The resident set of a process, from /proc/PID/status (VmRSS), in KiB.
long residentKiB(pid_t pid);
// Its peak resident set so far (VmHWM), in KiB.
long peakResidentKiB(pid_t pid);
// Its number of threads.
long threadCount(pid_t pid);

// The helper, started through systemd-socket-activate on socketPath, its
// standard error appended to logPath. Ready once it has logged its start line.
class HelperProcess {
 public:
  HelperProcess(const std::string& helperExecutable, const std::string& socketPath, const std::string& logPath);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The helper's own process (systemd-socket-activate execs it in place).
  [[nodiscard]] pid_t pid() const { return helperPid_; }

 private:
  pid_t activatorPid_ = -1;
  pid_t helperPid_ = -1;
};

}  // namespace bench
