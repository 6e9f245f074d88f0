#include "spawn/SidecarScope.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include <systemd/sd-bus.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace SpawnSupport::SidecarScope {

namespace {

// The unit the packaged helper runs as, and where its sidecars go.
constexpr std::string_view kServiceUnit = "quorbi-helper.service";
constexpr const char* kSlice = "quorbi-sidecars.slice";
constexpr std::string_view kScopePrefix = "quorbi-sidecar-";
constexpr std::string_view kScopeSuffix = ".scope";
// The slice's control group, below the root of the tree as systemd names it.
constexpr const char* kSliceGroup = "quorbi.slice/quorbi-sidecars.slice";
// Where the control group tree may be mounted: the unified hierarchy, or
// the named systemd hierarchy of a hybrid set-up.
constexpr const char* kGroupRoots[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"};

// systemd's own bus, reachable by root only; no message bus daemon needed.
constexpr const char* kPrivateSocket = "/run/systemd/private";
constexpr const char* kPrivateAddress = "unix:path=/run/systemd/private";

// The soname the package depends on (libsystemd0).
constexpr const char* kLibrary = "libsystemd.so.0";

struct Bus {
  decltype(&::sd_bus_new) create = nullptr;
  decltype(&::sd_bus_set_address) setAddress = nullptr;
  decltype(&::sd_bus_start) start = nullptr;
  decltype(&::sd_bus_close_unref) close = nullptr;
  decltype(&::sd_bus_is_ready) isReady = nullptr;
  decltype(&::sd_bus_message_new_method_call) newMethodCall = nullptr;
  decltype(&::sd_bus_message_append) append = nullptr;
  decltype(&::sd_bus_message_open_container) openContainer = nullptr;
  decltype(&::sd_bus_message_close_container) closeContainer = nullptr;
  decltype(&::sd_bus_call) call = nullptr;
  decltype(&::sd_bus_message_read) read = nullptr;
  decltype(&::sd_bus_message_unref) unrefMessage = nullptr;
  decltype(&::sd_bus_error_free) freeError = nullptr;
  decltype(&::sd_bus_match_signal) matchSignal = nullptr;
  decltype(&::sd_bus_slot_unref) unrefSlot = nullptr;
  decltype(&::sd_bus_process) process = nullptr;
  decltype(&::sd_bus_wait) wait = nullptr;
};

std::atomic<bool> scopesEnabled{false};

std::mutex loadMutex;
const Bus* loaded = nullptr;  // guarded by loadMutex; once set, never changed

template <typename Function>
bool lookUp(void* handle, const char* name, Function& function) noexcept {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  return function != nullptr;
}

// libsystemd's bus functions, loaded on first use and kept.
const Bus* bus() noexcept {
  std::lock_guard lock(loadMutex);
  if (loaded != nullptr) return loaded;
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static Bus functions;
  const bool complete =
      lookUp(handle, "sd_bus_new", functions.create) && lookUp(handle, "sd_bus_set_address", functions.setAddress) &&
      lookUp(handle, "sd_bus_start", functions.start) &&
      lookUp(handle, "sd_bus_close_unref", functions.close) && lookUp(handle, "sd_bus_is_ready", functions.isReady) &&
      lookUp(handle, "sd_bus_message_new_method_call", functions.newMethodCall) &&
      lookUp(handle, "sd_bus_message_append", functions.append) &&
      lookUp(handle, "sd_bus_message_open_container", functions.openContainer) &&
      lookUp(handle, "sd_bus_message_close_container", functions.closeContainer) &&
      lookUp(handle, "sd_bus_call", functions.call) && lookUp(handle, "sd_bus_message_read", functions.read) &&
      lookUp(handle, "sd_bus_message_unref", functions.unrefMessage) &&
      lookUp(handle, "sd_bus_error_free", functions.freeError) &&
      lookUp(handle, "sd_bus_match_signal", functions.matchSignal) &&
      lookUp(handle, "sd_bus_slot_unref", functions.unrefSlot) &&
      lookUp(handle, "sd_bus_process", functions.process) && lookUp(handle, "sd_bus_wait", functions.wait);
  if (!complete) {
    ::dlclose(handle);
    return nullptr;
  }
  loaded = &functions;
  return loaded;
}

// An owner for one bus object of a placement, given up through the
// library's function for it.
template <class T, T* (*Bus::*release)(T*)>
struct Owned {
  explicit Owned(const Bus& owner) noexcept : functions(owner) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (object != nullptr) (functions.*release)(object);
  }
  const Bus& functions;
  T* object = nullptr;
};
// Closed without flushing: a flush first waits, with no bound of ours, for a
// connection the service manager has not finished authenticating.
using Connection = Owned<sd_bus, &Bus::close>;
using Message = Owned<sd_bus_message, &Bus::unrefMessage>;
using Slot = Owned<sd_bus_slot, &Bus::unrefSlot>;
struct Error {
  const Bus& functions;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Error() { functions.freeError(&error); }
};

// What the JobRemoved signal said about the scope's start job.
struct JobWait {
  const Bus* functions = nullptr;
  std::string job;     // the job's object path, once the call returned it
  std::string result;  // "done" when the scope started; empty while unknown
};

int onJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) noexcept {
  auto& wait = *static_cast<JobWait*>(userdata);
  std::uint32_t id = 0;
  const char* path = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (wait.functions->read(message, "uoss", &id, &path, &unit, &result) < 0) return 0;
  // Signals are dispatched only by the loop below, once the call has
  // returned the job's path, even those that arrived before its reply.
  try {
    if (wait.job == path) wait.result = result;
  } catch (...) {
    // Out of memory: the wait runs out instead.
  }
  (void)id;
  (void)unit;
  return 0;
}

