// The serve loop of one configured connection: framing, dispatch to the
// exported object, the introspection methods, and the replies.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/HelperConstants.h"
#include "ipc/Connection.h"
#include "ipc/internal/ConnectionDriver.h"
#include "ipc/internal/Socket.h"
#include "protocol/Limits.h"
#include "protocol/Methods.h"
#include "protocol/Transport.h"
#include "protocol/Wire.h"

namespace ipc {

namespace {

using protocol::LaunchReply;
using protocol::MethodId;
using protocol::QuorbiHelperProtocol;
using nlohmann::json;

// Where a reply callback leaves its value. Only the first call counts, and
// only while the request is being served; a later call finds the slot
// closed and its value (a descriptor included) is dropped and closed.
template <class T>
class ReplySlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    if (!closed_ && !value_) value_ = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<T> value_;
};

// What to send for one request: a message and, with it, at most one descriptor.
struct Outgoing {
  std::string bytes;
  core::FileHandle attached;
};

// The reply to one request; nothing means the connection is to be closed.
using Outcome = std::optional<Outgoing>;

// A reply value's name, checked against the method table as this file is compiled.
consteval std::string_view replyValue(MethodId method, std::string_view name) {
  return protocol::valueNamed(protocol::methodRow(method).reply, name).name;
}

Outcome invalidParameter(std::string parameter) {
  return Outgoing{protocol::encodeError(protocol::kInvalidParameter, json{{"parameter", std::move(parameter)}}), {}};
}

Outcome callGetVersion(QuorbiHelperProtocol& object) {
  auto slot = std::make_shared<ReplySlot<std::string>>();
  object.getVersion([slot](std::string version) { slot->put(std::move(version)); });
  auto version = slot->take();
  // An object that did not reply leaves the client nothing to wait for.
  if (!version) return std::nullopt;
  return Outgoing{protocol::encodeVersionReply(*version), {}};
}

Outcome callLaunchSidecar(QuorbiHelperProtocol& object, const protocol::MethodRow& method,
                          protocol::Arguments& arguments) {
  auto& sidecarId = std::get<std::string>(arguments.at(0));
  auto& list = std::get<std::vector<std::string>>(arguments.at(1));
  auto slot = std::make_shared<ReplySlot<LaunchReply>>();
  object.launchSidecar(sidecarId, list, [slot](LaunchReply reply) { slot->put(std::move(reply)); });
  auto reply = slot->take();
  if (!reply) return std::nullopt;

  Outgoing out;
  if (reply->fileHandle) {
    // A handle the method's reply does not declare, or one that holds no
    // descriptor, is not silently dropped: the reply is not sent at all, and
    // the handle closes here.
    if (protocol::attachedDescriptor(method) == nullptr || !reply->fileHandle->valid()) return std::nullopt;
    out.attached = std::move(*reply->fileHandle);  // descriptor 0 of the reply
  }
  out.bytes = protocol::encodeLaunchReply(out.attached.valid(), reply->pid, reply->errorText);
  return out;
}

Outcome callGetInfo() {
  return Outgoing{protocol::encodeReply(json{
                      {replyValue(MethodId::getInfo, "vendor"), protocol::kVendor},
                      {replyValue(MethodId::getInfo, "product"), protocol::kProduct},
                      {replyValue(MethodId::getInfo, "version"), HelperConstants::kVersion},
                      {replyValue(MethodId::getInfo, "url"), protocol::kUrl},
                      {replyValue(MethodId::getInfo, "interfaces"),
                       json::array({protocol::kHelperInterface, protocol::kServiceInterface})},
                  }),
                  {}};
}

Outcome callGetInterfaceDescription(const std::string& name) {
  std::string_view description;
  if (name == protocol::kHelperInterface) {
    description = protocol::helperInterfaceDescription();
  } else if (name == protocol::kServiceInterface) {
    description = protocol::serviceInterfaceDescription();
  } else {
    return Outgoing{protocol::encodeError(protocol::kInterfaceNotFound, json{{"interface", name}}), {}};
  }
  return Outgoing{
      protocol::encodeReply(json{{replyValue(MethodId::getInterfaceDescription, "description"), description}}), {}};
}

Outcome dispatch(const protocol::Call& call, QuorbiHelperProtocol& object,
                 std::span<const protocol::MethodRow> interface) {
  const protocol::MethodRow* method = protocol::findMethod(call.method, interface);
  if (method == nullptr) {
    return Outgoing{protocol::encodeError(protocol::kMethodNotFound, json{{"method", call.method}}), {}};
  }
  auto decoded = protocol::decodeParameters(*method, call);
  if (auto* refused = std::get_if<protocol::InvalidParameter>(&decoded)) return invalidParameter(refused->parameter);
  auto& arguments = std::get<protocol::Arguments>(decoded);

  switch (method->id) {
    case MethodId::getVersion:
      return callGetVersion(object);
    case MethodId::launchSidecar:
      return callLaunchSidecar(object, *method, arguments);
    case MethodId::getInfo:
      return callGetInfo();
    case MethodId::getInterfaceDescription:
      return callGetInterfaceDescription(std::get<std::string>(arguments.at(0)));
  }
  return std::nullopt;
}

// When the message being read must be complete, if it must, and the
// socket's receive timeout kept in step with it. A receive blocks in the
// kernel with the time left as its timeout (SO_RCVTIMEO) instead of waiting
// for readiness first, so a request costs no system call for the wait; the
// option is set again only when it matters: a new deadline, or bytes that
// came before it and left a shorter wait. A timeout left from an earlier
// deadline only wakes a receive that then finds none, which clears it.
class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  ReadDeadline(int socket, Clock::time_point firstBy) noexcept : socket_(socket), active_(true), deadline_(firstBy) {}

