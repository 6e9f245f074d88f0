// The protocol the transport carries, as the server's side names it: the
// exported protocol and its reply type live in the wire-protocol library
// (protocol/Protocol.h), shared with the client.
#pragma once

#include "protocol/Methods.h"
#include "protocol/Protocol.h"

namespace ipc {

using protocol::LaunchReply;
using protocol::QuorbiHelperProtocol;
using protocol::Selector;
using protocol::selectorName;

}  // namespace ipc
