// The service's structured logger. NewLogger makes the one Logger of the process from a
// LogConfig: every entry goes to the console as a coloured line and, in the same order, as one
// JSON line into a size-rotated log file.
//
//   logger.Info().Str("name", task).Bool("enabled", on).Msg("Task saved");
//   logger.Error().Err(err).Msg("Failed to save task");
//
// An entry is written when its message is given; the caller recorded is the line of the
// level call (Info(), Warn()...), which is the line of the statement. An entry below the
// process-wide level (level.h) costs only the level test: nothing is encoded or written.
// A Fatal entry is written to every writer, then the process waits (at most a few seconds) for
// the console to take it, and ends with _exit(1): static destructors do not run and other
// threads may still be running.
//
// Thread-safety: a Logger is a cheap copyable handle that any number of threads may use at
// once; each entry is built in its own buffer and handed to the writers as one finished line.
// An Entry belongs to the thread that started it and lives for one statement.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/clock.h"
#include "internal/pkg/error.h"
#include "internal/pkg/source_location.h"
#include "internal/pkg/zlog/level.h"
#include "internal/pkg/zlog/writer.h"

namespace lumora::zlog {

struct LogConfig {
  std::string LogLevel;     // "debug", "info", "warn", "error", "fatal"; anything else: info
  std::string LogDir;       // made when missing; empty: no directory is made
  std::string LogFileName;  // inside LogDir; empty: console only
  int MaxSize = 0;          // megabytes per file before rotation; 0: 100
  int MaxBackups = 0;       // rotated backups kept; 0: all
  int MaxAge = 0;           // days a backup may live; 0: any age
};

// Where a logger writes and which clock it reads; the service uses the defaults, tests their
// own descriptors and clock.
struct LogOutputs {
  int console_fd = STDOUT_FILENO;
  int error_fd = STDERR_FILENO;  // the facility's own error lines, the default logger
  const Clock* clock = &SystemClock();
};

namespace detail {
struct Core {
  std::shared_ptr<LineWriter> writer;
  int error_fd;
  const Clock* clock;
  bool with_caller;
};
}  // namespace detail

class Entry {
 public:
  Entry(Entry&& other) noexcept
      : core_(other.core_), buf_(other.buf_), level_(other.level_), caller_(other.caller_) {
    other.buf_ = nullptr;
  }
  Entry& operator=(Entry&&) = delete;
  ~Entry() {
    if (buf_) Release();
  }

  // Attaches err under the key "error"; success adds nothing.
  Entry& Err(const Error& err) {
    if (buf_ && err) AddStr("error", err.message());
    return *this;
  }
  Entry& Str(std::string_view key, std::string_view text) {
    if (buf_) AddStr(key, text);
    return *this;
  }
  Entry& Bool(std::string_view key, bool value) {
    if (buf_) AddBool(key, value);
    return *this;
  }
  // Writes the entry with its message (the "message" key is left out when text is empty).
  void Msg(std::string_view text) {
    if (buf_) Send(text);
  }

 private:
  friend class Logger;
  Entry() = default;  // below the level: every call is a no-op
  Entry(const detail::Core* core, Level level, SourceLocation caller);

  void AddStr(std::string_view key, std::string_view text);
  void AddBool(std::string_view key, bool value);
  void Send(std::string_view message);
  void Release();

  const detail::Core* core_ = nullptr;
  std::string* buf_ = nullptr;
  Level level_ = Level::kInfo;
  SourceLocation caller_;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<const detail::Core> core) : core_(std::move(core)) {}

  Entry Info(SourceLocation caller = SourceLocation::current()) const {
    return Start(Level::kInfo, caller);
  }
  Entry Warn(SourceLocation caller = SourceLocation::current()) const {
    return Start(Level::kWarn, caller);
  }
  Entry Error(SourceLocation caller = SourceLocation::current()) const {
    return Start(Level::kError, caller);
  }
  // No configured level is above fatal, so a Fatal entry is always written, then the process
  // exits with code 1.
  Entry Fatal(SourceLocation caller = SourceLocation::current()) const {
    return Entry(core_.get(), Level::kFatal, caller);
  }

 private:
  Entry Start(Level level, SourceLocation caller) const {
    if (!Enabled(level)) return Entry();
    return Entry(core_.get(), level, caller);
  }

  std::shared_ptr<const detail::Core> core_;
};

// Sets the process-wide level from config.LogLevel, makes the log directory, and returns the
// logger over the console writer and (when LogFileName is set) the rotating file writer.
// Never fails: a directory that cannot be made is reported on standard error and the file
// writer then fails on each entry.
Logger NewLogger(const LogConfig& config, const LogOutputs& outputs = {});

}  // namespace lumora::zlog
