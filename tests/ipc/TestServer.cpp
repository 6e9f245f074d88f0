/*
 * Runs a real Listener on a Unix socket inside the test process, with a client that exchanges raw
 * bytes with it. The listener runs on its own thread and calls back into the peer check and the
 * delegate, which gives each connection a FakeService. The service picks its answer by sidecar id
 * and notes the calls in a shared record. Tests steer the callbacks through switches and read
 * their counters, so the server object has to outlive every running check.
 */
#include "TestServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "protocol/Methods.h"
#include "protocol/Transport.h"

namespace ipc::testing {

namespace {

// The far end closes on return, yet the five bytes stay queued, so whoever gets the handle reads
// "hello" and then end of input.
protocol::LaunchReply pipeReply() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {std::nullopt, -1, "socketpair"};
  core::FileHandle mine(pair[0]);
  core::FileHandle theirs(pair[1]);
  (void)!::write(theirs.get(), "hello", 5);
  return {std::move(mine), 4242, std::nullopt};
}

// A socket pair end whose peer echoes what it reads until end of input.
protocol::LaunchReply echoReply() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {std::nullopt, -1, "socketpair"};
  core::FileHandle mine(pair[0]);
  // The detached thread owns the far end. Closing the returned handle makes its read give 0, which
  // ends the loop and closes that end too.
  std::thread([theirs = core::FileHandle(pair[1])] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(theirs.get(), buffer, sizeof buffer)) > 0) {
      if (::send(theirs.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  }).detach();
  return {std::move(mine), 4343, std::nullopt};
}

}  // namespace

void FakeService::getVersion(std::function<void(std::string)> reply) {
  {
    // The lock is released before reply runs, so the callback is free to take the mutex itself.
    std::lock_guard lock(record->mutex);
    ++record->versionCalls;
  }
  reply("1");
}

void FakeService::launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                                std::function<void(protocol::LaunchReply)> reply) {
  {
    std::lock_guard lock(record->mutex);
    record->launches.push_back({sidecarId, arguments, clientUid_});
  }
  // The call is recorded, but the callback is dropped without being run.
  if (sidecarId == "noreply") return;
  if (sidecarId == "emptyhandle") {
    // An optional that is present but holds no descriptor, unlike the nullopt used for errors.
    reply({core::FileHandle(), 4242, std::nullopt});
    return;
  }
  if (sidecarId == "wait") {
    // Tells the test that the launch has begun, then blocks the calling thread until the test
    // releases it.
    record->waitEntered.set_value();
    record->waitReleased.wait();
    reply(pipeReply());
    return;
  }
  if (sidecarId == "echo") {
    reply(echoReply());
    return;
  }
  if (sidecarId == "pipe") {
    reply(pipeReply());
    return;
  }
  reply({std::nullopt, -1, "Unknown sidecar id: " + sidecarId});
}

// The interface and the object are set before resume. Each step follows its own switch, so a test
// can leave out the interface or the resume, or refuse a connection already set up.
bool TestDelegate::shouldAcceptNewConnection(Listener&, Connection& connection) {
  ++calls;
  if (exportInterface) connection.setExportedInterface(protocol::methods());
  auto service = std::make_shared<FakeService>(connection.effectiveUserIdentifier());
  service->record = record;
  connection.setExportedObject(std::move(service));
  if (resume) connection.resume();
  return accept;
}

TestServer::TestServer(Listener::ConnectionLimits limits) : limits_(limits) {
  socketPath_ = directory_.file("run/io.quorbi.desktop.helper");
  start();
}

void TestServer::restart() {
  // Stopping lets run return, and only after the join is the listener destroyed, since the thread
  // still uses it until then. The new one takes the same path and limits.
  listener_->stop();
  thread_.join();
  (void)listener_->drainConnections();
  listener_.reset();
  start();
}

