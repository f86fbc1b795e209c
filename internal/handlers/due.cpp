/*
 * Turns a clock reading into local calendar fields with localtime_r, and tests a task's switch,
 * week days, hour and minute against them.
 */
#include "internal/handlers/due.h"

#include <algorithm>
#include <ctime>

namespace lumora::handlers {

LocalMinute LocalMinuteOf(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so January 2025 gives 125 and 0, which become 2025
  // and 1.
  localtime_r(&seconds, &local);
  return {.year = local.tm_year + 1900,
          .month = local.tm_mon + 1,
          .day = local.tm_mday,
          .weekday = local.tm_wday,
          .hour = local.tm_hour,
          .minute = local.tm_min};
}

bool IsDue(const store::Schedule& task, const LocalMinute& now) {
  if (!task.Enabled) return false;
  // Listing a day twice is harmless. Since tm_wday is 0 to 6, a listed 7 never matches.
  if (std::find(task.WeekDays.begin(), task.WeekDays.end(), now.weekday) == task.WeekDays.end())
    return false;
  return task.Hour == now.hour && task.Minute == now.minute;
}

}  // namespace lumora::handlers
