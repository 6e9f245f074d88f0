// Paces each user's launch requests, so that no user can write the log (and
// so the journal) faster than a bounded rate.
//
// journald drops a service's lines once it writes more than its rate limit
// allows (by default 10,000 lines in 30 s), and it drops them whoever they
// are about. Every launch writes exactly one line, and that line is never
// dropped here: instead a user who keeps sending requests beyond the rate
// waits, on the thread of the connection that sent the request, before the
// request is served. Other users have buckets of their own and never wait
// for this one.
//
// Each charge uid has a token bucket: it holds up to requestBurst tokens and
// gains requestsPerSecond tokens a second; a request takes one. A request
// that finds the bucket empty still takes its token (the bucket goes into
// debt) and is told how long to wait until that token would have been
// there, so concurrent requests of one user are served in the order they
// came and each waits only for its own share. The debt is bounded by the
// number of requests one user can have in flight, one per connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace service {

class RequestRateLimiter {
 public:
  // A genuine client makes a handful of launches per session; even a script
  // that starts hundreds of sidecars in a row (and lets them go again) is
  // served at once. Only a flood that keeps going waits.
  static constexpr double kHelperBurst = 500;

  // The sustained rate per user, well above any genuine client. One user
  // flooding for journald's whole default interval of 30 s writes at most
  // 500 + 30 * 50 = 2,000 of its 10,000 lines, so several flooding users
  // together still leave room for everybody else's lines.
  static constexpr double kHelperRequestsPerSecond = 50;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The helper's one limiter, with the bounds above and the steady clock.
  [[nodiscard]] static RequestRateLimiter& forHelper();

  // A limiter with its own bounds and clock, for tests.
  RequestRateLimiter(double burst, double perSecond, Clock clock);

  // Takes one token of chargeUid's bucket and returns how long the request
  // must wait before it is served: zero while the bucket had a token.
  // Cannot fail short of memory; without memory for a new bucket, the
  // request is not delayed.
  [[nodiscard]] std::chrono::nanoseconds acquire(uid_t chargeUid) noexcept;

  // Sleeps for wait, the time acquire() gave: true once it has passed, the
  // request then to be served. False at once when the helper has begun to
  // stop (stopWaiting()), before or during the sleep: a request still held
  // back by its pace is then not served at all, so that a stop never finds
  // a launch begun late in its bounds.
  [[nodiscard]] bool waitOut(std::chrono::nanoseconds wait);

  // The stop has begun: every waitOut() ends now, and any later one at once.
  void stopWaiting() noexcept;

  // Buckets held now: one per user that has used one recently.
  [[nodiscard]] std::size_t buckets() const;

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };

  void refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const noexcept;
  void forgetFullBuckets(std::chrono::steady_clock::time_point now) noexcept;

  const double burst_;
  const double perSecond_;
  const Clock clock_;

  mutable std::mutex mutex_;
  std::map<uid_t, Bucket> buckets_;  // guarded by mutex_
  std::size_t pruneAt_ = 64;         // guarded by mutex_

  // The waits, apart from the buckets so that a sleeper holds up no acquire().
  std::mutex waitMutex_;
  std::condition_variable waitEnded_;
  bool stopping_ = false;  // guarded by waitMutex_
};

}  // namespace service
