/*
 * Converts between times and two text forms: RFC 3339 with a zone offset for log lines, and a
 * dash-separated UTC stamp with milliseconds for backup names. Formatting goes through ToCivil,
 * which splits seconds into UTC calendar fields, and AppendRfc3339. Parsing uses the Digits and
 * Lit cursor helpers and ReadDateTime, which both parsers share with different time separators.
 */
#include "internal/pkg/zlog/time_text.h"

#include <fmt/format.h>

namespace lumora::zlog {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(std::time_t t) {
  const auto secs = seconds(t);
  // Flooring to whole days keeps rest in 0..86399 even before the epoch; e.g. 1735787045 gives
  // 2025-01-02 with rest 11045, which is 03:04:05.
  const auto day = std::chrono::floor<days>(secs);
  const year_month_day ymd{sys_days(day)};
  const long rest = static_cast<long>((secs - day).count());
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60)};
}

void AppendRfc3339(std::string& out, const Civil& c, long offset) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month,
                 c.day, c.hour, c.minute, c.second);
  // A zero offset is written as Z, never as +00:00.
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const char sign = offset < 0 ? '-' : '+';
  const long abs = offset < 0 ? -offset : offset;
  // An offset of 28800 gives "+08:00"; any seconds in the offset are dropped.
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
}

// Reads exactly n decimal digits at text[pos], advancing pos.
bool Digits(std::string_view text, size_t& pos, size_t n, int& value) {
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

bool Lit(std::string_view text, size_t& pos, char ch) {
  if (pos >= text.size() || text[pos] != ch) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DDTHH<sep>MM<sep>SS" as seconds since the epoch, taking the fields as UTC.
std::optional<std::time_t> ReadDateTime(std::string_view text, size_t& pos, char sep) {
  int y, mo, d, h, mi, s;
  if (!Digits(text, pos, 4, y) || !Lit(text, pos, '-') || !Digits(text, pos, 2, mo) ||
      !Lit(text, pos, '-') || !Digits(text, pos, 2, d) || !Lit(text, pos, 'T') ||
      !Digits(text, pos, 2, h) || !Lit(text, pos, sep) || !Digits(text, pos, 2, mi) ||
      !Lit(text, pos, sep) || !Digits(text, pos, 2, s))
    return std::nullopt;
  const year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // ok() rejects impossible dates such as 02-30; hour 24 and second 60 are rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const auto day = sys_days(ymd).time_since_epoch();
  return static_cast<std::time_t>(std::chrono::duration_cast<seconds>(day).count()) + h * 3600 +
         mi * 60 + s;
}

}  // namespace

std::string FormatRfc3339(std::time_t t, long offset_seconds) {
  std::string out;
  // t is shifted by the offset before splitting, so the fields show wall time next to that same
  // offset.
  AppendRfc3339(out, ToCivil(t + offset_seconds), offset_seconds);
  return out;
}

void AppendLocalRfc3339(std::string& out, std::time_t t) {
  // localtime_r takes a process-wide lock; most entries of a thread fall in the second before.
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  // text.empty() covers first use, where t could equal the initial -1.
  if (t != cached || text.empty()) {
    std::tm tm{};
    localtime_r(&t, &tm);
    text.clear();
    // tm_gmtoff is seconds east of UTC, the sign AppendRfc3339 expects.
    AppendRfc3339(text,
                  {tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
                   unsigned(tm.tm_hour), unsigned(tm.tm_min), unsigned(tm.tm_sec)},
                  tm.tm_gmtoff);
    cached = t;
  }
  out += text;
}

std::optional<std::time_t> ParseRfc3339(std::string_view text) {
  size_t pos = 0;
  auto t = ReadDateTime(text, pos, ':');
  if (!t) return std::nullopt;
  // A fraction of any length is accepted and dropped, so the result is whole seconds; a '.' with
  // no digits fails.
  if (pos < text.size() && text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // Z must be the last character.
  if (pos < text.size() && text[pos] == 'Z') return pos + 1 == text.size() ? t : std::nullopt;
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos++] == '-' ? -1 : 1;
  int oh, om;
  if (!Digits(text, pos, 2, oh) || !Lit(text, pos, ':') || !Digits(text, pos, 2, om) ||
      pos != text.size() || oh > 23 || om > 59)
    return std::nullopt;
  // The offset is subtracted to get UTC: 11:04:05+08:00 gives 03:04:05Z.
  return *t - sign * (oh * 3600 + om * 60);
}

std::string BackupStamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Floor division for negative values: ms = -1 gives secs = -1 and a remainder of 999, so the
  // time prints as second 59 with .999.
  const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const Civil c = ToCivil(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, ms - secs * 1000);
}

std::optional<std::chrono::system_clock::time_point> ParseBackupStamp(std::string_view text) {
  size_t pos = 0;
  const auto t = ReadDateTime(text, pos, '-');
  // Exactly three millisecond digits and nothing after them; the caller must strip any name prefix
  // and extension first.
  int ms;
  if (!t || !Lit(text, pos, '.') || !Digits(text, pos, 3, ms) || pos != text.size())
    return std::nullopt;
  return std::chrono::system_clock::time_point(seconds(*t)) + std::chrono::milliseconds(ms);
}

}  // namespace lumora::zlog
