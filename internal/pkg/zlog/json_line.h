// The JSON line of a log entry: {"level":..., the fields in the order given, "time", "caller",
// "message"} with no blanks and a final line feed. The line is built in the caller's buffer so
// that one entry is encoded exactly once.
// Thread-safety: pure functions over the buffer they are given.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "internal/pkg/zlog/level.h"

namespace lumora::zlog {

// Starts the line: {"level":"<level>"
void BeginJsonLine(std::string& buf, Level level);
// ,"key":"text"
void AppendStrField(std::string& buf, std::string_view key, std::string_view text);
// ,"key":true
void AppendBoolField(std::string& buf, std::string_view key, bool value);
// ,"time":"<local RFC 3339>" then ,"caller":"file:line" (left out when file is empty) then
// ,"message":"..." (left out when empty), then }\n.
void FinishJsonLine(std::string& buf, std::time_t time, std::string_view caller_file,
                    unsigned caller_line, std::string_view message);

}  // namespace lumora::zlog
