// The peer-check places: persons take turns, no person holds more than its
// share, and a person with stuck checks gets no more places.
#include "trust/internal/CheckScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  std::string refused;
  std::vector<std::thread> threads;

  void add(uid_t person, char name) {
    const std::size_t before = scheduler.waiting(person);
    threads.emplace_back([this, person, name] {
      const bool held = scheduler.acquire(person);
      std::lock_guard lock(mutex);
      (held ? granted : refused) += name;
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
  void join() {
    for (auto& thread : threads) thread.join();
    threads.clear();
  }
  ~Waiters() { join(); }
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

// Checks that were waiting when their person reached its bound of stuck
// checks get no place either: each given-up check would otherwise hand its
// place to the next of the same person, and one person could pile up stuck
// threads one check at a time.
TEST(CheckScheduler, AtItsStuckBoundAPersonsWaitingChecksAreRefusedNotGranted) {
  CheckScheduler scheduler(4, 2, 2);
  ASSERT_TRUE(scheduler.acquire(kA));
  ASSERT_TRUE(scheduler.acquire(kA));
  Waiters waiters(scheduler);
  for (const char name : {'1', '2', '3', '4'}) waiters.add(kA, name);
  ASSERT_TRUE(scheduler.acquire(kB)) << "B is not held back by A's queue";

  // Below the bound a given-up check hands its place on, in A's order.
  scheduler.abandon(kA);
  EXPECT_EQ(waiters.grantedSoFar(1), "1");
  // At the bound every check of A's still waiting is refused at once (in
  // whatever order their threads wake).
  scheduler.abandon(kA);
  waiters.join();
  EXPECT_EQ(waiters.granted, "1");
  std::sort(waiters.refused.begin(), waiters.refused.end());
  EXPECT_EQ(waiters.refused, "234");
  EXPECT_EQ(scheduler.waiting(kA), 0u);
  EXPECT_EQ(scheduler.running(kA), 1u);
  // Giving up the one it still runs adds no place for A, and asking again
  // is refused while the stuck ones last; other persons find the places.
  scheduler.abandon(kA);
  EXPECT_FALSE(scheduler.acquire(kA));
  ASSERT_TRUE(scheduler.acquire(kB));
  EXPECT_EQ(scheduler.running(kB), 2u);
  scheduler.release(kB);
  scheduler.release(kB);
  for (int i = 0; i < 3; ++i) scheduler.abandonedEnded(kA);
  EXPECT_TRUE(scheduler.acquire(kA)) << "the bar lifts once the stuck checks end";
  scheduler.release(kA);
}

}  // namespace
}  // namespace trust::internal
