// libsystemd, for start-up only.
//
// The helper calls libsystemd three times, all before it serves anyone: to
// find the socket systemd passes (sd_listen_fds, sd_is_socket_unix) and to
// report readiness (sd_notify). What it reports later (that it is
// stopping) it sends itself, to the address it kept at readiness. The library is loaded for those calls and
// unloaded once readiness is reported, so that libsystemd and the six
// libraries it pulls in (libgcrypt, libgpg-error, libcap, liblz4, liblzma,
// libzstd) are not mapped into a root process that then runs for the whole
// session: about 1 MiB less resident memory and that much less code.
//
// Each call returns what the libsystemd function returns; when the library
// cannot be loaded they return -ELIBACC, which the caller treats like any
// other failure of the call. Not for use once connection threads run (the
// listener uses it in its constructor and in resume()).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ipc::internal::startupSystemd {

[[nodiscard]] int listenFds(int unsetEnvironment) noexcept;
[[nodiscard]] int isSocketUnix(int fd, int type, int listening, const char* path, std::size_t length) noexcept;
int notify(int unsetEnvironment, const char* state) noexcept;

// Sends state to the service manager at the address the last notify()
// found in NOTIFY_SOCKET, which it may have unset since; without libsystemd,
// so that it may be used at any time. 0 when there is no such address (not
// started by systemd), a positive number once sent, -errno on failure.
int notifyAgain(const char* state) noexcept;

// Unloads the library; a later call loads it again.
void unload() noexcept;

}  // namespace ipc::internal::startupSystemd
