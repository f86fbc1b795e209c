// Ticker: ticks on a fixed grid of a monotonic clock, start + period, start + 2 * period, ...
// for a loop that works at every tick. Work that outlasts a period does not shift the grid:
// the ticks that fell due while the loop was busy count as one waiting tick, taken at once by
// the next Wait, and the others are dropped. A tick due at the very moment the work ends
// counts as fallen due while it was busy.
//
// Thread-safety: a Ticker belongs to the one loop that waits on it.
#pragma once

#include <chrono>

#include "internal/pkg/clock.h"

namespace lumora {

class Ticker {
 public:
  // The grid starts now; the first tick is one period later.
  Ticker(const MonotonicClock& clock, std::chrono::steady_clock::duration period);

  // Returns at the next tick: at once when a tick fell due since the last return, otherwise
  // when the next grid point is reached.
  void Wait();

 private:
  const MonotonicClock* clock_;
  std::chrono::steady_clock::duration period_;
  MonotonicClock::time_point next_;  // the earliest grid point not yet taken or dropped
};

}  // namespace lumora
