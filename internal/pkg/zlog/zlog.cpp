#include "internal/pkg/zlog/zlog.h"

#include <chrono>
#include <vector>

#include "internal/pkg/file_path.h"
#include "internal/pkg/log_output.h"
#include "internal/pkg/zlog/file_writer.h"
#include "internal/pkg/zlog/json_line.h"

namespace lumora::zlog {

namespace {

// Entry buffers are reused per thread; a small free list (not one buffer) keeps an entry
// started while another is being built on the same thread safe.
class BufferPool {
 public:
  std::string* Get() {
    if (free_.empty()) return new std::string();
    std::string* buf = free_.back().release();
    free_.pop_back();
    buf->clear();
    return buf;
  }
  void Put(std::string* buf) {
    if (free_.size() >= kKept || buf->capacity() > kLargest) {
      delete buf;
      return;
    }
    free_.emplace_back(buf);
  }

 private:
  static constexpr size_t kKept = 4;
  static constexpr size_t kLargest = 64 * 1024;
  std::vector<std::unique_ptr<std::string>> free_;
};

BufferPool& Pool() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace

Entry::Entry(const detail::Core* core, Level level, SourceLocation caller)
    : core_(core), buf_(Pool().Get()), level_(level), caller_(caller) {
  BeginJsonLine(*buf_, level);
}

void Entry::AddStr(std::string_view key, std::string_view text) {
  AppendStrField(*buf_, key, text);
}

void Entry::AddBool(std::string_view key, bool value) { AppendBoolField(*buf_, key, value); }

void Entry::Release() {
  Pool().Put(buf_);
  buf_ = nullptr;
}

void Entry::Send(std::string_view message) {
  // The last entry of the process must not be lost to a full queue.
  if (level_ == Level::kFatal) KeepEverything();
  const auto now = std::chrono::system_clock::to_time_t(core_->clock->Now());
  FinishJsonLine(*buf_, now, core_->with_caller ? caller_.file_name() : "", caller_.line(),
                 message);
  if (lumora::Error err = core_->writer->Write(*buf_)) {
    const std::string report = "zlog: could not write entry: " + err.message() + "\n";
    (void)Output::For(core_->error_fd).Write(report);
  }
  Release();
  if (level_ == Level::kFatal) {
    // Bounded: a reader that never reads again must not keep the process alive.
    FlushOutputs(std::chrono::seconds(5));
    ::_exit(1);
  }
}

Logger NewLogger(const LogConfig& config, const LogOutputs& outputs) {
  SetLevel(ParseLevel(config.LogLevel));

  if (!config.LogDir.empty()) {
    if (lumora::Error err = MkdirAll(config.LogDir, 0777)) {
      // The facility's default logger: JSON on standard error, with the time but no caller.
      const Logger fallback(std::make_shared<detail::Core>(detail::Core{
          std::make_shared<RawWriter>(outputs.error_fd), outputs.error_fd, outputs.clock, false}));
      fallback.Error().Err(err).Msg("Failed to create log directory");
    }
  }

  std::vector<std::shared_ptr<LineWriter>> writers{
      std::make_shared<ConsoleWriter>(outputs.console_fd)};
  if (!config.LogFileName.empty()) {
    writers.push_back(std::make_shared<FileWriter>(JoinPath(config.LogDir, config.LogFileName),
                                                   config.MaxSize, config.MaxBackups, config.MaxAge,
                                                   *outputs.clock));
  }
  return Logger(std::make_shared<detail::Core>(
      detail::Core{std::make_shared<CombinedWriter>(std::move(writers)), outputs.error_fd,
                   outputs.clock, true}));
}

}  // namespace lumora::zlog
