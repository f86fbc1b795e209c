#include "internal/pkg/zlog/writer.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pkg/text.h"
#include "internal/pkg/zlog/console_line.h"
#include "internal/pkg/zlog/fs.h"

namespace lumora::zlog {

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  if (const int err = lumora::WriteAll(fd, data)) return OsError("write", name, err);
  return Error();
}

ConsoleWriter::ConsoleWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) cwd_ = cwd;
}

Error ConsoleWriter::Write(std::string_view line) {
  thread_local std::string buf;
  buf.clear();
  if (!AppendConsoleLine(buf, line, cwd_)) return Error("cannot decode log entry");
  return WriteAll(fd_, buf, name_);
}

Error CombinedWriter::Write(std::string_view line) {
  for (const auto& w : writers_)
    if (Error err = w->Write(line)) return err;
  return Error();
}

}  // namespace lumora::zlog
