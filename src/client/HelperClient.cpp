#include "quorbi/HelperClient.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "client/internal/HelperClientSeam.h"
#include "client/internal/SelfCheck.h"
#include "protocol/Framing.h"
#include "protocol/Limits.h"
#include "protocol/Transport.h"
#include "protocol/Wire.h"
#include "quorbi/BuildSettings.h"

namespace quorbi {

namespace {

using Kind = HelperClientError::Kind;

// Replies are small; this bounds what a misbehaving peer can make us buffer.
constexpr std::size_t kMaxReplySize = 1024 * 1024;

// The largest request the helper reads (its JSON text, without the NUL). A
// larger one would make it close the connection, which would then look like
// a refusal of this program; it is refused here instead, before it is sent.
constexpr std::size_t kMaxRequestSize = protocol::limits::kMessageSize;

// This program's own executable, as the helper sees it through /proc.
std::string ownExecutable() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return "PROGRAM";
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

[[noreturn]] void failConnection(const std::string& what, int error) {
  throw HelperClientError(Kind::connection, what + ": " + std::system_category().message(error));
}

// How long the helper waits for a connection's first complete request,
// counted from when it accepted the connection.
constexpr std::chrono::seconds kHelperFirstRequestLimit = protocol::limits::kFirstRequestTimeout;

// The helper turns a client away by closing the connection before it reads a
// request, and says nothing: what it checked is named here instead. A client
// that waited longer than the helper's first-request limit between
// connecting and its first request knows a likelier cause than the checks:
// the helper accepts a connection no earlier than it was made, so it had
// closed this one as idle before the request came.
// What the self-check found before connecting names the cause outright.
[[noreturn]] void failRefused(std::optional<std::chrono::nanoseconds> firstRequestAfter,
                              const std::optional<std::string>& selfCheck) {
  if (selfCheck) throw HelperClientError(Kind::refused, *selfCheck);
  const std::string program = ownExecutable();
  const std::string checks =
      "the program's code signature (check it with: quorbi-codesign verify " + program +
      ") or the checks of the running program (it must be started securely, non-dumpable, untraced, and map only "
      "its own executable and code that only root can change)";
  if (firstRequestAfter && *firstRequestAfter > kHelperFirstRequestLimit) {
    const auto waited = std::chrono::floor<std::chrono::seconds>(*firstRequestAfter);
    throw HelperClientError(
        Kind::refused, "the helper closed the connection before its first reply, and this program (" + program +
                           ") sent its first request " + std::to_string(waited.count()) +
                           " s after connecting: the helper closes a connection that has sent no complete request " +
                           std::to_string(kHelperFirstRequestLimit.count()) +
                           " s after it was accepted, so connect just before asking; otherwise the likely causes "
                           "are " + checks);
  }
  throw HelperClientError(Kind::refused, "the helper refused this program (" + program +
                                             "): it closed the connection before its first reply; the likely causes "
                                             "are " + checks);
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

}  // namespace

struct HelperClient::Received {
  std::string text;                       // the message without its NUL
  std::vector<core::FileHandle> descriptors;  // those that came with the message's first byte
};

const char* defaultSocketPath() noexcept { return QUORBI_SOCKET_PATH; }

void FileHandle::reset(int fd) noexcept { core::FileHandle(std::exchange(fd_, fd)).reset(); }

HelperClientError::HelperClientError(Kind kind, const std::string& message, std::string errorName)
    : std::runtime_error(message), kind_(kind), errorName_(std::move(errorName)) {}
HelperClientError::HelperClientError(const HelperClientError&) = default;
HelperClientError& HelperClientError::operator=(const HelperClientError&) = default;
HelperClientError::~HelperClientError() = default;

struct HelperClient::Connection {
  using Clock = std::chrono::steady_clock;

  std::string path;  // where it connected, for connecting again
  core::FileHandle socket;
  protocol::MessageBuffer input{kMaxReplySize};  // bytes received after the last complete reply
  bool answered = false;                         // a first reply has arrived
  Clock::time_point connecting{};                // just before connect
  // How long after connecting the first request began to be sent.
  std::optional<Clock::duration> firstRequestAfter;
  // What this process's look at itself found wrong just before connecting.
  std::optional<std::string> selfCheck;

  // Connects to socketPath. Throws HelperClientError (connection).
  explicit Connection(const std::string& socketPath) : path(socketPath) {
    // The state the helper is about to judge, seen from inside; told only if
    // the helper turns the program away.
    selfCheck = internal::selfCheckProblem(internal::lookAtSelf(QUORBI_CLIENT_GROUP), ownExecutable());
    const auto address = protocol::unixAddress(socketPath);
    if (!address) throw HelperClientError(Kind::connection, "invalid socket path: " + socketPath);
    socket = core::FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) failConnection("socket", errno);
    connecting = Clock::now();
    if (protocol::connectTo(socket.get(), *address) != 0) failConnection("connect to " + socketPath, errno);
  }

  // The helper took the request (read all of it) and closed the connection
  // before its reply: it was stopped or restarted with the request in its
  // hands, on a connection's first request as on a later one. A refusal
  // never ends here: the helper turns a program away before it reads
  // anything, so the write finds the connection closed, or the close, with
  // the request unread, resets the connection; so does the close of a
  // connection whose first request came too late.
  [[noreturn]] static void failTakenAndClosed() {
    throw HelperClientError(Kind::closed,
                            "the helper closed the connection after this request had reached it, before answering "
                            "it: it was stopped or restarted; asking for the version again is safe, but a launch "
                            "may already have started its sidecar");
  }

