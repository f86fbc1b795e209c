// Clock: the seam through which behaviour that depends on the wall clock reads it, so that
// tests can set the time. SystemClock() is the real one.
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

}  // namespace lumora
