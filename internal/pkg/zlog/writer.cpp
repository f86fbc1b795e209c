#include "internal/pkg/zlog/writer.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pkg/zlog/console_line.h"
#include "internal/pkg/zlog/fs.h"

namespace lumora::zlog {

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error ConsoleWriter::Write(std::string_view line) {
  thread_local std::string buf;
  buf.clear();
  // Looked up per line: the working directory may change while the process runs.
  char cwd[PATH_MAX];
  const char* dir = ::getcwd(cwd, sizeof cwd);
  if (!AppendConsoleLine(buf, line, dir ? dir : "")) return Error("cannot decode log entry");
  return WriteAll(fd_, buf, name_);
}

Error CombinedWriter::Write(std::string_view line) {
  for (const auto& w : writers_)
    if (Error err = w->Write(line)) return err;
  return Error();
}

}  // namespace lumora::zlog
