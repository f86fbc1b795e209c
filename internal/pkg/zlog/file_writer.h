// The size-rotating log file writer. Lines are appended to one file; when a line would take
// the file past its maximum size, the file is renamed to a backup named after the UTC time of
// the rotation and a new file is started. Backups are trimmed and gzip-compressed by a
// background clean-up task (see backups.h).
// Thread-safety: Write may be called from any thread; writes, rotations and file creation run
// under one lock, so lines never interleave. The clean-up task touches only backups. The
// destructor lets a queued clean-up run finish, then stops the task.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "internal/pkg/clock.h"
#include "internal/pkg/mutex.h"
#include "internal/pkg/zlog/writer.h"

namespace lumora::zlog {

class FileWriter final : public LineWriter {
 public:
  // max_size_mb: megabytes per file (0: 100); max_backups: backups kept (0: all); max_age_days:
  // days a backup may live (0: any age). The clock names backups and ages them.
  FileWriter(std::string filename, int max_size_mb, int max_backups, int max_age_days,
             const Clock& clock = SystemClock());
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Error Write(std::string_view line) override LUMORA_EXCLUDES(mu_);

 private:
  Error OpenExistingOrNew(size_t first_line) LUMORA_REQUIRES(mu_);
  Error OpenNew() LUMORA_REQUIRES(mu_);
  Error Rotate() LUMORA_REQUIRES(mu_);
  void CloseFile() LUMORA_REQUIRES(mu_);
  void RequestCleanup() LUMORA_EXCLUDES(cleanup_mu_);
  void CleanupLoop() LUMORA_EXCLUDES(cleanup_mu_);

  const std::string filename_;
  const int64_t max_size_;
  const int max_backups_;
  const int max_age_days_;
  const Clock& clock_;

  Mutex mu_;
  int fd_ LUMORA_GUARDED_BY(mu_) = -1;
  int64_t size_ LUMORA_GUARDED_BY(mu_) = 0;

  // The clean-up task's one-slot queue: a request made while one waits is dropped.
  Mutex cleanup_mu_;
  CondVar cleanup_cv_;
  bool cleanup_waiting_ LUMORA_GUARDED_BY(cleanup_mu_) = false;
  bool stopping_ LUMORA_GUARDED_BY(cleanup_mu_) = false;
  std::thread cleanup_ LUMORA_GUARDED_BY(cleanup_mu_);
};

}  // namespace lumora::zlog
