// The I/O loops every part of the tree needs, written once: a system call
// retried while a signal interrupts it, and a write or read of a whole
// buffer. The two whole-buffer loops are wrappers of system calls and answer
// as those do (core/SysResult.h): success, or the errno that stopped them.
//
// Header-only, so that the smallest programs (the bench's stand-in sidecar,
// the spawn tests' report child) use them without linking a library.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/SysResult.h"

namespace core {

// Calls call() again for as long as it fails with EINTR; returns its last
// result. For calls that report failure as a negative value with errno set.
template <class Call>
auto retryOnInterrupt(Call&& call) noexcept(noexcept(call())) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// One write call as writeAll makes it: returns what write(2) would.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size) noexcept;

// write(2).
inline ssize_t plainWrite(int fd, const void* data, std::size_t size) noexcept { return ::write(fd, data, size); }

// send(2) with MSG_NOSIGNAL: a peer that has gone is an error, not SIGPIPE.
inline ssize_t sendWithoutSignal(int fd, const void* data, std::size_t size) noexcept {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

// Both loops below fail with the errno of the call that failed, or with EIO
// when a call returned 0: a write that took nothing, or input that ended
// before size bytes. A zero return sets no errno, and EIO keeps it from
// reading as success or as a stale error. The failure's errno is also left
// in errno, for a caller that hands the failure on through an interface of
// its own that carries no reason (a callback answering a bool).

// Writes all size bytes with call, retrying on EINTR and short writes.
inline SysResult<void> writeAll(int fd, const void* data, std::size_t size, WriteCall call = plainWrite) noexcept {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = retryOnInterrupt([&] { return call(fd, next, size); });
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return lastError();
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads exactly size bytes with read(2), retrying on EINTR and short reads.
inline SysResult<void> readExactly(int fd, void* data, std::size_t size) noexcept {
  auto* next = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd, next, size); });
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return lastError();
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace core
