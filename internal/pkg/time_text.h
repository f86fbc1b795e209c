// The text forms of times.
//
// TimeText: the default text form of a time value, as the notification templates print the
// time of sending: the local date and time, the fraction of the second without its trailing
// zeros, the zone's offset and abbreviation, and the monotonic reading as seconds since the
// process started: "2026-12-16 10:30:05.1234 +0100 CET m=+3600.000123456".
//
// RFC 3339 with whole seconds and the zone's offset, as log entries and the task API write
// times, and the same date and time in UTC without a zone, its time's fields parted by a
// character of the caller's choice, for names that may not hold a colon.
//
// Thread-safety: safe from any thread (localtime_r; the zone is read from TZ / the system);
// AppendLocalRfc3339 keeps a per-thread cache of the last second it formatted.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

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

// "2025-01-02T03:04:05+08:00" for the given offset east of UTC in seconds; "Z" for offset 0.
std::string FormatRfc3339(std::time_t t, long offset_seconds);
// t in the local zone, appended to out.
void AppendLocalRfc3339(std::string& out, std::time_t t);
// Reads "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or "+hh:mm"/"-hh:mm".
std::optional<std::time_t> ParseRfc3339(std::string_view text);

// t in UTC as "YYYY-MM-DDTHH<sep>MM<sep>SS": "2025-01-02T03-04-05" for time_separator '-'.
std::string FormatUtcDateTime(std::time_t t, char time_separator);
// Reads that form at the start of text and takes it off text; nullopt (text left as it was)
// when text does not start with one or it names no valid date and time.
std::optional<std::time_t> ReadUtcDateTime(std::string_view& text, char time_separator);

}  // namespace lumora
