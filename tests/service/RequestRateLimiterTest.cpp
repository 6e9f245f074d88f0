// The per-user pace of launch requests, on a clock the test moves by hand:
// which requests wait, for how long, and that no user waits for another.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "service/RequestRateLimiter.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct ManualClock {
  Clock::time_point now = Clock::time_point(100s);
  service::RequestRateLimiter::Clock function() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(RequestRateLimiter, ABurstPassesThenAFloodWaitsForItsOwnShare) {
  ManualClock clock;
  service::RequestRateLimiter limiter(10, 5, clock.function());
  // The whole burst at one instant: nobody waits.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.acquire(1000), 0ns) << "request " << i;
  // Beyond it each request waits one more interval (1/5 s) than the last:
  // concurrent requests are served in order, each for its own token.
  EXPECT_EQ(limiter.acquire(1000), 200ms);
  EXPECT_EQ(limiter.acquire(1000), 400ms);
  EXPECT_EQ(limiter.acquire(1000), 600ms);

  // Another user at the same instant is not touched.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.acquire(1001), 0ns) << "other user's request " << i;

  // Time pays the debt back first: 600 ms later the three waiting requests
  // have had their tokens, and the next one waits a single interval.
  clock.now += 600ms;
  EXPECT_EQ(limiter.acquire(1000), 200ms);
  // After a long quiet spell the bucket is full again, never fuller.
  clock.now += 1h;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.acquire(1000), 0ns) << "after a rest, request " << i;
  EXPECT_EQ(limiter.acquire(1000), 200ms);
}

TEST(RequestRateLimiter, SteadyRequestsAtTheRateNeverWait) {
  ManualClock clock;
  service::RequestRateLimiter limiter(3, 5, clock.function());
  for (int i = 0; i < 1000; ++i) {
    clock.now += 200ms;
    ASSERT_EQ(limiter.acquire(7), 0ns) << "request " << i;
  }
  // Each request took the token its interval brought, so two are left; a
  // clock read earlier than the last one adds nothing.
  clock.now -= 1s;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(limiter.acquire(7), 0ns);
  EXPECT_EQ(limiter.acquire(7), 200ms);
}

TEST(RequestRateLimiter, TheHelpersBoundsServeHundredsAtOnceAndForgetIdleUsers) {
  ManualClock clock;
  service::RequestRateLimiter limiter(service::RequestRateLimiter::kHelperBurst,
                                      service::RequestRateLimiter::kHelperRequestsPerSecond, clock.function());
  int delayed = 0;
  for (int i = 0; i < 400; ++i) delayed += limiter.acquire(1000) > 0ns ? 1 : 0;
  EXPECT_EQ(delayed, 0) << "a burst of 400 requests was delayed";
  // A sustained flood is paced at the rate.
  for (int i = 0; i < 100; ++i) (void)limiter.acquire(1000);
  EXPECT_EQ(limiter.acquire(1000), 20ms);
  for (int i = 0; i < 99; ++i) (void)limiter.acquire(1000);
  EXPECT_EQ(limiter.acquire(1000), 2020ms) << "the 101st request beyond the burst";

  // Many users that each made one request: their buckets are dropped once
  // full again, so the limiter keeps only the recently active ones.
  for (uid_t user = 2000; user < 12000; ++user) (void)limiter.acquire(user);
  EXPECT_GT(limiter.buckets(), 1000u);
  clock.now += 1s;
  for (uid_t user = 20000; user < 27000; ++user) (void)limiter.acquire(user);
  // Left: the flooding user, still in debt, and the newest users.
  EXPECT_LE(limiter.buckets(), 7001u);
  // Its debt of 101 requests, less the 50 a second paid back, plus this one.
  EXPECT_EQ(limiter.acquire(1000), 1040ms);
}

// A request held back by its pace is not left to run late in a stop: the
// stop ends its wait, and it is not to be served; one not held back still is.
TEST(RequestRateLimiter, AStopEndsEveryWaitAndTheWaitingRequestIsNotServed) {
  service::RequestRateLimiter limiter(1, 1, [] { return Clock::now(); });
  EXPECT_TRUE(limiter.waitOut(1ms)) << "a wait that ran its course";

  auto waiting = std::async(std::launch::async, [&] { return limiter.waitOut(1h); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "still waiting before the stop";
  limiter.stopWaiting();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_FALSE(waiting.get());

  // After the stop began, a paced request is refused at once, an unpaced one served.
  const auto before = Clock::now();
  EXPECT_FALSE(limiter.waitOut(1h));
  EXPECT_LT(Clock::now() - before, 30s);
  EXPECT_TRUE(limiter.waitOut(0ns));
}
