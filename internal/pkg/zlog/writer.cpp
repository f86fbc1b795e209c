/*
 * ConsoleWriter rewrites each JSON line into its console form before its Output takes it.
 * CombinedWriter stops at the first writer that fails.
 */
#include "internal/pkg/zlog/writer.h"

#include <limits.h>
#include <unistd.h>

#include "internal/pkg/zlog/console_line.h"

namespace lumora::zlog {

ConsoleWriter::ConsoleWriter(int fd) : out_(Output::For(fd)) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) cwd_ = cwd;
}

Error ConsoleWriter::Write(std::string_view line) {
  // There is one buffer per thread, cleared for each line, so concurrent writes never share it and
  // its capacity is reused.
  thread_local std::string buf;
  buf.clear();
  if (!AppendConsoleLine(buf, line, cwd_)) return Error("cannot decode log entry");
  return out_.Write(buf);
}

Error CombinedWriter::Write(std::string_view line) {
  for (const auto& w : writers_)
    if (Error err = w->Write(line)) return err;
  return Error();
}

}  // namespace lumora::zlog
