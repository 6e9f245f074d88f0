// Waiting, bounded, for what another thread or process makes true: a child
// reaped, a descriptor closed, a file written.
#pragma once

#include <chrono>
#include <thread>

namespace quorbi::testing {

// Asks predicate every poll until it holds or limit has passed; whether it
// held. It is asked once more when the limit is reached, so a slow machine
// that wakes late still sees the last state.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace quorbi::testing