  // Sends one request and reads its reply. Nothing when the helper closed
  // the connection without taking the request: the write found the
  // connection closed or no longer read (EPIPE, ECONNRESET), or the
  // connection was reset, which a Unix socket is only when its peer closes
  // it with bytes still unread, here (the earlier requests all answered)
  // this request's. The helper acts only on a whole request, so it did
  // nothing with it.
  std::optional<Received> ask(std::string_view bytes) {
    if (!firstRequestAfter) firstRequestAfter = Clock::now() - connecting;
    if (!protocol::sendAll(socket.get(), bytes)) {
      const int error = errno;
      if (error == EPIPE || error == ECONNRESET) return std::nullopt;
      failConnection("send", error);
    }
    return receive();
  }

  // Reads the next NUL-terminated reply; nothing when the connection was
  // reset. Descriptors are accepted only when they arrive with the first
  // byte of that reply; any other is closed.
  std::optional<Received> receive() {
    Received received;
    bool atStart = input.empty();
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      const auto status = input.next(received.text);
      if (status == protocol::MessageBuffer::Status::message) {
        answered = true;
        return received;
      }
      if (status == protocol::MessageBuffer::Status::tooLarge) failProtocol("reply too large");

      std::vector<core::FileHandle> arrived;
      const ssize_t n = protocol::receive(socket.get(), chunk.data(), chunk.size(), &arrived);
      if (n < 0 && errno == ECONNRESET && input.empty()) return std::nullopt;
      if (n < 0) failConnection("receive", errno);
      if (n == 0) failTakenAndClosed();
      if (atStart) {
        for (auto& fd : arrived) received.descriptors.push_back(std::move(fd));
      }
      // arrived (whatever is left of it) closes here.
      atStart = false;
      input.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
  }
};

HelperClient::HelperClient(const std::string& socketPath) {
  // The helper serves only a process that no other process of its user can
  // attach to or write into; the kernel guarantees that once the process is
  // non-dumpable. Done before connecting, so the vetting sees it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) failConnection("prctl PR_SET_DUMPABLE", errno);
  connection_ = std::make_unique<Connection>(socketPath);
}

HelperClient::HelperClient(HelperClient&&) noexcept = default;
HelperClient& HelperClient::operator=(HelperClient&&) noexcept = default;
HelperClient::~HelperClient() = default;

void HelperClientSeam::backdateConnection(HelperClient& client, std::chrono::nanoseconds elapsed) noexcept {
  client.connection_->connecting -= std::chrono::duration_cast<HelperClient::Connection::Clock::duration>(elapsed);
}

int HelperClient::socket() const noexcept { return connection_ ? connection_->socket.get() : -1; }

HelperClient::Received HelperClient::exchange(std::string_view request) {
  if (request.size() > kMaxRequestSize + 1) {
    throw HelperClientError(Kind::protocol, "the request is " + std::to_string(request.size() - 1) +
                                                " bytes long, more than the helper reads (" +
                                                std::to_string(kMaxRequestSize) + ")");
  }
  if (auto reply = connection_->ask(request)) return std::move(*reply);
  // Closed without taking the request: the helper was stopped or restarted
  // (what is queued on its socket is served by the next one), or it turned
  // this program away. Asking once more on a new connection is safe for any
  // request, and tells the two apart.
  const bool answeredBefore = connection_->answered;
  const auto waited = connection_->firstRequestAfter;
  try {
    // The old connection stays until a new one is made: a later request
    // finds it closed and tries again.
    connection_ = std::make_unique<Connection>(connection_->path);
  } catch (const HelperClientError& error) {
    const std::string closed = answeredBefore
                                   ? "the helper closed the connection after its last reply, between requests (it was "
                                     "stopped or restarted), and connecting again failed: "
                                   : "the helper closed the connection before any reply, and connecting again failed: ";
    throw HelperClientError(error.kind(), closed + error.what());
  }
  if (auto reply = connection_->ask(request)) return std::move(*reply);
  // Closed before any reply on a new connection too: a refusal.
  failRefused(std::max(waited.value_or(Connection::Clock::duration::zero()),
                       connection_->firstRequestAfter.value_or(Connection::Clock::duration::zero())),
              connection_->selfCheck);
}

std::string HelperClient::getVersion() {
  // Descriptors that came along close with the received text.
  return valueOf(protocol::decodeVersionReply(exchange(protocol::getVersionCall()).text));
}

LaunchResult HelperClient::launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments) {
  const auto call = protocol::encodeLaunchSidecarCall(sidecarId, arguments);
  // Varlink messages are UTF-8; the helper could not read anything else.
  if (!call) throw HelperClientError(Kind::protocol, "a request text is not valid UTF-8");
  Received reply = exchange(*call);
  // Any descriptor the reply does not name closes with reply.
  protocol::LaunchReply launched = valueOf(protocol::decodeLaunchReply(reply.text, reply.descriptors));
  LaunchResult result;
  if (launched.fileHandle) result.fileHandle.emplace(launched.fileHandle->release());
  result.pid = launched.pid;
  result.errorText = std::move(launched.errorText);
  return result;
}

}  // namespace quorbi
