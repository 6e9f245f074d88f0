#include "service/RequestRateLimiter.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>
#include <utility>

namespace service {

RequestRateLimiter& RequestRateLimiter::forHelper() {
  // Never destroyed: connection threads may still use it while the process ends.
  static RequestRateLimiter* const limiter = new RequestRateLimiter(
      kHelperBurst, kHelperRequestsPerSecond, [] { return std::chrono::steady_clock::now(); });
  return *limiter;
}

RequestRateLimiter::RequestRateLimiter(double burst, double perSecond, Clock clock)
    : burst_(burst), perSecond_(perSecond), clock_(std::move(clock)) {}

void RequestRateLimiter::refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const noexcept {
  if (now <= bucket.updated) return;
  const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
  bucket.tokens = std::min(burst_, bucket.tokens + elapsed * perSecond_);
  bucket.updated = now;
}

// A full bucket is the same as no bucket, so forgetting it changes no
// decision; this keeps one entry per recently active user, not one per uid
// ever seen.
void RequestRateLimiter::forgetFullBuckets(std::chrono::steady_clock::time_point now) noexcept {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
  }
  // Looked at again once the map has doubled, so pruning costs O(1) per
  // request on average.
  pruneAt_ = std::max<std::size_t>(64, 2 * buckets_.size());
}

std::chrono::nanoseconds RequestRateLimiter::acquire(uid_t chargeUid) noexcept {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (buckets_.size() >= pruneAt_) forgetFullBuckets(now);
  auto found = buckets_.find(chargeUid);
  if (found == buckets_.end()) {
    try {
      found = buckets_.emplace(chargeUid, Bucket{burst_, now}).first;
    } catch (const std::bad_alloc&) {
      return std::chrono::nanoseconds::zero();
    }
  }
  Bucket& bucket = found->second;
  refill(bucket, now);
  bucket.tokens -= 1;
  if (bucket.tokens >= 0) return std::chrono::nanoseconds::zero();
  // The token this request took arrives after -tokens / rate seconds.
  return std::chrono::nanoseconds(std::llround(-bucket.tokens / perSecond_ * 1e9));
}

std::size_t RequestRateLimiter::buckets() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

bool RequestRateLimiter::waitOut(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return true;
  std::unique_lock lock(waitMutex_);
  // The steady clock, whatever clock_ is: a sleep is real time.
  return !waitEnded_.wait_for(lock, wait, [this] { return stopping_; });
}

void RequestRateLimiter::stopWaiting() noexcept {
  {
    std::lock_guard lock(waitMutex_);
    stopping_ = true;
  }
  waitEnded_.notify_all();
}

}  // namespace service
