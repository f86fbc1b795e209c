/*
 * Checks the text forms of times against fixed instants. TimeTextTest saves TZ in SetUp and
 * restores or unsets it in TearDown, calling tzset after each change so that localtime_r sees it;
 * Zone switches the zone inside a test. The default form is checked across zones given as POSIX TZ
 * strings, summer time included. RFC 3339 formatting and parsing are checked for offsets,
 * fractions and malformed text, and SinceProcessStart is checked to grow.
 */
#include "internal/pkg/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace lumora {
namespace {

using namespace std::chrono;

class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Records whether TZ was set at all, so TearDown can tell an unset TZ from an empty one.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the restored zone take effect for later tests in the same process.
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeTextTest, DefaultForm) {
  // 2026-12-16 09:30:05 UTC
  const auto base = sys_days(year{2026} / 12 / 16) + hours(9) + minutes(30) + seconds(5);
  // Each case sets its zone before TimeText runs, and its fraction is added to the whole-second
  // base.
  const struct {
    const char* tz;
    nanoseconds frac;
    nanoseconds mono;
    const char* want;
  } cases[] = {
      {"UTC0", 0ns, 1500000000ns, "2026-12-16 09:30:05 +0000 UTC m=+1.500000000"},
      {"UTC", 500000000ns, 3723000000001ns, "2026-12-16 09:30:05.5 +0000 UTC m=+3723.000000001"},
      {"CST-8", 120000ns, 86400000000000ns,
       "2026-12-16 17:30:05.00012 +0800 CST m=+86400.000000000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 123400000ns, 61000000007ns,
       "2026-12-16 10:30:05.1234 +0100 CET m=+61.000000007"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1ns, 0ns,
       "2026-12-16 10:30:05.000000001 +0100 CET m=+0.000000000"},
      {"<-0330>3:30", 999999999ns, 12ns,
       "2026-12-16 06:00:05.999999999 -0330 -0330 m=+0.000000012"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(TimeText(time_point_cast<system_clock::duration>(base + c.frac), c.mono), c.want)
        << c.tz;
  }
  // Summer time changes offset and name.
  Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(TimeText(sys_days(year{2026} / 7 / 1) + hours(12), 0ns),
            "2026-07-01 14:00:00 +0200 CEST m=+0.000000000");
}

// 2025-01-02T03:04:05Z.
constexpr std::time_t kTime = 1735787045;

// Only fixed offsets are used here and no zone is changed, so the fixture is not needed.
TEST(TimeText, Rfc3339) {
  EXPECT_EQ(FormatRfc3339(kTime, 0), "2025-01-02T03:04:05Z");
  EXPECT_EQ(FormatRfc3339(kTime, 8 * 3600), "2025-01-02T11:04:05+08:00");
  EXPECT_EQ(FormatRfc3339(kTime, -(5 * 3600 + 30 * 60)), "2025-01-01T21:34:05-05:30");
  // A leap day, to check that ToCivil's calendar yields 29 February.
  EXPECT_EQ(FormatRfc3339(951782400, 0), "2000-02-29T00:00:00Z");

  const struct {
    const char* text;
    std::optional<std::time_t> want;
  } parses[] = {
      {"2025-01-02T03:04:05Z", kTime},
      {"2025-01-02T11:04:05+08:00", kTime},
      {"2025-01-01T21:34:05-05:30", kTime},
      {"2025-01-02T03:04:05.123456Z", kTime},
      {"2025-01-02 03:04:05Z", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-02-30T03:04:05Z", std::nullopt},
      {"2025-01-02T03:04:05Zjunk", std::nullopt},
      {"2025-01-02T03:04:05+0800", std::nullopt},
      {"", std::nullopt},
  };
  // Each row checks the full result, so every nullopt row also checks that partial matches are
  // refused.
  for (const auto& p : parses) EXPECT_EQ(ParseRfc3339(p.text), p.want) << p.text;
}

// Only order is checked, since the readings depend on when the process started.
TEST(SinceProcessStart, GrowsFromZero) {
  const auto a = SinceProcessStart();
  EXPECT_GE(a.count(), 0);
  EXPECT_GE(SinceProcessStart(), a);
  const TimeValue now = TimeNow();
  // since_start must fall between readings taken just before and just after TimeNow.
  EXPECT_GE(now.since_start, a);
  EXPECT_LE(now.since_start, SinceProcessStart());
}

}  // namespace
}  // namespace lumora
