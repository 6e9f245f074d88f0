#include "service/HelperListenerDelegate.h"

#include <memory>

#include "ipc/Interface.h"
#include "service/HelperService.h"

bool HelperListenerDelegate::shouldAcceptNewConnection(ipc::Listener& /*listener*/, ipc::Connection& newConnection) {
  using ipc::Class;
  using ipc::OfReply;
  using ipc::Selector;

  ipc::Interface interface = ipc::Interface::interfaceWithProtocol<ipc::QuorbiHelperProtocol>();
  // The argument vector: an array whose elements are strings.
  interface.setClasses({Class::array, Class::string}, Selector::launchSidecarWithSidecarIdArgumentsReply,
                       1, OfReply::no);
  // The launch reply may carry the parent end of the socket pair.
  interface.setClasses({Class::fileHandle}, Selector::launchSidecarWithSidecarIdArgumentsReply, 0, OfReply::yes);
  newConnection.setExportedInterface(interface);

  auto service = std::make_shared<HelperService>(newConnection.effectiveUserIdentifier());
  newConnection.setExportedObject(std::move(service));
  newConnection.resume();
  return true;
}
