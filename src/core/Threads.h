// The threads the helper starts (one per connection, one per peer check, the
// admission workers): each on the small fixed stack of kThreadStack; and how
// many CPUs there are to run them.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>

namespace core {

// Each connection thread runs one request at a time and recurses nowhere
// input controls, so a small fixed stack suffices; 4096 of them stay cheap.
inline constexpr std::size_t kThreadStack = 256 * 1024;

enum class ThreadEnd { detached, joined };

// Starts run(argument); false, with nothing started, when no thread can be
// made. For ThreadEnd::joined the caller must pthread_join thread.
[[nodiscard]] inline bool startThread(void* (*run)(void*), void* argument, ThreadEnd end, pthread_t& thread) noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  bool started = false;
  if (::pthread_attr_setstacksize(&attributes, kThreadStack) == 0 &&
      (end == ThreadEnd::joined || ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0)) {
    started = ::pthread_create(&thread, &attributes, run, argument) == 0;
  }
  ::pthread_attr_destroy(&attributes);
  return started;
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
