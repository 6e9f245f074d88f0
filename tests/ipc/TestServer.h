// A real Listener on a temporary socket, with a fake exported object, the
// delegate the helper uses and a controllable peer check, for the transport
// and client tests. Also a raw client that speaks bytes, not Varlink.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/FileHandle.h"
#include "ipc/Listener.h"
#include "protocol/Protocol.h"
#include "support/Eventually.h"
#include "support/OpenDescriptors.h"
#include "support/TempDir.h"

namespace ipc::testing {

// Records every call; replies by the sidecar id it is given:
//   "pipe": a socket pair end whose peer has sent "hello", pid 4242;
//   "echo": a socket pair end whose peer echoes until end of input, pid 4343;
//   "wait": blocks until release() is called, then replies as for "pipe";
//   "noreply": returns without replying;
//   "emptyhandle": a handle that holds no descriptor, pid 4242;
//   anything else: errorText "Unknown sidecar id: ID", pid -1.
class FakeService : public protocol::QuorbiHelperProtocol {
 public:
  struct Launch {
    std::string sidecarId;
    std::vector<std::string> arguments;
    uid_t clientUid;
  };

  explicit FakeService(uid_t clientUid) : clientUid_(clientUid) {}

  void getVersion(std::function<void(std::string)> reply) override;
  void launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                     std::function<void(protocol::LaunchReply)> reply) override;

  // Shared by every FakeService of a server.
  struct Record {
    std::mutex mutex;
    std::vector<Launch> launches;
    int versionCalls = 0;
    std::promise<void> waitRelease;
    std::shared_future<void> waitReleased = waitRelease.get_future().share();
    std::promise<void> waitEntered;
  };
  std::shared_ptr<Record> record;

 private:
  uid_t clientUid_;
};

// Configures connections the way the helper's delegate does, unless told
// otherwise.
class TestDelegate : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener& listener, Connection& connection) override;

  std::shared_ptr<FakeService::Record> record = std::make_shared<FakeService::Record>();
  std::atomic<bool> exportInterface{true};
  std::atomic<bool> accept{true};
  std::atomic<bool> resume{true};
  std::atomic<int> calls{0};
};

class TestServer {
 public:
  explicit TestServer(Listener::ConnectionLimits limits = {});
  ~TestServer();

  [[nodiscard]] const std::string& socketPath() const noexcept { return socketPath_; }
  [[nodiscard]] Listener& listener() noexcept { return *listener_; }

  // Stops the listener as the helper stops (its connections drained and
  // closed) and starts a new one on the same socket path, as a restarted
  // helper would serve it; what the delegate records carries over.
  void restart();

  // Spins (with short sleeps) until the listener holds count connections;
  // fails the test after a generous safety bound instead of hanging.
  void waitForConnectionCount(std::size_t count);

  TestDelegate delegate;
  std::atomic<std::int32_t> checkResult{0};
  std::atomic<int> checkCalls{0};
  std::atomic<int> checkSawOwnExecutable{0};  // the fd was this process's executable
  // The next checksToHold checks wait while holdChecks is set (at most
  // 20 s, a safety bound), standing in for files whose reads do not
  // return. The destructor clears it and waits for such checks to end.
  std::atomic<int> checksToHold{0};
  std::atomic<bool> holdChecks{false};
  std::atomic<int> checksRunning{0};
  std::string requirementSeen;
  std::mutex requirementMutex;

  static constexpr const char* kRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"TESTTEAM01\"";

 private:
  void start();

  Listener::ConnectionLimits limits_;
  // Other users (the forked test clients) must reach the socket: 0755.
  quorbi::testing::TempDir directory_;
  std::string socketPath_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// A connected socket with a receive timeout as a safety net, so a server
// that fails to answer or to close fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(const std::string& path);

  [[nodiscard]] int fd() const noexcept { return socket_.get(); }
  void send(std::string_view bytes);  // MSG_NOSIGNAL; ignores a closed peer
  void sendByteByByte(std::string_view bytes);

  // The next NUL-terminated message, or nothing when the connection closed
  // first. Descriptors received with it are kept in descriptors.
  std::optional<std::string> receive();

  // True when the server closed the connection without sending any byte.
  bool closedWithoutReply();

  std::vector<core::FileHandle> descriptors;

 private:
  core::FileHandle socket_;
  std::string input_;
};

// The number of descriptors open in this process.
inline std::size_t openDescriptorCount() { return quorbi::testing::descriptorCount(); }

// A call message (with its NUL) for method and the given JSON parameters text.
std::string callMessage(std::string_view method, std::string_view parametersJson = "");

}  // namespace ipc::testing
