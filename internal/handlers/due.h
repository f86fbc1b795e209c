// Which timed tasks are due: the local minute of one clock reading, and the test of a task
// against its weekday, hour and minute. Seconds play no part, so every check within a task's
// minute finds it due.
// Thread-safety: plain functions; LocalMinuteOf reads the process's time zone.
#pragma once

#include <chrono>

#include "internal/store/records.h"

namespace lumora::handlers {

// One minute of the local calendar. Two readings are of the same minute when their date, hour
// and minute are the same: the same time of day on another day is another minute.
struct LocalMinute {
  int year = 0;
  int month = 0;    // 1 .. 12
  int day = 0;      // 1 .. 31
  int weekday = 0;  // 0 Sunday .. 6 Saturday
  int hour = 0;     // 0 .. 23
  int minute = 0;   // 0 .. 59
  bool operator==(const LocalMinute&) const = default;
};

// The local minute at t, in the process's time zone (TZ).
LocalMinute LocalMinuteOf(std::chrono::system_clock::time_point t);

// Enabled, today among its week days, and its hour and minute are now's.
bool IsDue(const store::Schedule& task, const LocalMinute& now);

}  // namespace lumora::handlers
