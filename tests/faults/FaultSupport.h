// What the fault tests need beyond the end-to-end fixtures: a look at the
// helper process from outside (its descriptors, CPU time, children and
// descriptor limit) and a raw Varlink client that can misbehave (send half a
// message, attach descriptors, hang up early). Every wait here is bounded.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileHandle.h"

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
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A connected stream socket to path, close-on-exec, with receive and send
// timeouts so no test can hang on a silent helper. Makes this process
// non-dumpable first, as the client library does.
FileHandle connectTo(const std::string& path);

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

}  // namespace faults

#include <thread>

template <class Predicate>
bool faults::eventually(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
