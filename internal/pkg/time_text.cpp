/*
 * Turns times into text and back. TimeText reads the local zone through localtime_r and prints the
 * wall time with its trimmed fraction, the offset, the zone name and the steady clock's reading
 * since kProcessStart. The RFC 3339 and UTC forms go through ToCivil, which splits seconds since
 * the epoch into calendar fields, and AppendDateTime, which prints them. Parsing walks one
 * position through the text with Digits and Lit, each of which moves it only on success.
 * ReadDateTime turns the fields into seconds, taking them as UTC, and ParseRfc3339 then takes the
 * offset off.
 */
#include "internal/pkg/time_text.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace lumora {

namespace {

// Set during static initialisation, so SinceProcessStart counts from then; steady_clock never goes
// back, so the difference is not negative.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Calendar fields of one second: month and day count from 1, hour runs from 0 to 23.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// floor, not truncation, puts times before the epoch on the day before: for t = -1, day is -86400
// s, which gives 1969-12-31 and rest 86399, that is 23:59:59.
Civil ToCivil(std::time_t t) {
  const auto secs = seconds(t);
  const auto day = std::chrono::floor<days>(secs);
  const year_month_day ymd{sys_days(day)};
  // rest is 0..86399 seconds into the day; 11045 gives hour 3, minute 4, second 5.
  const long rest = static_cast<long>((secs - day).count());
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60)};
}

// The year is zero-padded to four digits and every other field to two; the same separator goes
// between hour, minute and second.
void AppendDateTime(std::string& out, const Civil& c, char time_separator) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}{}{:02}{}{:02}", c.year, c.month,
                 c.day, c.hour, time_separator, c.minute, time_separator, c.second);
}

// c must already be shifted by offset. The suffix keeps only the offset's hours and minutes: 19800
// gives "+05:30" and -19800 gives "-05:30".
void AppendRfc3339(std::string& out, const Civil& c, long offset) {
  AppendDateTime(out, c, ':');
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const char sign = offset < 0 ? '-' : '+';
  const long abs = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
}

