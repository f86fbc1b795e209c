// TimeText: the default text form of a time value, as the notification templates print the
// time of sending: the local date and time, the fraction of the second without its trailing
// zeros, the zone's offset and abbreviation, and the monotonic reading as seconds since the
// process started: "2026-12-16 10:30:05.1234 +0100 CET m=+3600.000123456".
//
// Thread-safety: safe from any thread (localtime_r; the zone is read from TZ / the system).
#pragma once

#include <chrono>
#include <string>

namespace lumora {

std::string TimeText(std::chrono::system_clock::time_point wall,
                     std::chrono::nanoseconds since_start);

// The steady clock's time since this process started (since static initialisation).
std::chrono::nanoseconds SinceProcessStart();

}  // namespace lumora
