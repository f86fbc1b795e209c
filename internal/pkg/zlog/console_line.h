// The console form of a log entry, made from its finished JSON line: coloured time, level,
// caller and message, then the other fields sorted by key with "error" first.
// Colours are written unless the environment variable NO_COLOR is set to a non-empty value;
// it is looked up for every coloured piece, so setting it takes effect at once.
// Thread-safety: safe from any thread (reads the environment; setenv races are the caller's).
#pragma once

#include <string>
#include <string_view>

namespace lumora::zlog {

// Appends the console line (with its line feed) for json_line to out; caller paths are shown
// relative to cwd where possible. Returns false, leaving out as it was, when json_line is not
// a JSON object.
bool AppendConsoleLine(std::string& out, std::string_view json_line, std::string_view cwd);

}  // namespace lumora::zlog
