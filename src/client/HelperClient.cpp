#include "quorbi/HelperClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace client {

namespace {

using nlohmann::json;
using Kind = HelperClientError::Kind;

// Replies are small; this bounds what a misbehaving peer can make us buffer.
constexpr std::size_t kMaxReplySize = 1024 * 1024;
// As many descriptors as one message can carry, so none is left installed
// unseen after a truncated receive.
constexpr std::size_t kMaxDescriptors = 253;

[[noreturn]] void failConnection(const std::string& what, int error) {
  throw HelperClientError(Kind::connection, what + ": " + std::system_category().message(error));
}

[[noreturn]] void failProtocol(const std::string& what) {
  throw HelperClientError(Kind::protocol, "invalid reply from the helper: " + what);
}

struct Received {
  json message;
  std::vector<FileHandle> descriptors;  // those that came with the message's first byte
};

void collect(msghdr& message, std::vector<FileHandle>& into) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      into.emplace_back(fd);
    }
  }
}

}  // namespace

HelperClient::HelperClient(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
    throw HelperClientError(Kind::connection, "invalid socket path: " + socketPath);
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  socket_ = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_) failConnection("socket", errno);
  int rc;
  do {
    rc = ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) failConnection("connect to " + socketPath, errno);
}

namespace {

void sendBytes(int socket, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      failConnection("send", errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sendCall(int socket, const std::string& method, const json& parameters) {
  json call{{"method", method}};
  if (!parameters.empty()) call["parameters"] = parameters;
  std::string bytes;
  try {
    bytes = call.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    // Varlink messages are UTF-8; the helper could not read anything else.
    failProtocol("a request text is not valid UTF-8");
  }
  bytes.push_back('\0');
  sendBytes(socket, bytes);
}

struct ReceivedText {
  std::string text;                     // the message without its NUL
  std::vector<FileHandle> descriptors;  // those that came with the message's first byte
};

// Reads the next NUL-terminated reply. Descriptors are accepted only when
// they arrive with the first byte of that reply; any other is closed.
ReceivedText receiveText(int socket, std::string& input) {
  ReceivedText received;
  bool atStart = input.empty();
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxDescriptors)> control;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    if (const auto end = input.find('\0'); end != std::string::npos) {
      received.text.assign(input, 0, end);
      input.erase(0, end + 1);
      return received;
    }
    if (input.size() > kMaxReplySize) failProtocol("reply too large");

    iovec vector{chunk.data(), chunk.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      failConnection("receive", errno);
    }
    std::vector<FileHandle> arrived;
    collect(message, arrived);
    if (n == 0) throw HelperClientError(Kind::connection, "the helper closed the connection");
    if (atStart) {
      for (auto& fd : arrived) received.descriptors.push_back(std::move(fd));
    }
    // arrived (whatever is left of it) closes here.
    atStart = false;
    input.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

Received parseReply(ReceivedText&& text) {
  Received received;
  received.message = json::parse(text.text, nullptr, false);
  if (received.message.is_discarded() || !received.message.is_object()) failProtocol("not a JSON object");
  received.descriptors = std::move(text.descriptors);
  return received;
}

Received receiveReply(int socket, std::string& input) { return parseReply(receiveText(socket, input)); }

// The helper's usual version reply, {"parameters":{"version":"..."}} with a
// value of printable ASCII and no escapes, read without a JSON parser. Its
// meaning is plain from the bytes; nothing else is taken this way.
std::optional<std::string> plainVersion(std::string_view text) {
  constexpr std::string_view head = R"({"parameters":{"version":")";
  constexpr std::string_view tail = R"("}})";
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string_view value = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (const char c : value) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
  }
  return std::string(value);
}

// The reply's parameters, or the Varlink error it carries thrown.
const json& replyParameters(const json& reply) {
  if (const auto error = reply.find("error"); error != reply.end()) {
    if (!error->is_string()) failProtocol("error name is not a string");
    std::string text = "the helper answered ";
    text += error->get<std::string>();
    if (const auto p = reply.find("parameters"); p != reply.end() && p->is_object() && !p->empty()) {
      text += ' ';
      text += p->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    throw HelperClientError(Kind::remote, text, error->get<std::string>());
  }
  static const json empty = json::object();
  const auto p = reply.find("parameters");
  if (p == reply.end() || p->is_null()) return empty;
  if (!p->is_object()) failProtocol("parameters are not an object");
  return *p;
}

}  // namespace

std::string HelperClient::getVersion() {
  // The request never varies: its bytes are written once, by hand.
  using namespace std::string_view_literals;
  static constexpr std::string_view request = "{\"method\":\"io.quorbi.desktop.helper.GetVersion\"}\0"sv;
  sendBytes(socket_.get(), request);
  ReceivedText text = receiveText(socket_.get(), input_);
  // Descriptors that came along close with text.
  if (std::optional<std::string> version = plainVersion(text.text)) return std::move(*version);
  Received reply = parseReply(std::move(text));
  const json& parameters = replyParameters(reply.message);
  const auto version = parameters.find("version");
  if (version == parameters.end() || !version->is_string()) failProtocol("no version");
  return version->get<std::string>();
}

LaunchResult HelperClient::launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments) {
  sendCall(socket_.get(), "io.quorbi.desktop.helper.LaunchSidecar",
           json{{"sidecarId", sidecarId}, {"arguments", arguments}});
  Received reply = receiveReply(socket_.get(), input_);
  const json& parameters = replyParameters(reply.message);

  LaunchResult result;
  const auto pid = parameters.find("pid");
  if (pid == parameters.end() || !pid->is_number_integer()) failProtocol("no pid");
  const auto pidValue = pid->get<std::int64_t>();
  if (pidValue < std::numeric_limits<std::int32_t>::min() || pidValue > std::numeric_limits<std::int32_t>::max()) {
    failProtocol("pid out of range");
  }
  result.pid = static_cast<std::int32_t>(pidValue);

  if (const auto text = parameters.find("errorText"); text != parameters.end() && !text->is_null()) {
    if (!text->is_string()) failProtocol("errorText is not a string");
    result.errorText = text->get<std::string>();
  }
  if (const auto index = parameters.find("fileHandle"); index != parameters.end() && !index->is_null()) {
    if (!index->is_number_integer()) failProtocol("fileHandle is not an index");
    const auto i = index->get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) >= reply.descriptors.size()) {
      failProtocol("fileHandle names no attached descriptor");
    }
    result.fileHandle = std::move(reply.descriptors[static_cast<std::size_t>(i)]);
  }
  // Any other descriptor that came along closes with reply.
  return result;
}

}  // namespace client
