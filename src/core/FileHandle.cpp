#include "core/FileHandle.h"

#include <unistd.h>

namespace core {

void FileHandle::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way,
  // and a retry could close a number another thread has just been given.
  if (old >= 0) ::close(old);
}

}  // namespace core
