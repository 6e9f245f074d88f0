// The peer-check places: persons take turns, no person holds more than its
// share, and a person with stuck checks gets no more places.
#include "trust/internal/CheckScheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trust::internal {
namespace {

constexpr uid_t kA = 1001;
constexpr uid_t kB = 1002;

// Threads that each wait for a place and note, in order, whose they got.
struct Waiters {
  explicit Waiters(CheckScheduler& s) : scheduler(s) {}
  CheckScheduler& scheduler;
  std::mutex mutex;
  std::string granted;
  std::vector<std::thread> threads;

  void add(uid_t person, char name) {
    const std::size_t before = scheduler.waiting(person);
    threads.emplace_back([this, person, name] {
      if (!scheduler.acquire(person)) return;
      std::lock_guard lock(mutex);
      granted += name;
    });
    // Queued in this order: each waits before the next is added.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (scheduler.waiting(person) == before && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string grantedSoFar(std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (granted.size() >= count || std::chrono::steady_clock::now() >= giveUp) return granted;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Waiters() {
    for (auto& thread : threads) thread.join();
  }
};

TEST(CheckScheduler, PersonsTakeTurnsSoAQueueDelaysAnotherByOneCheckAtMost) {
  CheckScheduler scheduler(2, 2, 4);
  ASSERT_TRUE(scheduler.acquire(kA));
  ASSERT_TRUE(scheduler.acquire(kA));
  Waiters waiters(scheduler);
  for (int i = 0; i < 3; ++i) waiters.add(kA, 'a');
  waiters.add(kB, 'b');  // behind three of A's
  // Each place A gives back goes to whoever's turn it is: A's came first,
  // then B's, then A's again; B never waits out A's whole queue.
  scheduler.release(kA);
  EXPECT_EQ(waiters.grantedSoFar(1), "a");
  scheduler.release(kA);
  EXPECT_EQ(waiters.grantedSoFar(2), "ab");
  scheduler.release(kA);
  EXPECT_EQ(waiters.grantedSoFar(3), "aba");
  scheduler.release(kB);
  EXPECT_EQ(waiters.grantedSoFar(4), "abaa");
  for (int i = 0; i < 2; ++i) scheduler.release(kA);
}

TEST(CheckScheduler, NoPersonHoldsMoreThanItsShareWhileOthersFindPlacesFree) {
  CheckScheduler scheduler(4, 2, 4);
  ASSERT_TRUE(scheduler.acquire(kA));
  ASSERT_TRUE(scheduler.acquire(kA));
  Waiters waiters(scheduler);
  waiters.add(kA, 'a');  // two places are free, but A is at its share
  EXPECT_EQ(scheduler.running(kA), 2u);
  EXPECT_EQ(scheduler.waiting(kA), 1u);
  EXPECT_TRUE(scheduler.acquire(kB));  // straight in
  scheduler.release(kA);
  EXPECT_EQ(waiters.grantedSoFar(1), "a");
  scheduler.release(kB);
  for (int i = 0; i < 2; ++i) scheduler.release(kA);
}

TEST(CheckScheduler, StuckChecksBarTheirPersonUntilTheyEnd) {
  CheckScheduler scheduler(2, 2, 1);
  ASSERT_TRUE(scheduler.acquire(kA));
  scheduler.abandon(kA);
  EXPECT_EQ(scheduler.running(kA), 0u) << "the place was handed on";
  EXPECT_FALSE(scheduler.acquire(kA));
  ASSERT_TRUE(scheduler.acquire(kB));
  ASSERT_TRUE(scheduler.acquire(kB)) << "both places are free for others";
  scheduler.release(kB);
  scheduler.release(kB);
  scheduler.abandonedEnded(kA);
  EXPECT_TRUE(scheduler.acquire(kA));
  scheduler.release(kA);
}

}  // namespace
}  // namespace trust::internal
