// Clocks: the seams through which behaviour that depends on time reads it, so that tests can
// set the time. Clock is the wall clock (dates and times of day), SystemClock() the real one;
// MonotonicClock measures intervals and waits (never steps with the wall clock),
// SteadyClock() the real one.
// Thread-safety: implementations must be safe to call from any thread.
#pragma once

#include <chrono>

namespace lumora {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

const Clock& SystemClock();

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point Now() const = 0;
  // Returns once Now() has reached t (at once when it already has).
  virtual void SleepUntil(time_point t) const = 0;
};

const MonotonicClock& SteadyClock();

}  // namespace lumora
