#include "ipc/Connection.h"

#include <utility>

#include "ipc/internal/ConnectionDriver.h"

namespace ipc {

Connection::Connection(core::FileHandle socket, uid_t uid, pid_t pid, gid_t gid, std::vector<gid_t> groups,
                       uid_t person, core::FileHandle senderPidfd) noexcept
    : socket_(std::move(socket)),
      senderPidfd_(std::move(senderPidfd)),
      uid_(uid),
      person_(person),
      pid_(pid),
      gid_(gid),
      groups_(std::move(groups)) {}

Connection::~Connection() = default;

void Connection::setExportedInterface(std::span<const protocol::MethodRow> methods) noexcept { interface_ = methods; }

void Connection::setExportedObject(std::shared_ptr<protocol::QuorbiHelperProtocol> object) {
  exportedObject_ = std::move(object);
}

// The three may be set in any order; resume() without an interface, say, still gives false.
bool ConnectionDriver::configured(const Connection& connection) noexcept {
  return connection.resumed_ && connection.interface_.has_value() && connection.exportedObject_ != nullptr;
}

}  // namespace ipc
