// What the fault tests need beyond the end-to-end fixtures: a look at the
// helper process from outside (its descriptors, CPU time, children and
// descriptor limit) and a raw Varlink client that can misbehave (send half a
// message, attach descriptors, hang up early). Every wait here is bounded.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileHandle.h"
#include "support/Eventually.h"

namespace faults {

// The helper's open descriptors: number -> readlink target, or "?" for one
// closed between being listed and being read.
std::map<int, std::string> descriptors(pid_t pid);

// User plus system CPU time of the process, in clock ticks.
long cpuTicks(pid_t pid);

// Children of the process that have exited but not been reaped.
int zombieChildren(pid_t pid);
// Children of the process, whatever their state.
int children(pid_t pid);

// Sets the soft RLIMIT_NOFILE of another process (the hard limit stays);
// returns the old soft limit. Throws when the limit is above the hard one.
rlim_t setDescriptorLimit(pid_t pid, rlim_t limit);

// A limit at which exactly `free` descriptor numbers are still available to
// the process, the holes below its highest one counted (nothing when its
// table cannot be read).
std::optional<rlim_t> limitLeavingFree(pid_t pid, int free);

// Waits (bounded) until predicate holds; returns whether it did.
using quorbi::testing::eventually;

// A connected stream socket to path, close-on-exec, with receive and send
// timeouts so no test can hang on a silent helper. Makes this process
// non-dumpable first, as the client library does.
core::FileHandle connectTo(const std::string& path);

// The Varlink calls the tests send, NUL included.
std::string versionCall();
std::string launchCall(std::string_view sidecarId, const std::vector<std::string>& arguments);

// Sends bytes; with fds, they travel as SCM_RIGHTS on the first byte.
// Returns 0 or the errno of the failed sendmsg.
int sendBytes(int socket, std::string_view bytes, const std::vector<int>& fds = {});

// One NUL-terminated message (without its NUL), or nothing at end of stream,
// error or timeout. pending carries bytes read past the message.
std::optional<std::string> readMessage(int socket, std::string& pending);

// Everything until the peer closes (or the timeout).
std::string readToEnd(int socket);

// A process a test started and ends: killed (if still running) and reaped.
struct Child {
  pid_t pid = -1;
  void kill() const;
  // Its exit status (-1 when killed or not started).
  int reap();
  // Whether it has ended, leaving it to be reaped.
  bool exited() const;
};

// Starts argv[0] (a path) with argv, its standard error written to the
// file errors; its pid, or -1.
pid_t startWithErrorsTo(const std::vector<std::string>& argv, const std::string& errors);

// faults_gated_client (or a copy of it) at program, run as uid with its
// standard input and output on pipes. It locks all its pages, so that it
// never reads its executable again once it is ready; its memory lock limit
// is raised to the hard limit first.
struct GatedClient {
  Child process;
  core::FileHandle input, output;

  GatedClient(const std::string& program, const std::string& socket, uid_t uid);
  ~GatedClient();
  GatedClient(const GatedClient&) = delete;
  GatedClient& operator=(const GatedClient&) = delete;
  // Waits (30 s at most) for its "r": started and locked in memory.
  bool ready() const;
};

// Another user's GetVersion on a fresh connection, over raw system calls in
// a child running as uid (safe from a threaded process), timed from before
// the connect to the whole reply. The connect is tried without blocking
// first, so a listen queue that is full shows (listenQueueFull) before the
// blocking connect that then waits for room.
struct VictimRound {
  int status = -1;  // 0: answered with the version
  std::chrono::microseconds took{};
  bool listenQueueFull = false;
};
VictimRound versionAs(uid_t uid, const std::string& path);

// Processes of this test, under uids of their own, that hold connections to
// the helper: each opens its connections, sends each a GetVersion and waits
// for the reply (so every one is admitted, vetted and served, then idle
// between requests), as many at a time as the helper checks at once for one
// person, reports how many were answered, and holds them until the object
// goes. Their descriptor limit is raised for the count.
class IdleHolders {
 public:
  IdleHolders(const std::string& path, const std::vector<uid_t>& uids, std::size_t perUid);
  ~IdleHolders();
  IdleHolders(const IdleHolders&) = delete;
  IdleHolders& operator=(const IdleHolders&) = delete;
  // Connections answered, per uid in order; -1 for a holder that failed.
  [[nodiscard]] const std::vector<long>& answered() const { return answered_; }
  // Connections each holder finds closed by the helper now (bounded wait
  // for the holders' answers).
  [[nodiscard]] std::vector<long> closedNow();

 private:
  std::vector<pid_t> pids_;
  std::vector<int> commands_, reports_;
  std::vector<long> answered_;
};

}  // namespace faults
