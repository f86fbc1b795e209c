// Log levels and the process-wide minimum level that every structured logger of the process
// filters by.
// Thread-safety: the minimum level is one atomic value; reading and setting it is safe from any
// thread. The text functions are pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace lumora::zlog {

// Lowest first; the order is what the level test compares.
enum class Level : int8_t { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

namespace detail {
inline std::atomic<int8_t> min_level{static_cast<int8_t>(Level::kInfo)};
}  // namespace detail

inline void SetLevel(Level level) {
  detail::min_level.store(static_cast<int8_t>(level), std::memory_order_relaxed);
}
inline Level GlobalLevel() {
  return static_cast<Level>(detail::min_level.load(std::memory_order_relaxed));
}
// The level test: the only work done for an entry below the minimum level.
inline bool Enabled(Level level) {
  return static_cast<int8_t>(level) >= detail::min_level.load(std::memory_order_relaxed);
}

// "debug", "info", "warn", "error" and "fatal" (exactly, case included) name their levels;
// any other text means info.
Level ParseLevel(std::string_view text);

// "trace", "debug", ... as written in the JSON line.
std::string_view LevelText(Level level);

}  // namespace lumora::zlog
