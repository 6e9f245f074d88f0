#include "service/HelperListenerDelegate.h"

#include <memory>

#include "ipc/Interface.h"
#include "service/HelperService.h"

bool HelperListenerDelegate::shouldAcceptNewConnection(ipc::Listener& /*listener*/, ipc::Connection& newConnection) {
  // The argument vector as an array of strings, and the launch reply with
  // the parent end of the socket pair.
  newConnection.setExportedInterface(ipc::exportedHelperInterface());

  auto service = std::make_shared<HelperService>(newConnection.effectiveUserIdentifier());
  newConnection.setExportedObject(std::move(service));
  newConnection.resume();
  return true;
}
