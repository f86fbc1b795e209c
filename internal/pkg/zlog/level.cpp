/*
 * Converts between Level values and their lowercase names. ParseLevel accepts only five names and
 * falls back to info, so "trace", "panic", "INFO" and an empty string all give kInfo; LevelText
 * names all seven levels.
 */
#include "internal/pkg/zlog/level.h"

namespace lumora::zlog {

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  if (text == "fatal") return Level::kFatal;
  return Level::kInfo;
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return "";
}

}  // namespace lumora::zlog
