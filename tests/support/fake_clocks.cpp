#include "tests/support/fake_clocks.h"

namespace lumora::testsupport {

MonotonicClock::time_point ManualMonotonicClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualMonotonicClock::SleepUntil(time_point t) const {
  std::unique_lock lock(mu_);
  while (now_ < t) {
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

std::optional<MonotonicClock::time_point> ManualMonotonicClock::WakeNextSleeper(
    std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return sleeper_ && *sleeper_ > now_; })) return std::nullopt;
  now_ = *sleeper_;
  lock.unlock();
  cv_.notify_all();
  return Now();
}

}  // namespace lumora::testsupport
