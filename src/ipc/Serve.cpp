// The serve loop of one configured connection: framing, dispatch to the
// exported object, the introspection methods, and the replies.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "core/HelperConstants.h"
#include "ipc/Connection.h"
#include "ipc/Limits.h"
#include "ipc/internal/ConnectionDriver.h"
#include "ipc/internal/Socket.h"
#include "protocol/Methods.h"
#include "protocol/Transport.h"
#include "protocol/Wire.h"

namespace ipc {

namespace {

using protocol::MethodId;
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
  FileHandle attached;
};

// The reply to one request; nothing means the connection is to be closed.
using Outcome = std::optional<Outgoing>;

Outcome invalidParameter(std::string parameter) {
  return Outgoing{protocol::encodeError(protocol::kInvalidParameter, json{{"parameter", std::move(parameter)}}), {}};
}

Outcome callGetVersion(QuorbiHelperProtocol& object, const Interface& interface) {
  auto slot = std::make_shared<ReplySlot<std::string>>();
  object.getVersion([slot](std::string version) { slot->put(std::move(version)); });
  auto version = slot->take();
  // An object that did not reply leaves the client nothing to wait for.
  if (!version) return std::nullopt;
  if (!interface.classes(Selector::getVersionWithReply, 0, OfReply::yes).contains(Class::string)) return std::nullopt;
  return Outgoing{protocol::encodeVersionReply(*version), {}};
}

Outcome callLaunchSidecar(QuorbiHelperProtocol& object, const Interface& interface, protocol::Arguments& arguments) {
  auto& sidecarId = std::get<std::string>(arguments.at(0));
  auto& list = std::get<std::vector<std::string>>(arguments.at(1));
  auto slot = std::make_shared<ReplySlot<LaunchReply>>();
  object.launchSidecar(sidecarId, list, [slot](LaunchReply reply) { slot->put(std::move(reply)); });
  auto reply = slot->take();
  if (!reply) return std::nullopt;

  constexpr auto selector = Selector::launchSidecarWithSidecarIdArgumentsReply;
  Outgoing out;
  if (reply->fileHandle) {
    // A handle the interface does not let through is not silently dropped:
    // the reply is not sent at all, and the handle closes here.
    if (!interface.classes(selector, 0, OfReply::yes).contains(Class::fileHandle) || !reply->fileHandle->valid()) {
      return std::nullopt;
    }
    out.attached = std::move(*reply->fileHandle);  // descriptor 0 of the reply
  }
  if (reply->errorText && !interface.classes(selector, 2, OfReply::yes).contains(Class::string)) return std::nullopt;
  out.bytes = protocol::encodeLaunchReply(out.attached.valid(), reply->pid, reply->errorText);
  return out;
}

Outcome callGetInfo() {
  return Outgoing{protocol::encodeReply(json{
                      {"vendor", protocol::kVendor},
                      {"product", protocol::kProduct},
                      {"version", HelperConstants::kVersion},
                      {"url", protocol::kUrl},
                      {"interfaces", json::array({protocol::kHelperInterface, protocol::kServiceInterface})},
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
  return Outgoing{protocol::encodeReply(json{{"description", description}}), {}};
}

Outcome dispatch(const protocol::Call& call, QuorbiHelperProtocol& object, const Interface& interface) {
  const protocol::MethodRow* method = protocol::findMethod(call.method);
  if (method == nullptr) {
    return Outgoing{protocol::encodeError(protocol::kMethodNotFound, json{{"method", call.method}}), {}};
  }
  auto decoded = protocol::decodeParameters(*method, call.parameters, interface);
  if (auto* refused = std::get_if<protocol::InvalidParameter>(&decoded)) return invalidParameter(refused->parameter);
  auto& arguments = std::get<protocol::Arguments>(decoded);

  switch (method->id) {
    case MethodId::getVersion:
      return callGetVersion(object, interface);
    case MethodId::launchSidecar:
      return callLaunchSidecar(object, interface, arguments);
    case MethodId::getInfo:
      return callGetInfo();
    case MethodId::getInterfaceDescription:
      return callGetInterfaceDescription(std::get<std::string>(arguments.at(0)));
  }
  return std::nullopt;
}

// Waits until the socket has bytes or was closed: false when the deadline
// passes first (or poll fails). No deadline waits for ever.
bool readableBy(int socket, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60 * 60 * 1000));
    }
    pollfd entry{socket, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Serves requests until the connection is to be closed.
void serveRequests(int socket, const internal::VettedSender& sender, QuorbiHelperProtocol& object,
                   const Interface& interface, const ReadTimes& times) {
  protocol::MessageBuffer input(limits::kMessageSize);
  std::string message;
  // One page: requests are a few hundred bytes, and a larger chunk would
  // only add touched stack pages to every idle connection's thread.
  std::array<char, 4 * 1024> chunk;
  bool receivedOne = false;
  // When the message being read must be complete, if it must.
  std::optional<std::chrono::steady_clock::time_point> deadline = times.firstRequestBy;
  for (;;) {
    const auto status = input.next(message);
    if (status == protocol::MessageBuffer::Status::tooLarge) return;
    if (status == protocol::MessageBuffer::Status::needMore) {
      // A connection holds a thread and a share of its person's; one that
      // sends nothing, or trickles, gives them back after its time.
      if (receivedOne && input.empty()) {
        deadline.reset();
      } else if (receivedOne && !deadline) {
        deadline = std::chrono::steady_clock::now() + times.messageTimeout;
      }
      if (!readableBy(socket, deadline)) return;
      // Bytes another process wrote end the connection before any of them
      // is parsed: only the vetted process speaks on it.
      const ssize_t n = internal::receiveFromVettedSender(socket, chunk.data(), chunk.size(), sender);
      if (n <= 0) return;
      input.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      continue;
    }

    receivedOne = true;
    deadline.reset();
    auto call = protocol::parseCall(message);
    // A large message leaves no large buffer behind on an idle connection.
    if (message.capacity() > chunk.size()) std::string().swap(message);
    if (!call) return;
    // Upgrading would hand the connection to another protocol, which this
    // interface has none of. Closing is the refusal that leaves no doubt
    // about what the following bytes mean.
    if (call->upgrade) return;

    Outcome outcome = dispatch(*call, object, interface);
    if (!outcome) return;
    // A oneway call gets no reply at all; a dropped descriptor closes here.
    if (call->oneway) continue;
    // A call with "more" gets its one reply, without "continues".
    if (!protocol::sendAll(socket, outcome->bytes, outcome->attached.get())) return;
    // The descriptor now travels with the reply; our copy closes here.
  }
}

}  // namespace

void ConnectionDriver::serve(Connection& connection, const ReadTimes& times) noexcept {
  try {
    const internal::VettedSender sender{connection.pid_, connection.senderPidfd_.get()};
    serveRequests(connection.socket_.get(), sender, *connection.exportedObject_, *connection.interface_, times);
  } catch (...) {
    // Whatever went wrong ends this connection only.
  }
}

}  // namespace ipc
