// Clocks that tests set: a wall clock that stands where it is put, and a monotonic clock that
// moves only when the test moves it, so that a loop sleeping on it runs at the test's pace;
// and the instant of a local date and time. FixedClock and LocalTime need no library.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>

#include "internal/pkg/clock.h"

namespace lumora::testsupport {

// The instant of a local date and time in the process's zone (TZ).
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                       int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : now_(t) {}
  std::chrono::system_clock::time_point Now() const override { return now_.load(); }
  void Set(std::chrono::system_clock::time_point t) { now_.store(t); }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

class ManualMonotonicClock final : public MonotonicClock {
 public:
  time_point Now() const override;
  // Waits until the test has moved the time to t.
  void SleepUntil(time_point t) const override;

  void Advance(std::chrono::steady_clock::duration d);
  // Waits (at most `limit` of real time) until a thread sleeps on this clock and returns where
  // it wakes; nullopt when nobody went to sleep.
  std::optional<time_point> WaitForSleeper(std::chrono::seconds limit = std::chrono::seconds(30));
  // WaitForSleeper, then moves the time to where the sleeper wakes.
  std::optional<time_point> WakeNextSleeper(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_{std::chrono::hours(1)};
  mutable std::optional<time_point> sleeper_;  // where the sleeping thread wakes
};

}  // namespace lumora::testsupport