std::uint64_t microseconds(std::chrono::steady_clock::duration duration) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Processes the connection's traffic until done() holds; false on an error
// or at the deadline.
template <class Done>
bool processUntil(const Bus& functions, sd_bus* bus, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    const int processed = functions.process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (functions.wait(bus, microseconds(deadline - now)) < 0) return false;
  }
  return true;
}

bool startScope(const Bus& functions, pid_t pid, uid_t person) {
  const auto deadline = std::chrono::steady_clock::now() + kPlacementTimeout;
  const std::string name = unitName(pid, person);
  const std::string description = "quorbi-helper sidecar (pid " + std::to_string(pid) + ", charged to uid " +
                                  std::to_string(person) + ")";

  Connection connection{functions};
  if (functions.create(&connection.object) < 0) return false;
  if (functions.setAddress(connection.object, kPrivateAddress) < 0) return false;
  if (functions.start(connection.object) < 0) return false;
  // Authenticated within the bound: sd_bus_call would otherwise wait for
  // that by itself, as long as sd-bus's own authentication timeout.
  if (!processUntil(functions, connection.object, deadline, [&] { return functions.isReady(connection.object) > 0; })) {
    return false;
  }

  // Listening before the call: the job may end before its reply is read.
  JobWait wait;
  wait.functions = &functions;
  Slot slot{functions};
  if (functions.matchSignal(connection.object, &slot.object, nullptr, "/org/freedesktop/systemd1",
                            "org.freedesktop.systemd1.Manager", "JobRemoved", onJobRemoved, &wait) < 0) {
    return false;
  }

  Message call{functions};
  if (functions.newMethodCall(connection.object, &call.object, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                              "org.freedesktop.systemd1.Manager", "StartTransientUnit") < 0) {
    return false;
  }
  sd_bus_message* m = call.object;
  const auto pid32 = static_cast<std::uint32_t>(pid);
  // The device confinement the service has (DevicePolicy=closed with only
  // the TUN device allowed), and a scope that is gone once its sidecar is,
  // however it ended.
  if (functions.append(m, "ss", name.c_str(), "fail") < 0 || functions.openContainer(m, 'a', "(sv)") < 0 ||
      functions.append(m, "(sv)", "PIDs", "au", 1, pid32) < 0 ||
      functions.append(m, "(sv)", "Slice", "s", kSlice) < 0 ||
      functions.append(m, "(sv)", "Description", "s", description.c_str()) < 0 ||
      functions.append(m, "(sv)", "CollectMode", "s", "inactive-or-failed") < 0 ||
      functions.append(m, "(sv)", "DevicePolicy", "s", "closed") < 0 ||
      functions.append(m, "(sv)", "DeviceAllow", "a(ss)", 1, "/dev/net/tun", "rw") < 0 ||
      functions.closeContainer(m) < 0 || functions.append(m, "a(sa(sv))", 0) < 0) {
    return false;
  }
  Error error{functions};
  Message reply{functions};
  // A time of zero would ask for the library's default (25 s), not for none.
  const std::uint64_t callTime = microseconds(deadline - std::chrono::steady_clock::now());
  if (callTime == 0) return false;
  if (functions.call(connection.object, m, callTime, &error.error, &reply.object) < 0) {
    return false;
  }
  const char* job = nullptr;
  if (functions.read(reply.object, "o", &job) < 0 || job == nullptr) return false;
  wait.job = job;
  if (!processUntil(functions, connection.object, deadline, [&] { return !wait.result.empty(); })) return false;
  return wait.result == "done";
}