// Reads exactly n decimal digits at text[pos], advancing pos.
bool Digits(std::string_view text, size_t& pos, size_t n, int& value) {
  // Fails if fewer than n characters remain or one of them is not a digit; pos is then left where
  // it was, though value may be partly written.
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char ch = text[pos + i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  pos += n;
  return true;
}

// Consumes ch only when it is the next character; pos stays put on failure.
bool Lit(std::string_view text, size_t& pos, char ch) {
  if (pos >= text.size() || text[pos] != ch) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DDTHH<sep>MM<sep>SS" as seconds since the epoch, taking the fields as UTC.
std::optional<std::time_t> ReadDateTime(std::string_view text, size_t& pos, char sep) {
  // The chain stops at the first failed step, so a partial match yields nullopt with pos left
  // part-way through the text.
  int y, mo, d, h, mi, s;
  if (!Digits(text, pos, 4, y) || !Lit(text, pos, '-') || !Digits(text, pos, 2, mo) ||
      !Lit(text, pos, '-') || !Digits(text, pos, 2, d) || !Lit(text, pos, 'T') ||
      !Digits(text, pos, 2, h) || !Lit(text, pos, sep) || !Digits(text, pos, 2, mi) ||
      !Lit(text, pos, sep) || !Digits(text, pos, 2, s))
    return std::nullopt;
  const year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // year_month_day::ok rejects days past the month's end, so 2025-02-30 fails; a second of 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Days since the epoch become seconds, then the time of day is added: 2025-01-02 is day 20090,
  // so 20090 * 86400 + 11045 = 1735787045.
  const auto day = sys_days(ymd).time_since_epoch();
  return static_cast<std::time_t>(std::chrono::duration_cast<seconds>(day).count()) + h * 3600 +
         mi * 60 + s;
}

}  // namespace

std::chrono::nanoseconds SinceProcessStart() {
  return std::chrono::steady_clock::now() - kProcessStart;
}

// The two readings are taken one after the other, not at a single instant.
TimeValue TimeNow(const Clock& clock) { return {clock.Now(), SinceProcessStart()}; }

std::string TimeText(std::chrono::system_clock::time_point wall,
                     std::chrono::nanoseconds since_start) {
  using namespace std::chrono;
  // The wall time is split into whole seconds and nanoseconds; floor keeps the fraction
  // non-negative for times before the epoch.
  const auto secs = floor<seconds>(wall);
  const auto nanos = duration_cast<nanoseconds>(wall - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // Fills tm with the local fields, and with tm_gmtoff and tm_zone for the zone in effect.
  localtime_r(&t, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Nine digits are printed, then trailing zeros cut: 120000 ns gives "000120000" and then
    // ".00012".
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The offset in whole minutes, printed as sign, hours and minutes: 19800 s is 330 min, giving
  // "+0530".
  const long offset_min = tm.tm_gmtoff / 60;
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  out += fmt::format(" {}{:02}{:02}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  // A zone without an abbreviation is named by its offset.
  const std::string_view zone = tm.tm_zone ? tm.tm_zone : "";
  // With no abbreviation, the last six characters of out, which are the space and offset just
  // appended, are written again.
  out += zone.empty() ? out.substr(out.size() - 6) : " " + std::string(zone);

  // The monotonic reading always has a sign and all nine fraction digits: 3723000000001 ns gives
  // "m=+3723.000000001".
  const auto m = since_start.count();
  const auto abs_m = m < 0 ? -m : m;
  out += fmt::format(" m={}{}.{:09}", m < 0 ? '-' : '+', abs_m / 1000000000, abs_m % 1000000000);
  return out;
}

std::string FormatRfc3339(std::time_t t, long offset_seconds) {
  std::string out;
  // The fields come from t shifted by the offset, so they read as the local time at that offset.
  AppendRfc3339(out, ToCivil(t + offset_seconds), offset_seconds);
  return out;
}

void AppendLocalRfc3339(std::string& out, std::time_t t) {
  // localtime_r takes a process-wide lock; most entries of a thread fall in the second before.
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  if (t != cached || text.empty()) {
    std::tm tm{};
    localtime_r(&t, &tm);
    text.clear();
    AppendRfc3339(text,
                  {tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
                   unsigned(tm.tm_hour), unsigned(tm.tm_min), unsigned(tm.tm_sec)},
                  tm.tm_gmtoff);
    cached = t;
  }
  out += text;
}

// A fraction, if present, needs at least one digit and is skipped; the result keeps whole seconds
// only.
std::optional<std::time_t> ParseRfc3339(std::string_view text) {
  size_t pos = 0;
  auto t = ReadDateTime(text, pos, ':');
  if (!t) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // 'Z' must be the last character.
  if (pos < text.size() && text[pos] == 'Z') return pos + 1 == text.size() ? t : std::nullopt;
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos++] == '-' ? -1 : 1;
  int oh, om;
  // The offset needs its colon and must end the text, so "+0800" fails.
  if (!Digits(text, pos, 2, oh) || !Lit(text, pos, ':') || !Digits(text, pos, 2, om) ||
      pos != text.size() || oh > 23 || om > 59)
    return std::nullopt;
  // Local fields minus the offset give UTC: 11:04:05+08:00 becomes 03:04:05Z.
  return *t - sign * (oh * 3600 + om * 60);
}

std::string FormatUtcDateTime(std::time_t t, char time_separator) {
  std::string out;
  AppendDateTime(out, ToCivil(t), time_separator);
  return out;
}

// text is shortened only on success, by the count of characters ReadDateTime read.
std::optional<std::time_t> ReadUtcDateTime(std::string_view& text, char time_separator) {
  size_t pos = 0;
  const auto t = ReadDateTime(text, pos, time_separator);
  if (t) text.remove_prefix(pos);
  return t;
}

}  // namespace lumora
