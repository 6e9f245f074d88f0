// The threads the helper starts (one per connection, one per peer check, the
// admission workers): each on the small fixed stack of kThreadStack.
#pragma once

#include <pthread.h>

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

}  // namespace core
