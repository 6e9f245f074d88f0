#include "ipc/internal/StartupSystemd.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <systemd/sd-daemon.h>

namespace ipc::internal::startupSystemd {

namespace {

// The soname the package depends on (libsystemd0), looked up the way the
// dynamic linker would look up a DT_NEEDED entry.
constexpr const char* kLibrary = "libsystemd.so.0";

struct Library {
  void* handle = nullptr;
  // decltype takes only the type from the header, so nothing here needs linking against
  // libsystemd.
  decltype(&::sd_listen_fds) listenFds = nullptr;
  decltype(&::sd_is_socket_unix) isSocketUnix = nullptr;
  decltype(&::sd_notify) notify = nullptr;
};

std::mutex mutex;
Library library;
// NOTIFY_SOCKET as the last notify() found it; guarded by mutex.
std::string notifyAddress;

template <typename Function>
Function lookUp(void* handle, const char* name) noexcept {
  return reinterpret_cast<Function>(::dlsym(handle, name));
}

// Called with the mutex held. True when every function is there.
bool load() noexcept {
  if (library.handle != nullptr) return true;
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  Library loaded{handle, lookUp<decltype(&::sd_listen_fds)>(handle, "sd_listen_fds"),
                 lookUp<decltype(&::sd_is_socket_unix)>(handle, "sd_is_socket_unix"),
                 lookUp<decltype(&::sd_notify)>(handle, "sd_notify")};
  // A partial table is never stored, so a non-null library.handle means all three pointers are
  // usable.
  if (loaded.listenFds == nullptr || loaded.isSocketUnix == nullptr || loaded.notify == nullptr) {
    ::dlclose(handle);
    return false;
  }
  library = loaded;
  return true;
}

}  // namespace

int listenFds(int unsetEnvironment) noexcept {
  // Held through the call itself, so unload() cannot unmap the code while it runs.
  std::lock_guard lock(mutex);
  return load() ? library.listenFds(unsetEnvironment) : -ELIBACC;
}

int isSocketUnix(int fd, int type, int listening, const char* path, std::size_t length) noexcept {
  std::lock_guard lock(mutex);
  return load() ? library.isSocketUnix(fd, type, listening, path, length) : -ELIBACC;
}

int notify(int unsetEnvironment, const char* state) noexcept {
  std::lock_guard lock(mutex);
  try {
    const char* address = std::getenv("NOTIFY_SOCKET");
    notifyAddress = address == nullptr ? "" : address;
  } catch (...) {
    notifyAddress.clear();
  }
  return load() ? library.notify(unsetEnvironment, state) : -ELIBACC;
}

int notifyAgain(const char* state) noexcept {
  std::lock_guard lock(mutex);
  // A path, or an abstract name written with a leading '@'; nothing else
  // is a datagram address the notification protocol defines.
  if (notifyAddress.empty() || (notifyAddress[0] != '/' && notifyAddress[0] != '@')) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (notifyAddress.size() >= sizeof address.sun_path) return -ENAMETOOLONG;
  std::memcpy(address.sun_path, notifyAddress.data(), notifyAddress.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifyAddress.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const ssize_t sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  ::close(fd);
  return sent < 0 ? -error : 1;
}

void unload() noexcept {
  std::lock_guard lock(mutex);
  if (library.handle != nullptr) ::dlclose(library.handle);
  // Without this reset, load() would see the old handle and the wrappers would jump into unmapped
  // code.
  library = Library{};
}

}  // namespace ipc::internal::startupSystemd