bool isSocket(const char* path) noexcept {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

// This process's control group paths, one per hierarchy.
std::vector<std::string> controlGroups(pid_t pid) {
  std::vector<std::string> groups;
  std::ifstream file(pid == 0 ? std::string("/proc/self/cgroup") : "/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(file, line);) {
    // "ID:CONTROLLERS:PATH"; PATH may itself hold colons.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second != std::string::npos) groups.push_back(line.substr(second + 1));
  }
  return groups;
}

bool endsWithUnit(const std::string& group, std::string_view unit) {
  return group.size() > unit.size() && group.ends_with(unit) && group[group.size() - unit.size() - 1] == '/';
}

int openPidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool exited(int pidfd) noexcept {
  pollfd readable{pidfd, POLLIN, 0};
  return ::poll(&readable, 1, 0) != 0;
}

// The sidecars seen running in their scopes, added to found.
void findRunning(std::vector<Running>& found) {
  for (const char* root : kGroupRoots) {
    const std::string slice = std::string(root) + "/" + kSliceGroup;
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(slice.c_str()), ::closedir);
    if (!directory) continue;
    while (const dirent* entry = ::readdir(directory.get())) {
      const std::string name = entry->d_name;
      uid_t person = 0;
      pid_t pid = 0;
      if (!parseUnitName(name, person, pid)) continue;
      // Pinned first, then seen in its scope while still alive: the pid
      // cannot have passed to another process in between.
      core::FileHandle pidfd(openPidfd(pid));
      if (!pidfd) continue;
      bool inScope = false;
      for (const std::string& group : controlGroups(pid)) inScope = inScope || isScopeGroup(group, name);
      if (!inScope || exited(pidfd.get())) continue;
      found.push_back({person, pid, std::move(pidfd)});
    }
    // One hierarchy is enough: a hybrid set-up shows the same scopes twice.
    if (!found.empty()) break;
  }
}

}  // namespace

bool enableForService() noexcept {
  try {
    bool inService = false;
    for (const std::string& group : controlGroups(0)) inService = inService || endsWithUnit(group, kServiceUnit);
    scopesEnabled = inService && isSocket(kPrivateSocket);
  } catch (...) {
    scopesEnabled = false;
  }
  return scopesEnabled;
}

bool enabled() noexcept { return scopesEnabled; }

bool isScopeGroup(std::string_view group, std::string_view unit) noexcept {
  // The whole path, from the root of the tree: a control group a user was
  // delegated may hold one of the same name further down, and a process in
  // it is not a sidecar of this helper whatever the name says.
  constexpr std::string_view slice = kSliceGroup;
  return group.size() == 1 + slice.size() + 1 + unit.size() && group.starts_with('/') &&
         group.substr(1, slice.size()) == slice && group[1 + slice.size()] == '/' && group.ends_with(unit);
}

std::string unitName(pid_t pid, uid_t person) {
  return std::string(kScopePrefix) + std::to_string(person) + "-" + std::to_string(pid) + std::string(kScopeSuffix);
}

bool parseUnitName(const std::string& name, uid_t& person, pid_t& pid) noexcept {
  std::string_view rest(name);
  if (!rest.starts_with(kScopePrefix) || !rest.ends_with(kScopeSuffix)) return false;
  rest.remove_prefix(kScopePrefix.size());
  rest.remove_suffix(kScopeSuffix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  uid_t parsedPerson = 0;
  pid_t parsedPid = 0;
  const auto [personEnd, personError] = std::from_chars(rest.data(), rest.data() + dash, parsedPerson);
  const auto [pidEnd, pidError] = std::from_chars(rest.data() + dash + 1, rest.data() + rest.size(), parsedPid);
  if (personError != std::errc() || personEnd != rest.data() + dash || pidError != std::errc() ||
      pidEnd != rest.data() + rest.size() || parsedPid <= 0) {
    return false;
  }
  // Only the shortest spelling is ours, so that one sidecar has one name.
  if ((dash > 1 && rest[0] == '0') || rest[dash + 1] == '0') return false;
  person = parsedPerson;
  pid = parsedPid;
  return true;
}

bool placeInOwnScope(pid_t pid, uid_t person) noexcept {
  if (!scopesEnabled || pid <= 0) return false;
  const Bus* functions = bus();
  if (functions == nullptr) return false;
  try {
    return startScope(*functions, pid, person);
  } catch (...) {
    return false;
  }
}

std::vector<Running> runningSidecars() noexcept {
  std::vector<Running> found;
  if (!scopesEnabled) return found;
  try {
    findRunning(found);
  } catch (...) {
    // Out of memory: the sidecars found so far are counted.
  }
  return found;
}

}  // namespace SpawnSupport::SidecarScope