void TestServer::start() {
  listener_ = std::make_unique<Listener>("io.quorbi.desktop.helper", socketPath_, limits_);
  listener_->setDelegate(&delegate);
  listener_->setConnectionCodeSigningRequirement(kRequirement);
  listener_->setPeerCheck([this](int fd, std::string_view requirement) {
    ++checkCalls;
    ++checksRunning;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // fetch_sub gives the old value: with checksToHold at 2, the first two checks see 2 and 1 and
    // are held, and the third sees 0 and goes on. A held check leaves when holdChecks clears or
    // after 20 seconds.
    const bool held = checksToHold.fetch_sub(1) > 0;
    while (held && holdChecks && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
      std::lock_guard lock(requirementMutex);
      requirementSeen = std::string(requirement);
    }
    struct stat opened{};
    struct stat own{};
    // Device and inode together identify a file whatever path led to it.
    if (::fstat(fd, &opened) == 0 && ::stat("/proc/self/exe", &own) == 0 && opened.st_dev == own.st_dev &&
        opened.st_ino == own.st_ino) {
      ++checkSawOwnExecutable;
    }
    const bool passed = checkResult.load() == 0;
    --checksRunning;
    return passed ? PeerCheckOutcome::passed : PeerCheckOutcome::refused;
  });
  listener_->resume();
  thread_ = std::thread([this] { listener_->run(); });
}

TestServer::~TestServer() {
  // A check given up may still run on its own thread, inside this object.
  holdChecks = false;
  while (checksRunning > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A restart that failed to start its listener left none.
  if (listener_) listener_->stop();
  // If a restart joined the old thread and then failed to start, there is nothing to join, and
  // join would throw.
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

// A failed ASSERT returns only from this helper, so the calling test carries on.
void TestServer::waitForConnectionCount(std::size_t count) {
  ASSERT_TRUE(quorbi::testing::eventually([&] { return listener_->connectionCount() == count; },
                                           std::chrono::seconds(20), std::chrono::milliseconds(1)))
      << "connection count stuck at " << listener_->connectionCount();
}

RawClient::RawClient(const std::string& path) {
  socket_ = core::FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = protocol::unixAddress(path);
  if (!address || protocol::connectTo(socket_.get(), *address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  // After 20 silent seconds a read fails with EAGAIN, which receive turns into a test failure
  // instead of a hang.
  timeval safety{20, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
}

void RawClient::send(std::string_view bytes) { (void)protocol::sendAll(socket_.get(), bytes); }

void RawClient::sendByteByByte(std::string_view bytes) {
  for (char c : bytes) send(std::string_view(&c, 1));
}

// Bytes past the first NUL stay in input_ for the next call: after "a\0b\0" arrives, this returns
// "a", and the next call returns "b" without reading the socket.
std::optional<std::string> RawClient::receive() {
  for (;;) {
    if (const auto end = input_.find('\0'); end != std::string::npos) {
      std::string message = input_.substr(0, end);
      input_.erase(0, end + 1);
      return message;
    }
    char buffer[4096];
    const ssize_t n = protocol::receive(socket_.get(), buffer, sizeof buffer, &descriptors);
    if (n < 0 && errno == EAGAIN) {
      ADD_FAILURE() << "the server neither answered nor closed the connection";
      return std::nullopt;
    }
    if (n <= 0) return std::nullopt;
    input_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RawClient::closedWithoutReply() {
  const auto message = receive();
  // Checking input_ catches a partial answer: "ab" without a NUL before the close gives no message
  // but leaves two bytes, so the result is false.
  return !message && input_.empty();
}

// Both arguments go in unescaped, so the caller supplies valid JSON text, or broken text on
// purpose. Empty parameters leave the key out altogether.
std::string callMessage(std::string_view method, std::string_view parametersJson) {

  std::string message = "{\"method\":\"" + std::string(method) + "\"";
  if (!parametersJson.empty()) message += ",\"parameters\":" + std::string(parametersJson);
  message += "}";
  message.push_back('\0');
  return message;
}

}  // namespace ipc::testing
