#include "internal/pkg/time_text.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace lumora {

namespace {
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

std::chrono::nanoseconds SinceProcessStart() {
  return std::chrono::steady_clock::now() - kProcessStart;
}

TimeValue TimeNow(const Clock& clock) { return {clock.Now(), SinceProcessStart()}; }

std::string TimeText(std::chrono::system_clock::time_point wall,
                     std::chrono::nanoseconds since_start) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(wall);
  const auto nanos = duration_cast<nanoseconds>(wall - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long offset_min = tm.tm_gmtoff / 60;
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  out += fmt::format(" {}{:02}{:02}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  // A zone without an abbreviation is named by its offset.
  const std::string_view zone = tm.tm_zone ? tm.tm_zone : "";
  out += zone.empty() ? out.substr(out.size() - 6) : " " + std::string(zone);

  const auto m = since_start.count();
  const auto abs_m = m < 0 ? -m : m;
  out += fmt::format(" m={}{}.{:09}", m < 0 ? '-' : '+', abs_m / 1000000000, abs_m % 1000000000);
  return out;
}

}  // namespace lumora