  void clear() noexcept { active_ = false; }
  // A deadline of timeout from now, unless one runs already.
  void startUnlessRunning(std::chrono::milliseconds timeout) noexcept {
    if (active_) return;
    active_ = true;
    deadline_ = Clock::now() + timeout;
  }

  // Before a receive: false when the deadline has passed (or the option
  // cannot be set), and the connection is to be closed.
  [[nodiscard]] bool arm() noexcept {
    if (!active_) return true;  // a timeout left set is cleared when it fires
    if (armed_ && armedFor_ == deadline_ && !early_) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    if (!internal::setReceiveTimeout(socket_, left)) return false;
    armed_ = true;
    armedFor_ = deadline_;
    early_ = false;
    return true;
  }

  // After a receive that returned bytes: the next wait must be for what is
  // left of the deadline, not the whole of it again.
  void bytesArrived() noexcept { early_ = armed_; }

  // After a receive that timed out: true when the connection may go on
  // waiting (no deadline any more, or the kernel woke it before the
  // deadline), false when its time is up.
  [[nodiscard]] bool timedOut() noexcept {
    if (!active_) {
      armed_ = false;
      return internal::setReceiveTimeout(socket_, std::chrono::milliseconds(0));
    }
    if (Clock::now() >= deadline_) return false;
    early_ = true;
    return true;
  }

 private:
  int socket_;
  bool active_;
  Clock::time_point deadline_;
  // Whether the socket has a timeout, and the deadline it was set for.
  bool armed_ = false;
  Clock::time_point armedFor_{};
  bool early_ = false;
};

// Serves requests until the connection is to be closed.
void serveRequests(int socket, const internal::VettedSender& sender, QuorbiHelperProtocol& object,
                   std::span<const protocol::MethodRow> interface, const ReadTimes& times, RequestGate& gate,
                   ConnectionActivity& activity) {
  protocol::MessageBuffer input(protocol::limits::kMessageSize);
  std::string message;
  // One page: requests are a few hundred bytes, and a larger chunk would
  // only add touched stack pages to every idle connection's thread.
  std::array<char, 4 * 1024> chunk;
  bool receivedOne = false;
  ReadDeadline deadline(socket, times.firstRequestBy);
  for (;;) {
    const auto status = input.next(message);
    if (status == protocol::MessageBuffer::Status::tooLarge) return;
    if (status == protocol::MessageBuffer::Status::needMore) {
      // A connection holds a thread and a share of its person's; one that
      // sends nothing, or trickles, gives them back after its time.
      if (receivedOne && input.empty()) {
        deadline.clear();
      } else if (receivedOne) {
        deadline.startUnlessRunning(times.messageTimeout);
      }
      if (!deadline.arm()) return;
      // With nothing buffered the connection is between requests, and the
      // listener may close it for another person's.
      if (input.empty()) activity.idle();
      // Bytes another process wrote end the connection before any of them
      // is parsed: only the vetted process speaks on it.
      const ssize_t n = internal::receiveFromVettedSender(socket, chunk.data(), chunk.size(), sender);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!deadline.timedOut()) return;
        continue;
      }
      if (n <= 0) return;
      // Bytes that reached the socket before the listener closed it for
      // another person's connection are served all the same (it shut down
      // only the reading side, which refuses the peer any more); then the
      // next receive finds the end.
      (void)activity.busy();
      deadline.bytesArrived();
      input.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      continue;
    }

    receivedOne = true;
    deadline.clear();
    auto call = protocol::parseCall(message);
    // A large message leaves no large buffer behind on an idle connection.
    if (message.capacity() > chunk.size()) std::string().swap(message);
    if (!call) return;
    // Upgrading would hand the connection to another protocol, which this
    // interface has none of. Closing is the refusal that leaves no doubt
    // about what the following bytes mean.
    if (call->upgrade) return;

    // A stop out of time may have ended the connection; otherwise nothing
    // ends it until this request's reply has been sent.
    if (!gate.begin()) return;
    Outcome outcome = dispatch(*call, object, interface);
    if (!outcome) return;
    // A oneway call gets no reply at all; a dropped descriptor closes here.
    if (call->oneway) {
      gate.end();
      continue;
    }
    // A call with "more" gets its one reply, without "continues".
    if (!protocol::sendAll(socket, outcome->bytes, outcome->attached.get())) return;
    // The descriptor now travels with the reply; our copy closes here.
    gate.end();
  }
}

}  // namespace

void ConnectionDriver::serve(Connection& connection, const ReadTimes& times, RequestGate& gate,
                             ConnectionActivity& activity) noexcept {
  try {
    const internal::VettedSender sender{connection.pid_, connection.senderPidfd_.get()};
    serveRequests(connection.socket_.get(), sender, *connection.exportedObject_, *connection.interface_, times,
                  gate, activity);
  } catch (...) {
    // Whatever went wrong ends this connection only.
  }
}

}  // namespace ipc
