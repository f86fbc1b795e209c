/*
 * Names, finds, prunes and compresses a log file's rotated backups. Split cuts the log path into
 * directory, "name-" prefix and extension, and BackupName puts a stamp between prefix and
 * extension. ListBackups reads that stamp back from each regular file whose name, less any ".gz",
 * fits the pattern. CleanBackups ranks those newest first and unlinks what exceeds the count or
 * age limit. It then gzips each kept plain backup with CompressFile, removing the plain file only
 * when that succeeded.
 */
#include "internal/pkg/zlog/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string_view>
#include <vector>

#include "internal/pkg/file_path.h"
#include "internal/pkg/time_text.h"

namespace lumora::zlog {

namespace {

constexpr std::string_view kGz = ".gz";

struct NameParts {
  std::string dir, prefix, ext;  // dir/prefix<stamp>ext
};

// "dir/app.log" gives the directory from DirName, prefix "app-" and extension ".log"; only the
// last dot of the base name counts, and a base name without one gives an empty extension.
NameParts Split(const std::string& filename) {
  const std::string clean = CleanPath(filename);
  const size_t slash = clean.rfind('/');
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  return {DirName(clean), base.substr(0, base.size() - ext.size()) + "-", ext};
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

struct Backup {
  std::string name;
  std::chrono::system_clock::time_point time;
};

// The backups in the directory, newest first.
std::vector<Backup> ListBackups(const NameParts& parts) {
  std::vector<Backup> found;
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    std::string_view stem = name;
    // Matching on the name less ".gz" finds a backup in both its plain and its compressed form.
    if (EndsWith(stem, kGz)) stem.remove_suffix(kGz.size());
    // The length test keeps the stamp length computed below from wrapping when a name is shorter
    // than prefix and extension together.
    if (stem.size() < parts.prefix.size() + parts.ext.size() || !stem.starts_with(parts.prefix) ||
        !EndsWith(stem, parts.ext))
      continue;
    // Names such as "app-junk.log" fit prefix and extension but are dropped here, as the text
    // between them must parse as a stamp.
    const auto t = ParseBackupStamp(
        stem.substr(parts.prefix.size(), stem.size() - parts.prefix.size() - parts.ext.size()));
    struct stat st;
    // lstat with S_ISREG skips directories and symbolic links that carry a backup name.
    if (!t || ::lstat(JoinPath(parts.dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    found.push_back({name, *t});
  }
  ::closedir(dir);
  // A plain file and its .gz share a stamp; stable_sort keeps such equal entries in readdir order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return found;
}

}  // namespace

std::string BackupStamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Rounds down even before the epoch so the millisecond remainder stays in 0..999: ms = -1 gives
  // secs = (-1 - 999) / 1000 = -1 and ".999".
  const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  return FormatUtcDateTime(secs, '-') + fmt::format(".{:03}", ms - secs * 1000);
}

std::optional<std::chrono::system_clock::time_point> ParseBackupStamp(std::string_view text) {
  const auto t = ReadUtcDateTime(text, '-');
  // Then a point and exactly three digits of milliseconds.
  unsigned ms = 0;
  const char* const end = text.data() + text.size();
  // The size test shows the date-time has been taken off text; what remains must be exactly "."
  // and three digits that from_chars reads to the end, so a missing part or ".6789" fails.
  if (!t || text.size() != 4 || text[0] != '.' ||
      std::from_chars(text.data() + 1, end, ms).ptr != end)
    return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(*t)) +
         std::chrono::milliseconds(ms);
}

std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t) {
  const NameParts parts = Split(filename);
  return JoinPath(parts.dir, parts.prefix + BackupStamp(t) + parts.ext);
}

void CleanBackups(const std::string& filename, int max_backups, int max_age_days,
                  std::chrono::system_clock::time_point now) {
  const NameParts parts = Split(filename);
  std::vector<Backup> kept;
  std::vector<std::string> doomed;

  // Counts distinct stems newest first, so a backup and its .gz count once; with max_backups 5,
  // every entry from the sixth distinct stem on is doomed. The views point into backups, which
  // outlives the set.
  std::set<std::string_view> distinct;
  const auto backups = ListBackups(parts);
  for (const auto& b : backups) {
    std::string_view stem = b.name;
    if (EndsWith(stem, kGz)) stem.remove_suffix(kGz.size());
    distinct.insert(stem);
    if (max_backups > 0 && distinct.size() > static_cast<size_t>(max_backups)) {
      doomed.push_back(b.name);
    } else {
      kept.push_back(b);
    }
  }
  if (max_age_days > 0) {
    // A backup exactly max_age_days old equals the cutoff and stays; one a millisecond older goes.
    const auto cutoff = now - std::chrono::hours(24) * max_age_days;
    std::erase_if(kept, [&](const Backup& b) {
      if (b.time >= cutoff) return false;
      doomed.push_back(b.name);
      return true;
    });
  }
  for (const auto& name : doomed) ::unlink(JoinPath(parts.dir, name).c_str());

  for (const auto& b : kept) {
    // Compressed backups are left as they are; if both forms of a stamp were kept, the plain one
    // is compressed again over its .gz.
    if (EndsWith(b.name, kGz)) continue;
    const std::string src = JoinPath(parts.dir, b.name);
    // An Error that tests false is success; only then is the plain source removed, so a failed
    // compression leaves it in place.
    if (!CompressFile(src, src + std::string(kGz))) ::unlink(src.c_str());
  }
}

Error CompressFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OsError("open", src, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return OsError("stat", src, err);
  }
  const mode_t mode = st.st_mode & 0777;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return OsError("open", dst, err);
  }

  Error result;
  gzFile gz = nullptr;
  // The create mode passes through the umask, so the bits are set again explicitly before owner
  // and group are copied.
  if (::fchmod(out, mode) != 0 || ::fchown(out, st.st_uid, st.st_gid) != 0) {
    result = OsError("chown", dst, errno);
  } else if ((gz = ::gzdopen(out, "wb")) == nullptr) {
    result = Error("gzip " + dst + ": cannot start compression");
  } else {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = OsError("read", src, errno);
        break;
      }
      if (n == 0) break;
      // gzwrite returns the count of uncompressed bytes it took; anything short is treated as
      // failure.
      if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
        result = Error("gzip " + dst + ": write failed");
        break;
      }
    }
  }
  ::close(in);
  // gzclose flushes the stream and closes out; without a stream out is closed directly.
  const int closed = gz != nullptr ? ::gzclose(gz) : ::close(out);
  // gzclose returns Z_OK and close returns 0 on success; a close failure is reported only when
  // nothing failed before it.
  if (!result && closed != (gz != nullptr ? Z_OK : 0))
    result = Error("gzip " + dst + ": close failed");
  if (result) ::unlink(dst.c_str());
  return result;
}

}  // namespace lumora::zlog
