/*
 * Stamps the text with the local time and hands the whole line to standard error's Output in one
 * Write.
 */
#include "internal/pkg/zlog/plain.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "internal/pkg/log_output.h"

namespace lumora::zlog {

void Plain(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp is 20 characters, e.g. "2025/01/02 11:04:05 ", which fits in 32; n counts them
  // without the terminator.
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text);
  if (line.back() != '\n') line += '\n';
  (void)Output::For(STDERR_FILENO).Write(line);
}

}  // namespace lumora::zlog
