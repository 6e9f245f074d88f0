// A unit of its own for each sidecar, so that it outlives the helper.
//
// A sidecar is the application's running program (a capture, a tunnel).
// Left in the service's control group, it would be ended with every stop,
// restart or upgrade of the helper. Under systemd each sidecar is therefore
// moved, once it exists and before it executes, into a transient scope of
// its own, "quorbi-sidecar-<person>-<pid>.scope" in "quorbi-sidecars.slice",
// made through the service manager's D-Bus interface (StartTransientUnit
// on its private socket, as root), and the launch waits, within a bound, until the
// scope's start job is done. Stopping the service then leaves the sidecar
// running; `systemctl status` shows it in its scope, and systemd's
// accounting and limits apply to each sidecar on its own. The scope keeps
// the device confinement the service has (only /dev/net/tun besides the
// pseudo devices) and is collected once its sidecar has exited, however
// that ended.
//
// The scope's name carries the person the sidecar is charged to and its
// pid, so that a helper started later finds the sidecars still running
// (runningSidecars()) and counts them against their persons' bounds.
//
// Only the helper running as its own service, quorbi-helper.service, under
// a running systemd places its sidecars this way (enableForService()).
// Anywhere else (a test, a development run, a container without systemd)
// sidecars stay children in the helper's own group, as before, and end
// with it only if whatever runs the helper ends them. A sidecar whose
// scope cannot be made (the service manager refuses, or does not answer in
// time) also stays in the service's own group, and ends with it.
//
// libsystemd is loaded the first time a scope is made and stays loaded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileHandle.h"

namespace SpawnSupport::SidecarScope {

// Decides, once, whether sidecars are placed in scopes of their own: only
// when this process runs as quorbi-helper.service (its own control group
// says so) and systemd's private socket is there. Returns the decision.
bool enableForService() noexcept;

// Whether enableForService() said yes.
[[nodiscard]] bool enabled() noexcept;

// Moves the process pid into a new scope of its own charged to person, and
// waits for the service manager to have done so. True when the sidecar is
// in its scope; false, with nothing changed, when scopes are not enabled or
// the scope could not be made. Never throws; may take up to its bound.
bool placeInOwnScope(pid_t pid, uid_t person) noexcept;

// The bound of placeInOwnScope(): the method call and the start job
// together. A service manager this slow leaves the sidecar in the service's
// group rather than hold up the launch further.
inline constexpr std::chrono::milliseconds kPlacementTimeout = std::chrono::seconds(2);

// The scope's unit name for a sidecar.
[[nodiscard]] std::string unitName(pid_t pid, uid_t person);

// A sidecar left running in its scope by an earlier helper, pinned by a
// pidfd taken while it was seen in that scope.
struct Running {
  uid_t person;
  pid_t pid;
  core::FileHandle pidfd;
};

// The sidecars still running in their scopes, read from the control group
// tree; empty when scopes are not enabled or nothing can be read.
[[nodiscard]] std::vector<Running> runningSidecars() noexcept;

// Whether group, a control group path as /proc/PID/cgroup shows it, is the
// scope unit of quorbi-sidecars.slice exactly (not a group of that name
// anywhere else in the tree).
[[nodiscard]] bool isScopeGroup(std::string_view group, std::string_view unit) noexcept;

// Reads a scope's unit name: the person and pid it names, or false for any
// other name.
[[nodiscard]] bool parseUnitName(const std::string& name, uid_t& person, pid_t& pid) noexcept;

}  // namespace SpawnSupport::SidecarScope
