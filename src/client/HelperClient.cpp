#include "quorbi/HelperClient.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <variant>

#include "protocol/Framing.h"
#include "protocol/Transport.h"
#include "protocol/Wire.h"

namespace client {

namespace {

using Kind = HelperClientError::Kind;

// Replies are small; this bounds what a misbehaving peer can make us buffer.
constexpr std::size_t kMaxReplySize = 1024 * 1024;

[[noreturn]] void failConnection(const std::string& what, int error) {
  throw HelperClientError(Kind::connection, what + ": " + std::system_category().message(error));
}

[[noreturn]] void failProtocol(const std::string& what) {
  throw HelperClientError(Kind::protocol, "invalid reply from the helper: " + what);
}

// The value of a decoded reply, or what it carried instead thrown.
template <class T>
T valueOf(protocol::Decoded<T>&& decoded) {
  if (auto* bad = std::get_if<protocol::BadReply>(&decoded)) failProtocol(bad->what);
  if (auto* error = std::get_if<protocol::ErrorReply>(&decoded)) {
    std::string text = "the helper answered " + error->name;
    if (!error->parameters.empty()) text += ' ' + error->parameters;
    throw HelperClientError(Kind::remote, text, error->name);
  }
  return std::move(std::get<T>(decoded));
}

void sendBytes(int socket, std::string_view bytes) {
  if (!protocol::sendAll(socket, bytes)) failConnection("send", errno);
}

struct ReceivedText {
  std::string text;                     // the message without its NUL
  std::vector<FileHandle> descriptors;  // those that came with the message's first byte
};

// Reads the next NUL-terminated reply. Descriptors are accepted only when
// they arrive with the first byte of that reply; any other is closed.
ReceivedText receiveText(int socket, protocol::MessageBuffer& input) {
  ReceivedText received;
  bool atStart = input.empty();
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    const auto status = input.next(received.text);
    if (status == protocol::MessageBuffer::Status::message) return received;
    if (status == protocol::MessageBuffer::Status::tooLarge) failProtocol("reply too large");

    std::vector<FileHandle> arrived;
    const ssize_t n = protocol::receive(socket, chunk.data(), chunk.size(), &arrived);
    if (n < 0) failConnection("receive", errno);
    if (n == 0) throw HelperClientError(Kind::connection, "the helper closed the connection");
    if (atStart) {
      for (auto& fd : arrived) received.descriptors.push_back(std::move(fd));
    }
    // arrived (whatever is left of it) closes here.
    atStart = false;
    input.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

HelperClient::HelperClient(const std::string& socketPath)
    : input_(std::make_unique<protocol::MessageBuffer>(kMaxReplySize)) {
  const auto address = protocol::unixAddress(socketPath);
  if (!address) throw HelperClientError(Kind::connection, "invalid socket path: " + socketPath);
  socket_ = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_) failConnection("socket", errno);
  if (protocol::connectTo(socket_.get(), *address) != 0) failConnection("connect to " + socketPath, errno);
}

HelperClient::HelperClient(HelperClient&&) noexcept = default;
HelperClient& HelperClient::operator=(HelperClient&&) noexcept = default;
HelperClient::~HelperClient() = default;

std::string HelperClient::getVersion() {
  sendBytes(socket_.get(), protocol::getVersionCall());
  // Descriptors that came along close with the received text.
  return valueOf(protocol::decodeVersionReply(receiveText(socket_.get(), *input_).text));
}

LaunchResult HelperClient::launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments) {
  const auto call = protocol::encodeLaunchSidecarCall(sidecarId, arguments);
  // Varlink messages are UTF-8; the helper could not read anything else.
  if (!call) failProtocol("a request text is not valid UTF-8");
  sendBytes(socket_.get(), *call);
  ReceivedText reply = receiveText(socket_.get(), *input_);
  // Any descriptor the reply does not name closes with reply.
  return valueOf(protocol::decodeLaunchReply(reply.text, reply.descriptors));
}

}  // namespace client
