// The plain channel: device calls and configuration notices written apart from the structured
// logger, as "YYYY/MM/DD HH:MM:SS text\n" (local time) on standard error.
// Thread-safety: each line goes whole through standard error's Output (log_output.h), so lines of
// concurrent threads never interleave and a stalled reader never holds up the caller.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace lumora::zlog {

// Writes one plain line; a line feed is added when text does not end with one.
void Plain(std::string_view text);

template <class... Args>
void Plainf(fmt::format_string<Args...> format, Args&&... args) {
  Plain(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lumora::zlog
