// What the fault tests that start the real helper share: a signed bundle and
// a helper started from it through socket activation (or by hand, with what
// it inherits changed), the fixture that waits for it to be idle, and a
// second user whose GetVersion must be answered while an attack runs. Each
// test starts its own helper and watches it from outside through /proc.
#pragma once

#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "FaultSupport.h"
#include "quorbi/HelperClient.h"

namespace faults {

inline constexpr const char* kNetcap = "quorbinetcap";

// A signed bundle and a helper started from it through socket activation.
// secureStart false: the helper built without the secure start.
struct Bundle {
  explicit Bundle(bool secureStart = true) : app(dir.path() / "Quorbi.app") {
    if (secureStart) {
      e2e::makeBundle(app);
    } else {
      e2e::makeBundleWithoutSecureStart(app);
    }
  }
  void start() {
    helper = std::make_unique<e2e::HelperProcess>(app / "Contents/MacOS/quorbi-helper", socketPath(),
                                                  dir.path() / "helper.log");
    // systemd-socket-activate replaces itself with the helper.
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid()) + "/exe"),
              app / "Contents/MacOS/quorbi-helper");
  }
  std::filesystem::path socketPath() const { return dir.path() / "helper.sock"; }
  std::filesystem::path sidecar(const char* name = kNetcap) const { return app / "Contents/Resources" / name; }
  pid_t pid() const { return helper->pid(); }
  std::vector<std::string> log() const { return helper->logLines(); }
  quorbi::HelperClient connect() const { return quorbi::HelperClient(socketPath().string()); }

  e2e::TempDir dir;
  std::filesystem::path app;
  std::unique_ptr<e2e::HelperProcess> helper;
};

class HelperFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and is watched through /proc; needs root";
    bundle = std::make_unique<Bundle>(secureStart());
    bundle->start();
    waitForIdle();
  }

  // Idle: the listening socket is the only socket left once the connection
  // that started the helper has been closed, and no descriptor is caught
  // half-closed (listed, but gone before it could be read).
  void waitForIdle() {
    ASSERT_TRUE(eventually([&] {
      idle = descriptors(bundle->pid());
      const auto sockets =
          std::count_if(idle.begin(), idle.end(), [](const auto& fd) { return fd.second.starts_with("socket:"); });
      const bool halfClosed = std::any_of(idle.begin(), idle.end(), [](const auto& fd) { return fd.second == "?"; });
      return sockets == 1 && !halfClosed;
    })) << "the helper never became idle";
  }

  // Stops the helper and starts a new one from the same bundle, on a new
  // socket and log at the same paths, and waits for it to be idle. It starts
  // from what this process is by then (its cgroup, say).
  void restartHelper() {
    bundle->helper.reset();
    std::filesystem::remove(bundle->socketPath());
    std::filesystem::remove(bundle->dir.path() / "helper.log");
    ASSERT_NO_FATAL_FAILURE(bundle->start());
    waitForIdle();
  }

  virtual bool secureStart() const { return true; }

  // The helper's table once every connection has been closed down
  // (bounded wait; the caller compares it with idle).
  std::map<int, std::string> settled() const {
    std::map<int, std::string> now;
    eventually([&] { return (now = descriptors(bundle->pid())) == idle; }, std::chrono::seconds(5));
    return now;
  }

  std::unique_ptr<Bundle> bundle;
  std::map<int, std::string> idle;
};

std::string readText(const std::filesystem::path& path);

std::string pidText();

// Writes through the handle and reads the echo back (quorbinetcap echoes).
std::string roundTrip(const quorbi::FileHandle& handle, const std::string& text);

// The address of the socket at path, made before a fork so that the child
// only makes system calls.
sockaddr_un addressOf(const std::string& path);

// Starts the bundle's helper on a socket of its own, by hand, exactly as
// socket activation would (the listening socket as descriptor 3, LISTEN_FDS
// and LISTEN_PID set), after prepare() has changed what the helper inherits.
// prepare runs in the forked child: system calls only. Returns the pid, or
// -1 when the socket could not be made.
pid_t startByHand(const Bundle& bundle, void (*prepare)());

// Ends a helper started by hand, and reaps it.
struct StopsHelper {
  pid_t pid;
  ~StopsHelper();
};

// Puts program in the place of quorbinetcap, signed under its identifier, so
// that a launch of pcap runs it.
void standInForNetcap(const Bundle& bundle, const std::filesystem::path& program);

// Whether the helper answers a version call within the bounded wait.
bool comesToServe(const Bundle& bundle);

// Stops a thread that runs until done is set, and waits for it.
struct StopsThread {
  std::atomic<bool>& done;
  std::thread& thread;
  ~StopsThread() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

// The second user of the attacks on the helper's fairness: a child under
// this uid running the signed test binary, whose GetVersion must be
// answered while an attack runs. How long it took is recorded as property,
// not judged (the figures are make bench's).
inline constexpr uid_t kVictim = 65534;
void recordVictim(const std::string& path, const char* property);

}  // namespace faults
