/*
 * Builds the JSON line of a log entry in a caller's buffer. BeginJsonLine opens the object with
 * the level, the field appenders add comma-led members, and FinishJsonLine adds the time, the
 * optional caller and message, and the closing "}\n". Calls must come in that order.
 */
#include "internal/pkg/zlog/json_line.h"

#include <charconv>

#include "internal/pkg/json_string.h"
#include "internal/pkg/time_text.h"

namespace lumora::zlog {

namespace {

void AppendKey(std::string& buf, std::string_view key) {
  // Each key is led by a comma, because the level member always comes first.
  buf += ',';
  AppendJsonString(buf, key);
  buf += ':';
}

}  // namespace

void BeginJsonLine(std::string& buf, Level level) {
  buf += "{\"level\":\"";
  buf += LevelText(level);
  buf += '"';
}

void AppendStrField(std::string& buf, std::string_view key, std::string_view text) {
  AppendKey(buf, key);
  AppendJsonString(buf, text);
}

void AppendBoolField(std::string& buf, std::string_view key, bool value) {
  AppendKey(buf, key);
  buf += value ? "true" : "false";
}

void FinishJsonLine(std::string& buf, std::time_t time, std::string_view caller_file,
                    unsigned caller_line, std::string_view message) {
  buf += ",\"time\":\"";
  AppendLocalRfc3339(buf, time);
  buf += '"';
  if (!caller_file.empty()) {
    buf += ",\"caller\":";
    // The path is escaped like any text; the line number needs no escaping.
    AppendJsonString(buf, caller_file);
    // AppendJsonString ends with the closing quote; overwriting it with ':' reopens the string so
    // the number goes inside, e.g. "/src/a.cpp" becomes "/src/a.cpp:12".
    buf.back() = ':';
    char digits[16];
    // to_chars writes no terminator; only the digits up to end are appended.
    const auto end = std::to_chars(digits, digits + sizeof digits, caller_line).ptr;
    buf.append(digits, end);
    buf += '"';
  }
  if (!message.empty()) {
    buf += ",\"message\":";
    AppendJsonString(buf, message);
  }
  buf += "}\n";
}

}  // namespace lumora::zlog
