/*
 * Supplies the real wall and monotonic clocks behind the Clock and MonotonicClock interfaces, each
 * as a single shared instance returned by reference.
 */
#include "internal/pkg/clock.h"

#include <thread>

namespace lumora {

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

class RealMonotonicClock final : public MonotonicClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void SleepUntil(time_point t) const override { std::this_thread::sleep_until(t); }
};
}  // namespace

const Clock& SystemClock() {
  // A function-local static is built once, with thread-safe initialisation, and lives until exit,
  // so the reference never dangles.
  static const RealClock clock;
  return clock;
}

const MonotonicClock& SteadyClock() {
  static const RealMonotonicClock clock;
  return clock;
}

}  // namespace lumora
