// The time texts of the logger: RFC 3339 with whole seconds and the zone offset for entries,
// and the UTC stamp with milliseconds inside backup file names.
// Thread-safety: all functions may be called from any thread; AppendLocalRfc3339 keeps a
// per-thread cache of the last second it formatted.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::zlog {

// "2025-01-02T03:04:05+08:00" for the given offset east of UTC in seconds; "Z" for offset 0.
std::string FormatRfc3339(std::time_t t, long offset_seconds);
// t in the local zone, appended to out.
void AppendLocalRfc3339(std::string& out, std::time_t t);
// Reads "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or "+hh:mm"/"-hh:mm".
std::optional<std::time_t> ParseRfc3339(std::string_view text);

// "2025-01-02T03-04-05.678": t in UTC, as it stands in a backup name.
std::string BackupStamp(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseBackupStamp(std::string_view text);

}  // namespace lumora::zlog
