#include "Peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <systemd/sd-bus.h>

#include "Processes.h"
#include "core/FileHandle.h"
#include "core/Io.h"
#include "core/HelperConstants.h"
#include "core/HelperError.h"
#include "ipc/internal/Socket.h"
#include "protocol/Transport.h"
#include "security/CodeSigning.h"
#include "spawn/LiveChildren.h"
#include "spawn/PreparedBeside.h"
#include "spawn/SpawnSupport.h"

namespace bench {

namespace {

constexpr const char* kBusName = "io.quorbi.Bench";
constexpr const char* kObjectPath = "/io/quorbi/Bench";
constexpr const char* kInterface = "io.quorbi.Bench";

struct DbusService {
  std::string reply;
};

int handleMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
  // Returning 0 tells sd-bus the message was not handled here, so it goes on to other handlers.
  if (sd_bus_message_is_method_call(message, kInterface, "GetVersion") <= 0) return 0;
  const auto* service = static_cast<const DbusService*>(userdata);
  return sd_bus_reply_method_return(message, "s", service->reply.c_str());
}

sd_bus* openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // The bus-client setting must come before the start: it makes sd-bus register with the daemon
  // and get a unique name. The caller owns the returned reference.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

int servePingPong(std::size_t replySize, bool checkSender) {
  const std::string reply = std::string(replySize - 1, 'x') + '\0';
  std::vector<char> buffer(64 * 1024);
  // The process that made the pair is the one vetted, as the helper pins
  // the connecting process: its pid and a pidfd of it.
  std::optional<ipc::internal::VettedSender> sender;
  core::FileHandle pidfd;
  if (checkSender) {
    const auto peer = ipc::internal::peerCredentials(STDIN_FILENO);
    if (!peer) return 1;
    pidfd = ipc::internal::peerPidfd(STDIN_FILENO, peer->pid);
    if (!pidfd) return 1;
    sender = ipc::internal::VettedSender{peer->pid, pidfd.get()};
  }
  for (;;) {
    const ssize_t n =
        sender ? ipc::internal::receiveFromVettedSender(STDIN_FILENO, buffer.data(), buffer.size(), *sender)
               : core::retryOnInterrupt([&] { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); });
    if (n <= 0) return n == 0 ? 0 : 1;
    // One reply per request end seen; a request split over reads is
    // answered when its last byte arrives.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[static_cast<std::size_t>(i)] != '\0') continue;
      const bool sent = sender ? protocol::sendAll(STDIN_FILENO, reply) : writeAll(STDIN_FILENO, reply.data(), reply.size());
      if (!sent) return 1;
    }
  }
}

namespace {

struct RelayReply {
  std::int32_t pid = -1;
  RelayStages stages;
};

float microsecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int serveLaunchRelay(const std::string& path, const std::vector<std::string>& arguments, RelayMode mode) {
  SpawnSupport::reapExitedChildren();  // as the helper: counted, reaped, never waited for
  SpawnSupport::LiveChildren& children = SpawnSupport::LiveChildren::forHelper();
  const std::string requirement(HelperConstants::kSidecarRequirement);
  char request;
  for (;;) {
    const ssize_t n = core::retryOnInterrupt([&] { return ::read(STDIN_FILENO, &request, 1); });
    if (n <= 0) return 0;
    RelayReply reply;
    core::FileHandle end;
    try {
      const auto checkStart = std::chrono::steady_clock::now();
      std::optional<SpawnSupport::PreparedBeside> prepared;
      if (mode == RelayMode::check) CodeSigning::verify(path, requirement);
      if (mode == RelayMode::prepared) {
        CodeSigning::verify(path, requirement, [&](int checkedFd) {
          const auto prepareStart = std::chrono::steady_clock::now();
          prepared.emplace(children, ::geteuid(), SpawnSupport::PreparedChild::Stdio::socketpair, checkedFd, path,
                           arguments);
          reply.stages.prepareUs = microsecondsSince(prepareStart);
        });
      }
      reply.stages.checkUs = microsecondsSince(checkStart);
      const auto startStart = std::chrono::steady_clock::now();
      SpawnSupport::SocketpairChild child =
          prepared ? prepared->finish().execute() : children.spawnWithSocketpair(::geteuid(), path, arguments);
      reply.stages.startUs = microsecondsSince(startStart);
      reply.pid = child.pid;
      end = std::move(child.fileHandle);
    } catch (const core::HelperError&) {
      // Answered without a descriptor: the benchmark reports the failure.
    }
    const std::string_view bytes(reinterpret_cast<const char*>(&reply), sizeof reply);
    if (!protocol::sendAll(STDIN_FILENO, bytes, end ? end.get() : -1)) return 1;
  }
}

int relayLaunch(int socket, RelayStages* stages) {
  if (!writeAll(socket, "l", 1)) return -1;
  RelayReply reply;
  std::vector<core::FileHandle> descriptors;
  const ssize_t n = protocol::receive(socket, reinterpret_cast<char*>(&reply), sizeof reply, &descriptors);
  if (n != static_cast<ssize_t>(sizeof reply) || descriptors.empty()) return -1;
  if (stages != nullptr) *stages = reply.stages;
  return descriptors.front().release();
}

int serveDbus(const std::string& address, std::size_t replyLength) {
  DbusService service{std::string(replyLength, 'x')};
  sd_bus* bus = openBus(address);
  if (bus == nullptr) return 1;
  // The object is registered before the name is requested, and the ready byte follows both, so a
  // client that waited for it finds the method in place. service stays on this stack frame for as
  // long as the loop runs.
  if (sd_bus_add_object(bus, nullptr, kObjectPath, handleMessage, &service) < 0) return 1;
  if (sd_bus_request_name(bus, kBusName, 0) < 0) return 1;
  if (!writeAll(STDOUT_FILENO, "r", 1)) return 1;
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;  // the bus went away: the run is over
    // A positive result means work was done and more may be queued, so the queue is drained before
    // waiting.
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}

PrivateBus::PrivateBus() {
  Pipe out;
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = spawnProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, nullFd,
                      out.write, nullFd);
  ::close(nullFd);
  // With our write end closed, a daemon that dies before printing gives end of input instead of a
  // read that never returns.
  out.closeWrite();
  char c;
  while (readExactly(out.read, &c, 1) && c != '\n') address_.push_back(c);
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)waitProcess(pid_);
  }
}

DbusClient::DbusClient(const std::string& address) : bus_(openBus(address)) {
  if (bus_ == nullptr) throw std::runtime_error("cannot connect to the private bus at " + address);
}

DbusClient::~DbusClient() { sd_bus_flush_close_unref(bus_); }

long DbusClient::call() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  long length = -1;
  if (sd_bus_call_method(bus_, kBusName, kObjectPath, kInterface, "GetVersion", &error, &reply, nullptr) >= 0) {
    const char* text = nullptr;
    // text points into reply, so its length is taken before reply is released.
    if (sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr) length = static_cast<long>(std::strlen(text));
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return length;
}

}  // namespace bench
