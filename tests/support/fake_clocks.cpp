/*
 * A test-driven monotonic clock: SleepUntil records its wake instant in sleeper_ and blocks on
 * cv_, while the test reads that instant through WaitForSleeper and moves now_ with Advance or
 * WakeNextSleeper, each of which notifies cv_ so that sleepers recheck the time. All state sits
 * under mu_.
 */
#include "tests/support/fake_clocks.h"

namespace lumora::testsupport {

MonotonicClock::time_point ManualMonotonicClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualMonotonicClock::SleepUntil(time_point t) const {
  std::unique_lock lock(mu_);
  while (now_ < t) {
    // Notifying here wakes a WaitForSleeper that is waiting for a sleeper to appear.
    sleeper_ = t;
    cv_.notify_all();
    cv_.wait(lock);
  }
  sleeper_.reset();
}

void ManualMonotonicClock::Advance(std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

std::optional<MonotonicClock::time_point> ManualMonotonicClock::WaitForSleeper(
    std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return sleeper_ && *sleeper_ > now_; })) return std::nullopt;
  return *sleeper_;
}

std::optional<MonotonicClock::time_point> ManualMonotonicClock::WakeNextSleeper(
    std::chrono::seconds limit) {
  // Only the test moves the time, so the sleeper is still asleep when it is moved.
  const auto wake = WaitForSleeper(limit);
  if (!wake) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    now_ = *wake;
  }
  cv_.notify_all();
  return wake;
}

}  // namespace lumora::testsupport
