// A whole connection, served by the real connection code over a socket
// pair, with a client that writes the input in odd-sized pieces (and, when
// byte 0 asks for it, attaches descriptors to some of them). Byte 0 picks the
// piece sizes; the rest is the byte stream.
//
// Whatever arrives, the connection must end by itself once the client stops
// writing, every message it sends back must be one JSON object closed by a
// NUL, each reply that names a file handle must bring exactly one descriptor,
// and afterwards the process holds exactly the descriptors it held before:
// neither the ones the client attached, nor the launch replies' handles
// (sent, dropped or refused) are left open.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/FileHandle.h"
#include "ipc/internal/ConnectionDriver.h"
#include "ipc/internal/Socket.h"
#include "protocol/Methods.h"
#include "protocol/Transport.h"
#include "support/OpenDescriptors.h"

namespace {


void require(bool condition) {
  if (!condition) std::abort();
}

// This process's descriptors; a table that cannot be read is a failure,
// not an empty one.
std::size_t openDescriptors() {
  const auto table = quorbi::testing::descriptorTable();
  require(table.has_value());
  return table->size();
}

// Answers like the service would, and misbehaves on request so the
// connection's handling of a missing or a second reply is exercised too.
class FakeService final : public protocol::QuorbiHelperProtocol {
 public:
  void getVersion(std::function<void(std::string)> reply) override { reply("1"); }

  void launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                     std::function<void(protocol::LaunchReply)> reply) override {
    if (sidecarId == "silent") return;  // no reply: the connection must close
    if (sidecarId == "pcap" || sidecarId == "twice") {
      int pair[2];
      require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
      core::FileHandle child(pair[1]);
      protocol::LaunchReply launched;
      launched.fileHandle = core::FileHandle(pair[0]);
      launched.pid = 42;
      reply(std::move(launched));
      if (sidecarId == "twice") {
        protocol::LaunchReply second;
        second.fileHandle = core::FileHandle(::dup(STDERR_FILENO));
        second.pid = 43;
        reply(std::move(second));  // dropped, and its descriptor closed
      }
      return;
    }
    protocol::LaunchReply refused;
    refused.errorText = "Unknown sidecar id: " + sidecarId + " (" + std::to_string(arguments.size()) + ")";
    reply(std::move(refused));
  }
};

bool sendPiece(int fd, std::string_view piece, bool attach) {
  if (!attach) return protocol::sendAll(fd, piece);
  const core::FileHandle first(::dup(STDIN_FILENO));
  const core::FileHandle second(::dup(STDERR_FILENO));
  const int fds[2] = {first.get(), second.get()};
  // Our copies close here; the copies in flight belong to the receiver.
  return protocol::sendAll(fd, piece, fds);
}

// Reads until the server closes; returns the messages and counts the
// descriptors that came with them (closing each).
std::vector<std::string> readAll(int fd, std::size_t& descriptors) {
  std::string bytes;
  std::array<char, 4096> buffer;
  for (;;) {
    std::vector<core::FileHandle> arrived;
    int flags = 0;
    const ssize_t n = protocol::receive(fd, buffer.data(), buffer.size(), &arrived, &flags);
    // A server that closes with our bytes still unread resets the stream;
    // what it sent before is still delivered first.
    if (n < 0 && errno == ECONNRESET) break;
    require(n >= 0);
    require((flags & MSG_CTRUNC) == 0);
    descriptors += arrived.size();  // each closes with arrived
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::vector<std::string> messages;
  std::size_t start = 0;
  for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
    messages.push_back(bytes.substr(start, nul - start));
  }
  require(start == bytes.size());  // nothing unterminated
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned schedule = data[0];
  const bool attachDescriptors = (schedule & 0x80U) != 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t before = openDescriptors();

  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  core::FileHandle client(pair[0]);
  core::FileHandle serverEnd(pair[1]);

  // The writer below is this very process, so it is the vetted sender.
  require(ipc::internal::passCredentials(serverEnd.get()));
  core::FileHandle self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  require(self.valid());

  std::thread server([socket = std::move(serverEnd), self = std::move(self)]() mutable {
    ipc::Connection connection =
        ipc::ConnectionDriver::make(std::move(socket), 1000, ::getpid(), 1000, {}, 1000, std::move(self));
    connection.setExportedInterface(protocol::methods());
    connection.setExportedObject(std::make_shared<FakeService>());
    connection.resume();
    require(ipc::ConnectionDriver::configured(connection));
    // No time limits: the writer's pace is the fuzzer's, not a peer's.
    ipc::RequestGate gate;
    ipc::ConnectionActivity activity;  // never closed to make room
    ipc::ConnectionDriver::serve(connection,
                                 ipc::ReadTimes{std::chrono::steady_clock::time_point::max(), std::chrono::hours(1)},
                                 gate, activity);
  });  // the connection, and with it the socket, ends with the thread

  std::thread writer([&] {
    std::size_t offset = 0;
    for (unsigned piece = 0; offset < stream.size(); ++piece) {
      const std::size_t length =
          std::min<std::size_t>(1 + ((schedule & 0x7FU) * 5 + piece * 11) % 29, stream.size() - offset);
      if (!sendPiece(client.get(), stream.substr(offset, length), attachDescriptors && piece % 3 == 0)) break;
      offset += length;
    }
    ::shutdown(client.get(), SHUT_WR);
  });

  std::size_t descriptors = 0;
  const std::vector<std::string> messages = readAll(client.get(), descriptors);
  writer.join();
  server.join();

  std::size_t handles = 0;
  for (const std::string& message : messages) {
    const auto value = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
    require(value.is_object());
    require(value.contains("parameters") && value["parameters"].is_object());
    if (value.contains("error")) {
      require(value["error"].is_string());
      require(!value["parameters"].contains("fileHandle"));
    }
    if (value["parameters"].contains("fileHandle")) {
      require(value["parameters"]["fileHandle"] == 0);
      require(value["parameters"]["pid"] == 42);
      require(!value["parameters"].contains("errorText"));
      ++handles;
    }
  }
  require(descriptors == handles);

  client.reset();
  require(openDescriptors() == before);
  return 0;
}
