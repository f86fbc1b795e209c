#include "internal/pkg/ticker.h"

namespace lumora {

Ticker::Ticker(const MonotonicClock& clock, std::chrono::steady_clock::duration period)
    : clock_(&clock), period_(period), next_(clock.Now() + period) {}

void Ticker::Wait() {
  const auto now = clock_->Now();
  if (next_ <= now) {
    // Busy past one or more grid points: take one of them now and drop the rest.
    next_ += ((now - next_) / period_ + 1) * period_;
    return;
  }
  while (clock_->Now() < next_) clock_->SleepUntil(next_);
  next_ += period_;
}

}  // namespace lumora
