// TimeText: the default text form of a time value, as the notification templates print the
// time of sending: the local date and time, the fraction of the second without its trailing
// zeros, the zone's offset and abbreviation, and the monotonic reading as seconds since the
// process started: "2026-12-16 10:30:05.1234 +0100 CET m=+3600.000123456".
//
// Thread-safety: safe from any thread (localtime_r; the zone is read from TZ / the system).
#pragma once

#include <chrono>
#include <string>

#include "internal/pkg/clock.h"

namespace lumora {

// A time value: a wall-clock reading and the steady clock's reading taken with it.
struct TimeValue {
  std::chrono::system_clock::time_point wall;
  std::chrono::nanoseconds since_start{0};
};

std::string TimeText(std::chrono::system_clock::time_point wall,
                     std::chrono::nanoseconds since_start);
inline std::string TimeText(const TimeValue& t) { return TimeText(t.wall, t.since_start); }

// The steady clock's time since this process started (since static initialisation).
std::chrono::nanoseconds SinceProcessStart();

// Both readings now, the wall clock from clock.
TimeValue TimeNow(const Clock& clock = SystemClock());

}  // namespace lumora
