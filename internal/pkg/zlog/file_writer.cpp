/*
 * Appends each line to one log file under mu_. On first use it opens the existing file or creates
 * one, and it rotates when a line would carry the size past max_size_. Rotation closes the
 * descriptor, renames the file to a clock-stamped backup and creates a fresh file with the old
 * mode and owner, then asks the clean-up thread to prune backups. That thread is started lazily by
 * RequestCleanup and fed through cleanup_waiting_ under cleanup_mu_. The destructor sets
 * stopping_, wakes the thread, joins it and only then closes the file.
 */
#include "internal/pkg/zlog/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/pkg/file_path.h"
#include "internal/pkg/zlog/backups.h"

namespace lumora::zlog {

namespace {
constexpr int64_t kMegabyte = 1024 * 1024;
}  // namespace

// A zero max_size_mb means 100 MB, so 0 gives 100 * 1048576 = 104857600 bytes and 1 gives 1048576.
FileWriter::FileWriter(std::string filename, int max_size_mb, int max_backups, int max_age_days,
                       const Clock& clock)
    : filename_(std::move(filename)),
      max_size_((max_size_mb == 0 ? 100 : max_size_mb) * kMegabyte),
      max_backups_(max_backups),
      max_age_days_(max_age_days),
      clock_(clock) {}

FileWriter::~FileWriter() {
  {
    MutexLock lock(cleanup_mu_);
    // stopping_ is set under cleanup_mu_ so the loop's wait sees it; a request still pending runs
    // before the loop exits, because the loop tests cleanup_waiting_ first.
    stopping_ = true;
  }
  cleanup_cv_.NotifyOne();
  if (cleanup_.joinable()) cleanup_.join();
  CloseFile();
}

Error FileWriter::Write(std::string_view line) {
  MutexLock lock(mu_);
  const auto len = static_cast<int64_t>(line.size());
  // No file could hold a longer line, so rotating would not help; the line is refused before
  // anything is opened.
  if (len > max_size_)
    return Error(fmt::format("write length {} exceeds maximum file size {}", len, max_size_));
  // fd_ is -1 both before the first write and after a failed open or rotation, so a failure is
  // retried on the next line.
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(line.size())) return err;
  } else if (size_ + len > max_size_) {
    // Only a line that goes past the limit rotates; one that brings the file to exactly max_size_
    // is appended, e.g. 1048476 + 100 = 1048576 stays.
    if (Error err = Rotate()) return err;
  }
  // The loop finishes short writes and retries EINTR; size_ counts only bytes really written, so a
  // partial write before an error still counts toward rotation.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", filename_, errno);
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error FileWriter::OpenExistingOrNew(size_t first_line) {
  // Clean-up is also requested when the file is first opened, so backups left from earlier runs
  // get pruned.
  RequestCleanup();
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    // A missing file is simply created; any other stat error is reported and fd_ stays -1.
    if (errno == ENOENT) return OpenNew();
    return Error("error getting log file info: " + OsError("stat", filename_, errno).message());
  }
  // At start the limit is reached already when the first line would just fill the file.
  if (st.st_size + static_cast<int64_t>(first_line) >= max_size_) return Rotate();
  fd_ = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // If the existing file cannot be opened for appending, OpenNew moves it aside as a backup and
  // starts a new one.
  if (fd_ < 0) return OpenNew();
  size_ = st.st_size;
  return Error();
}

Error FileWriter::OpenNew() {
  if (Error err = MkdirAll(DirName(filename_), 0755))
    return Error("can't make directories for new logfile: " + err.message());

  // A brand-new file gets 0600; a replaced file keeps its own permission bits instead.
  mode_t mode = 0600;
  struct stat old;
  const bool existed = ::stat(filename_.c_str(), &old) == 0;
  if (existed) {
    // The old file is renamed before the O_TRUNC open, so its content becomes the backup rather
    // than being truncated.
    const std::string backup = BackupName(filename_, clock_.Now());
    if (::rename(filename_.c_str(), backup.c_str()) != 0)
      return Error("can't rename log file: " + OsError("rename", filename_, errno).message());
    mode = old.st_mode & 0777;
  }
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return Error("can't open new logfile: " + OsError("open", filename_, errno).message());
  if (existed) {
    // The umask must not narrow the bits carried over. The owner is carried over where the
    // process may set it; a log that goes on matters more than its owner.
    if (::fchmod(fd, mode) != 0 || ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    }
  }
  fd_ = fd;
  size_ = 0;
  return Error();
}

Error FileWriter::Rotate() {
  // If OpenNew fails after the close, fd_ stays -1 and the next Write goes through
  // OpenExistingOrNew again.
  CloseFile();
  if (Error err = OpenNew()) return err;
  RequestCleanup();
  return Error();
}

void FileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileWriter::RequestCleanup() {
  {
    // The thread is created under cleanup_mu_, so two requesters never both start one; if creation
    // throws, this request is dropped.
    MutexLock lock(cleanup_mu_);
    if (!cleanup_.joinable()) {
      try {
        cleanup_ = std::thread(&FileWriter::CleanupLoop, this);
      } catch (const std::system_error&) {
        return;  // no task for it now; a later request starts one
      }
    }
    // A flag, not a count: a request made while another is still pending merges into it.
    cleanup_waiting_ = true;
  }
  cleanup_cv_.NotifyOne();
}

void FileWriter::CleanupLoop() {
  // The lock is released during CleanBackups so requesters and the destructor are not held up; a
  // request made during a run sets the flag again and causes one more pass.
  MutexLock lock(cleanup_mu_);
  for (;;) {
    while (!cleanup_waiting_ && !stopping_) cleanup_cv_.Wait(cleanup_mu_);
    // The loop exits only when stopping and nothing is pending.
    if (!cleanup_waiting_) return;
    cleanup_waiting_ = false;
    lock.Unlock();
    CleanBackups(filename_, max_backups_, max_age_days_, clock_.Now());
    lock.Lock();
  }
}

}  // namespace lumora::zlog
