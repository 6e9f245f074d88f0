// The allowed-classes table a connection checks its messages against, as
// the server's side names it; defined in the wire-protocol library
// (protocol/Interface.h), which decodes calls against it.
#pragma once

#include "ipc/Protocol.h"
#include "protocol/Interface.h"

namespace ipc {

using protocol::Class;
using protocol::ClassSet;
using protocol::exportedHelperInterface;
using protocol::Interface;
using protocol::OfReply;

}  // namespace ipc
