// The rotated backups of a log file: their names, and one run of the backup clean-up (count
// and age limits, then gzip of what is kept).
// A backup of "dir/app.log" is "dir/app-<UTC stamp>.log", optionally followed by ".gz", where
// the stamp is 2025-01-02T03-04-05.678.
// Thread-safety: the functions touch only backups, never the live file; two runs over the
// same directory at once are not expected (the file writer runs them on one task).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"

namespace lumora::zlog {

// "2025-01-02T03-04-05.678": t in UTC, as it stands in a backup name.
std::string BackupStamp(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseBackupStamp(std::string_view text);

// The backup path of filename for a rotation at time t.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

// One clean-up run for filename's backups: keeps at most max_backups (0: all; a name and its
// .gz count once), removes those older than max_age_days before now (0: any age), then
// compresses the rest. Errors are dropped; the next run tries again.
void CleanBackups(const std::string& filename, int max_backups, int max_age_days,
                  std::chrono::system_clock::time_point now);

// Writes src gzip-compressed (default level) to dst, with src's permission bits, owner and
// group. On failure dst is removed; src is left in place either way.
Error CompressFile(const std::string& src, const std::string& dst);

}  // namespace lumora::zlog
