// The writers a finished log line goes through: the console writer (the console form on a file
// descriptor, normally standard output), the raw writer (the JSON line itself) and the
// combined writer that hands each line to its writers in order. The rotating file writer is in
// file_writer.h.
// Thread-safety: every LineWriter must accept lines from many threads at once. The console and
// raw writers hand each whole line to their descriptor's Output (log_output.h), which keeps the
// order and never lets a stalled reader hold up the thread that logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/log_output.h"

namespace lumora::zlog {

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one finished JSON line (with its line feed).
  virtual Error Write(std::string_view line) = 0;
};

// Callers are shown relative to the working directory the writer was made in: the service
// never changes directory, and asking the kernel on every line would cost more than the rest
// of the line.
class ConsoleWriter final : public LineWriter {
 public:
  explicit ConsoleWriter(int fd);
  Error Write(std::string_view line) override;

 private:
  Output& out_;
  std::string cwd_;
};

// Writes each JSON line as it is (the default logger's form on standard error).
class RawWriter final : public LineWriter {
 public:
  explicit RawWriter(int fd) : out_(Output::For(fd)) {}
  Error Write(std::string_view line) override { return out_.Write(line); }

 private:
  Output& out_;
};

// Passes each line to its writers in order; the first error skips the writers after it and is
// the result.
class CombinedWriter final : public LineWriter {
 public:
  explicit CombinedWriter(std::vector<std::shared_ptr<LineWriter>> writers)
      : writers_(std::move(writers)) {}
  Error Write(std::string_view line) override;

 private:
  std::vector<std::shared_ptr<LineWriter>> writers_;
};

}  // namespace lumora::zlog
