// The threads the helper starts (one per connection, one per peer check, the
// admission workers): each on the small fixed stack of kThreadStack; and how
// many CPUs there are to run them.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>

#include "core/SysResult.h"

namespace core {

// Each connection thread runs one request at a time and recurses nowhere
// input controls, so a small fixed stack suffices; 4096 of them stay cheap.
inline constexpr std::size_t kThreadStack = 256 * 1024;

enum class ThreadEnd { detached, joined };

// Starts run(argument); the error number of the pthread call that failed
// (EAGAIN when the system is out of threads), with nothing started, when no
// thread can be made. For ThreadEnd::joined the caller must pthread_join
// thread.
[[nodiscard]] inline SysResult<void> startThread(void* (*run)(void*), void* argument, ThreadEnd end,
                                                 pthread_t& thread) noexcept {
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) return SysError(error);
  int error = ::pthread_attr_setstacksize(&attributes, kThreadStack);
  if (error == 0 && end == ThreadEnd::detached) {
    error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  if (error == 0) error = ::pthread_create(&thread, &attributes, run, argument);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return SysError(error);
  return {};
}

// The CPUs the calling thread may run on: its affinity mask, which taskset,
// a cpuset or a service's CPUAffinity= narrows, unlike the count of CPUs
// online. At least 1, and 1 when the kernel will not say.
[[nodiscard]] inline unsigned usableCpus() noexcept {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  const int count = CPU_COUNT(&usable);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace core
