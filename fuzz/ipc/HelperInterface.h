// The interface the helper's listener delegate exports, for the transport's
// fuzz targets: the argument vector widened to an array of strings, and the
// launch reply allowed to carry a file handle.
#pragma once

#include "ipc/Interface.h"

inline ipc::Interface helperInterface() {
  using ipc::Class;
  using ipc::OfReply;
  using ipc::Selector;
  ipc::Interface interface = ipc::Interface::interfaceWithProtocol<ipc::QuorbiHelperProtocol>();
  interface.setClasses({Class::array, Class::string}, Selector::launchSidecarWithSidecarIdArgumentsReply, 1,
                       OfReply::no);
  interface.setClasses({Class::fileHandle}, Selector::launchSidecarWithSidecarIdArgumentsReply, 0, OfReply::yes);
  return interface;
}
