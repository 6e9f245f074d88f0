// Configures each connection that passed the listener's peer check: the
// exported interface with the classes allowed across it, and one
// HelperService bound to the peer's identity (effective uid and gid, and
// supplementary groups, as the kernel reported them; its pid, for the log) and
// to the uid its use of shared resources is charged to. It has no state and
// never refuses a connection that reaches it.
#pragma once

#include "ipc/Listener.h"

namespace service {

class HelperListenerDelegate final : public ipc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(ipc::Listener& listener, ipc::Connection& newConnection) override;
};

}  // namespace service
