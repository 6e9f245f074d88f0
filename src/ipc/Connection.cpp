#include "ipc/Connection.h"

#include <array>
#include <mutex>
#include <utility>

#include "core/HelperConstants.h"
#include "ipc/Limits.h"
#include "ipc/internal/ConnectionDriver.h"
#include "ipc/internal/Methods.h"
#include "ipc/internal/Socket.h"
#include "ipc/internal/Wire.h"

namespace ipc {

Connection::Connection(FileHandle socket, uid_t uid, pid_t pid) noexcept
    : socket_(std::move(socket)), uid_(uid), pid_(pid) {}

Connection::~Connection() = default;

void Connection::setExportedInterface(const Interface& interface) { interface_ = interface; }

void Connection::setExportedObject(std::shared_ptr<QuorbiHelperProtocol> object) {
  exportedObject_ = std::move(object);
}

bool ConnectionDriver::configured(const Connection& connection) noexcept {
  return connection.resumed_ && connection.interface_.has_value() && connection.exportedObject_ != nullptr;
}

namespace {

using internal::MethodId;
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
  return Outgoing{internal::encodeError(internal::kInvalidParameter, json{{"parameter", std::move(parameter)}}), {}};
}

Outcome callGetVersion(QuorbiHelperProtocol& object, const Interface& interface) {
  auto slot = std::make_shared<ReplySlot<std::string>>();
  object.getVersion([slot](std::string version) { slot->put(std::move(version)); });
  auto version = slot->take();
  // An object that did not reply leaves the client nothing to wait for.
  if (!version) return std::nullopt;
  if (!interface.classes(Selector::getVersionWithReply, 0, OfReply::yes).contains(Class::string)) return std::nullopt;
  return Outgoing{internal::encodeStringReply("version", *version), {}};
}

Outcome callLaunchSidecar(QuorbiHelperProtocol& object, const Interface& interface, internal::Arguments& arguments) {
  auto& sidecarId = std::get<std::string>(arguments.at(0));
  auto& list = std::get<std::vector<std::string>>(arguments.at(1));
  auto slot = std::make_shared<ReplySlot<LaunchReply>>();
  object.launchSidecar(sidecarId, list, [slot](LaunchReply reply) { slot->put(std::move(reply)); });
  auto reply = slot->take();
  if (!reply) return std::nullopt;

  constexpr auto selector = Selector::launchSidecarWithSidecarIdArgumentsReply;
  json parameters = json::object();
  Outgoing out;
  if (reply->fileHandle) {
    // A handle the interface does not let through is not silently dropped:
    // the reply is not sent at all, and the handle closes here.
    if (!interface.classes(selector, 0, OfReply::yes).contains(Class::fileHandle) || !reply->fileHandle->valid()) {
      return std::nullopt;
    }
    parameters["fileHandle"] = 0;  // the only descriptor attached to this reply
    out.attached = std::move(*reply->fileHandle);
  }
  parameters["pid"] = reply->pid;
  if (reply->errorText) {
    if (!interface.classes(selector, 2, OfReply::yes).contains(Class::string)) return std::nullopt;
    parameters["errorText"] = std::move(*reply->errorText);
  }
  out.bytes = internal::encodeReply(parameters);
  return out;
}

Outcome callGetInfo() {
  return Outgoing{internal::encodeReply(json{
                      {"vendor", internal::kVendor},
                      {"product", internal::kProduct},
                      {"version", HelperConstants::version},
                      {"url", internal::kUrl},
                      {"interfaces", json::array({internal::kHelperInterface, internal::kServiceInterface})},
                  }),
                  {}};
}

Outcome callGetInterfaceDescription(const std::string& name) {
  std::string_view description;
  if (name == internal::kHelperInterface) {
    description = internal::helperInterfaceDescription();
  } else if (name == internal::kServiceInterface) {
    description = internal::serviceInterfaceDescription();
  } else {
    return Outgoing{internal::encodeError(internal::kInterfaceNotFound, json{{"interface", name}}), {}};
  }
  return Outgoing{internal::encodeReply(json{{"description", description}}), {}};
}

Outcome dispatch(const internal::Call& call, QuorbiHelperProtocol& object, const Interface& interface) {
  const internal::MethodRow* method = internal::findMethod(call.method);
  if (method == nullptr) {
    return Outgoing{internal::encodeError(internal::kMethodNotFound, json{{"method", call.method}}), {}};
  }
  auto decoded = internal::decodeParameters(*method, call.parameters, interface);
  if (auto* refused = std::get_if<internal::InvalidParameter>(&decoded)) return invalidParameter(refused->parameter);
  auto& arguments = std::get<internal::Arguments>(decoded);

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

// Serves requests until the connection is to be closed.
void serveRequests(int socket, QuorbiHelperProtocol& object, const Interface& interface) {
  internal::MessageBuffer input(limits::messageSize);
  std::string message;
  // One page: requests are a few hundred bytes, and a larger chunk would
  // only add touched stack pages to every idle connection's thread.
  std::array<char, 4 * 1024> chunk;
  for (;;) {
    const auto status = input.next(message);
    if (status == internal::MessageBuffer::Status::tooLarge) return;
    if (status == internal::MessageBuffer::Status::needMore) {
      const ssize_t n = internal::receiveClosingDescriptors(socket, chunk.data(), chunk.size());
      if (n <= 0) return;
      input.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      continue;
    }

    auto call = internal::parseCall(message);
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
    if (!internal::sendAll(socket, outcome->bytes, outcome->attached.get())) return;
    // The descriptor now travels with the reply; our copy closes here.
  }
}

}  // namespace

void ConnectionDriver::serve(Connection& connection) noexcept {
  try {
    serveRequests(connection.socket_.get(), *connection.exportedObject_, *connection.interface_);
  } catch (...) {
    // Whatever went wrong ends this connection only.
  }
}

}  // namespace ipc
