#include "service/HelperListenerDelegate.h"

#include <memory>

#include "protocol/Methods.h"
#include "service/HelperService.h"

namespace service {

bool HelperListenerDelegate::shouldAcceptNewConnection(ipc::Listener& /*listener*/, ipc::Connection& newConnection) {
  // The helper's interface, as the method table declares it: the argument
  // vector an array of strings, and the launch reply with the parent end of
  // the socket pair.
  newConnection.setExportedInterface(protocol::methods());

  const SidecarAllowlist::CallerIdentity client{newConnection.effectiveUserIdentifier(),
                                               newConnection.effectiveGroupIdentifier(),
                                               newConnection.supplementaryGroups()};
  // The person this connection's live sidecars and request pace are charged
  // to: the owner of the peer's outermost user namespace, so that an
  // account's subordinate uids share its one share.
  const uid_t chargeUid = newConnection.chargedUserIdentifier();
  auto service = std::make_shared<HelperService>(client, newConnection.processIdentifier(), chargeUid);
  newConnection.setExportedObject(std::move(service));
  newConnection.resume();
  return true;
}

}  // namespace service
