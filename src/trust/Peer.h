// What the transport and peer trust both know of a connected peer: its
// credentials as the kernel recorded them at connect, the pidfd that pins
// its process, and the shape of the check of its executable.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "core/FileHandle.h"

namespace trust {

struct PeerCredentials {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

// A pidfd for the connecting process: SO_PEERPIDFD (Linux 6.5 and later),
// else pidfd_open of the credentials' pid. Empty on failure.
[[nodiscard]] core::FileHandle peerPidfd(int socket, pid_t pid) noexcept;

// True when the process the pidfd refers to has not yet exited and been reaped.
[[nodiscard]] bool processIsAlive(int pidfd) noexcept;

// What a peer check concludes of the peer's executable. The transport needs
// no more than this; why a check failed is the checker's to know.
enum class PeerCheckOutcome : bool {
  refused = false,
  passed = true,  // the file is validly signed and meets the requirement
};

// Checks an open executable file against a requirement text. Called
// concurrently from connection threads. Production passes
// CodeSigning::verifyOpenFile, whose status 0 is passed.
using PeerCheck = std::function<PeerCheckOutcome(int executableFd, std::string_view requirement)>;

}  // namespace trust
