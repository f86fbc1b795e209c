// Which timed tasks are due: the weekday, hour and minute of one local-clock reading, and the
// test of a task against them. Seconds play no part, so every check within a task's minute
// finds it due.
// Thread-safety: plain functions; LocalMinuteOf reads the process's time zone.
#pragma once

#include <chrono>

#include "internal/store/records.h"

namespace lumora::handlers {

struct LocalMinute {
  int weekday = 0;  // 0 Sunday .. 6 Saturday
  int hour = 0;     // 0 .. 23
  int minute = 0;   // 0 .. 59
};

// The local weekday, hour and minute at t, in the process's time zone (TZ).
LocalMinute LocalMinuteOf(std::chrono::system_clock::time_point t);

// Enabled, today among its week days, and its hour and minute are now's.
bool IsDue(const store::Schedule& task, const LocalMinute& now);

}  // namespace lumora::handlers
