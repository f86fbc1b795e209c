/*
 * Tests of IsDue through LocalMinuteOf, at local times built by LocalTime. ZoneTest sets TZ for
 * one test, so the same instant falls on different weekdays.
 */
#include "internal/handlers/due.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tests/support/fake_clocks.h"

namespace lumora::handlers {
namespace {

using namespace std::chrono;
using testsupport::LocalTime;

// Only the fields IsDue reads are set.
store::Schedule Task(std::vector<std::int64_t> days, std::int64_t hour, std::int64_t minute,
                     bool enabled = true) {
  store::Schedule s;
  s.WeekDays = std::move(days);
  s.Hour = hour;
  s.Minute = minute;
  s.Enabled = enabled;
  return s;
}

bool DueAt(const store::Schedule& task, system_clock::time_point t) {
  return IsDue(task, LocalMinuteOf(t));
}

// Every second from 07:30:00 to 07:30:59 is due; 07:29:59 and 07:31:00 on either side are not.
TEST(DueTest, ATaskRunsOnItsDaysInItsMinuteOnly) {
  const store::Schedule weekdays = Task({1, 2, 3, 4, 5}, 7, 30);
  struct Case {
    const char* what;
    system_clock::time_point at;
    bool due;
  };
  // 6 January 2025 is a Monday.
  const Case cases[] = {
      {"Monday 07:30:00", LocalTime(2025, 1, 6, 7, 30, 0), true},
      {"Monday 07:30:59", LocalTime(2025, 1, 6, 7, 30, 59), true},
      {"Monday 07:29:59", LocalTime(2025, 1, 6, 7, 29, 59), false},
      {"Monday 07:31:00", LocalTime(2025, 1, 6, 7, 31, 0), false},
      {"Monday 19:30", LocalTime(2025, 1, 6, 19, 30, 0), false},
      {"Tuesday", LocalTime(2025, 1, 7, 7, 30, 10), true},
      {"Wednesday", LocalTime(2025, 1, 8, 7, 30, 20), true},
      {"Thursday", LocalTime(2025, 1, 9, 7, 30, 30), true},
      {"Friday", LocalTime(2025, 1, 10, 7, 30, 40), true},
      {"Saturday", LocalTime(2025, 1, 11, 7, 30, 0), false},
      {"Sunday", LocalTime(2025, 1, 12, 7, 30, 0), false},
  };
  for (const Case& k : cases) EXPECT_EQ(DueAt(weekdays, k.at), k.due) << k.what;
}

// Sunday 00:00:30 is weekday 0. tm_hour stops at 23 and tm_min at 59, so hour 24 and minute 60
// never match. Minute 60 is checked at 23:59:59, the last second of the day.
TEST(DueTest, TasksThatNeverRun) {
  struct Case {
    const char* what;
    store::Schedule task;
    system_clock::time_point at;
    bool due;
  };
  const auto sunday = LocalTime(2025, 1, 12, 0, 0, 30);
  const Case cases[] = {
      {"enabled, Sunday midnight", Task({0}, 0, 0), sunday, true},
      {"days listed twice", Task({0, 0, 6}, 0, 0), sunday, true},
      {"disabled", Task({0, 1, 2, 3, 4, 5, 6}, 0, 0, false), sunday, false},
      {"no days", Task({}, 0, 0), sunday, false},
      {"day 7 is no Sunday", Task({7}, 0, 0), sunday, false},
      {"hour 24", Task({0, 1, 2, 3, 4, 5, 6}, 24, 0), sunday, false},
      {"minute 60", Task({0, 1, 2, 3, 4, 5, 6}, 23, 60), LocalTime(2025, 1, 11, 23, 59, 59), false},
  };
  for (const Case& k : cases) EXPECT_EQ(DueAt(k.task, k.at), k.due) << k.what;
}

// Sets TZ for one test and puts the earlier value back.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  // tzset after putting TZ back makes localtime_r use the restored zone.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, TheWeekdayIsTheLocalZonesNotUtcs) {
  // Sunday 23:30 UTC is Monday 07:30 at UTC+8.
  const auto instant = sys_days(year(2025) / January / 5) + hours(23) + minutes(30);
  const store::Schedule monday = Task({1}, 7, 30);
  const store::Schedule sunday = Task({0}, 23, 30);

  // In POSIX TZ notation the offset is west of UTC, so CST-8 is UTC+8. The instant becomes 07:30
  // on Monday 6 January.
  Use("CST-8");
  EXPECT_TRUE(DueAt(monday, instant));
  EXPECT_FALSE(DueAt(sunday, instant));
  const LocalMinute m = LocalMinuteOf(instant);
  EXPECT_EQ(m.weekday, 1);
  EXPECT_EQ(m.hour, 7);
  EXPECT_EQ(m.minute, 30);
  // The fields in order are year, month, day, weekday, hour and minute.
  EXPECT_EQ(m, (LocalMinute{2025, 1, 6, 1, 7, 30}));  // the local date too

  // In UTC0 the same instant is Sunday 23:30.
  Use("UTC0");
  EXPECT_FALSE(DueAt(monday, instant));
  EXPECT_TRUE(DueAt(sunday, instant));
}

}  // namespace
}  // namespace lumora::handlers
