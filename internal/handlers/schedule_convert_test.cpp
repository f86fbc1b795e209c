/*
 * Unit tests of the conversions. They check how request objects become records: numbers are
 * clamped and truncated, wrongly typed keys are ignored and the operation is matched exactly. They
 * check which bodies readJsonObject refuses and with what message, and that the record's JSON
 * object and the text writer give the same bytes. Time output is pinned by setting TZ per test and
 * by a clock that replays fixed readings and counts them.
 */
#include "internal/handlers/schedule_convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <limits>

#include "internal/store/schedule/schedule.h"

namespace lumora::handlers {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

store::Schedule FromJson(const std::string& text) {
  return convertToEntSchedule(nlohmann::json::parse(text), "alice");
}

// Each text is put in both "hour" and "minute", so both go through the same integer path;
// non-number values give 0.
TEST(ConvertToEntSchedule, NumbersAreTruncatedTowardZeroWithinTheInt64Range) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"7", 7},
      {"7.9", 7},
      {"-0.5", 0},
      {"-7.9", -7},
      {"25", 25},
      {R"("7")", 0},
      {"true", 0},
      {"null", 0},
      {"[7]", 0},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"9223372036854775807", kMax},                 // read as a double: 2^63, one past the end
      {"18446744073709551615", kMax},                // beyond every integer type of the reader
      {"-9223372036854775808", kMin},                // exactly the lower end
      {"9223372036854774784", 9223372036854774784},  // the largest double below 2^63
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto s = FromJson(std::string(R"({"hour":)") + text + R"(,"minute":)" + text + "}");
    EXPECT_EQ(s.Hour, want);
    EXPECT_EQ(s.Minute, want);
  }
  EXPECT_EQ(FromJson("{}").Hour, 0);
}

TEST(ConvertToEntSchedule, RepeatDaysKeepTheNumberElementsInOrder) {
  // Only number elements survive, in their order, with duplicates and days such as -1 or 9 kept; a
  // repeatDays that is no array gives no days.
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {R"([1,"2",3.7,null])", {1, 3}},
      {"[6,6,-1,9,0]", {6, 6, -1, 9, 0}},
      {"[-0.5,1e300]", {0, kMax}},
      {"[]", {}},
      {"[true]", {}},
      {R"(["1","2"])", {}},
      {"[[1],{\"d\":2}]", {}},
      {R"("1,2")", {}},
      {"3", {}},
      {"null", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(FromJson(std::string(R"({"repeatDays":)") + text + "}").WeekDays,
                ElementsAreArray(want));
  }
  EXPECT_TRUE(FromJson("{}").WeekDays.empty());
}

// Matching is exact and case-sensitive; anything else, including a non-string, leaves the default
// On.
TEST(ConvertToEntSchedule, OperationIsOnUnlessExactlyOffRebootOrShutdown) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("off")", "off"},
      {R"("reboot")", "reboot"},
      {R"("shutdown")", "shutdown"},
      {R"("on")", "on"},
      {R"("ON")", "on"},
      {R"("Off")", "on"},
      {R"("bogus")", "on"},
      {R"(" off")", "on"},
      {R"("")", "on"},
      {"1", "on"},
      {"null", "on"},
      {R"(["off"])", "on"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FromJson(std::string(R"({"operation":)") + text + "}").Operation.String(), want);
  }
  EXPECT_EQ(FromJson("{}").Operation, store::schedule::OperationOn);
}

// The body's "id" and "creatorId" are ignored: the creator comes from the argument and the id
// stays unset.
TEST(ConvertToEntSchedule, WrongTypedKeysCountAsMissingAndOtherKeysAreIgnored) {
  const auto full =
      FromJson(R"({"name":"晚安","enabled":true,"allowEdit":true,"notifyViaServerChan":true,)"
               R"("id":"0b3f1c2e-4a5d-4e6f-8a9b-0c1d2e3f4a5b","creatorId":"mallory","extra":1})");
  EXPECT_EQ(full.Name, "晚安");
  EXPECT_TRUE(full.Enabled);
  EXPECT_TRUE(full.AllowEditByOthers);
  EXPECT_TRUE(full.NotifyViaServerChan);
  EXPECT_EQ(full.Creator, "alice");
  EXPECT_TRUE(full.ID.IsZero());

  // Missing keys and keys of the wrong type (strings or numbers for booleans, containers for
  // strings) give the same empty values.
  for (const char* text :
       {"{}", R"({"name":5,"enabled":"true","allowEdit":1,"notifyViaServerChan":null})",
        R"({"name":["x"],"enabled":[true],"allowEdit":{"v":true},"notifyViaServerChan":"yes"})"}) {
    SCOPED_TRACE(text);
    const auto s = FromJson(text);
    EXPECT_EQ(s.Name, "");
    EXPECT_FALSE(s.Enabled);
    EXPECT_FALSE(s.AllowEditByOthers);
    EXPECT_FALSE(s.NotifyViaServerChan);
    EXPECT_EQ(s.Creator, "alice");
  }
}

// The type words come from typeName; parse failures carry the library's exception text, which
// contains "parse error", so only that part is matched.
TEST(ReadJsonObject, AnObjectOrNullElseTheReadersMessage) {
  EXPECT_EQ(readJsonObject("null").value(), nlohmann::json::object());
  EXPECT_EQ(readJsonObject(R"( {"a": [1]} )").value(), nlohmann::json::parse(R"({"a":[1]})"));
  const std::pair<const char*, const char*> refused[] = {
      {"[]", "json: cannot read array as an object"},
      {"1.5", "json: cannot read number as an object"},
      {R"("x")", "json: cannot read string as an object"},
      {"true", "json: cannot read bool as an object"},
      {"", "parse error"},
      {"{", "parse error"},
      {R"({"a":1} x)", "parse error"},
      {"{'a':1}", "parse error"},
  };
  for (const auto& [body, message] : refused) {
    SCOPED_TRACE(body);
    auto r = readJsonObject(body);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(message));
  }
}

// Gives the times it holds, one per reading.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(std::vector<std::time_t> times) : times_(std::move(times)) {}
  // Each reading takes the next stored time; at() throws once the times run out, so a writer that
  // reads the clock more often than expected fails the test.
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::from_time_t(times_.at(next_++));
  }
  // Public and mutable so the const Now() can advance it and tests can count the readings
  // afterwards.
  mutable size_t next_ = 0;

 private:
  std::vector<std::time_t> times_;
};

class ConvertToFrontendSchedule : public testing::Test {
 protected:
  // TZ is saved here and restored, or removed, in TearDown, so a zone set by one test does not
  // reach others; tzset makes the C library's local-time conversion see each change.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_tz_ = tz;
  }
  void TearDown() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Takes POSIX TZ strings: "CST-8" is eight hours east of UTC, so times carry +08:00, and "UTC0"
  // gives offset zero.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

// Covers quotes escaped in the name, an upper-case id written in lower case, duplicate days kept,
// and two clock readings one second apart landing in "createdAt" and then in "lastModified".
TEST_F(ConvertToFrontendSchedule, TwelveKeysInAlphabeticalOrderWithTheClockReadTwice) {
  SetZone("CST-8");
  store::Schedule s;
  s.ID = Uuid::Parse("0B3F1C2E-4A5D-4E6F-8A9B-0C1D2E3F4A5B").value();
  s.Name = "晚安 \"<b>\"";
  s.Creator = "alice";
  s.WeekDays = {6, 0, 6};
  s.Hour = 23;
  s.Minute = 45;
  s.Operation = store::schedule::OperationShutdown;
  s.Enabled = true;
  s.AllowEditByOthers = false;
  s.NotifyViaServerChan = true;
  // 2026-03-02T08:00:00Z, then one second later.
  SteppingClock clock({1772438400, 1772438401});
  EXPECT_EQ(convertToFrontendSchedule(s, clock).dump(),
            R"({"allowEdit":false,"createdAt":"2026-03-02T16:00:00+08:00","creatorId":"alice",)"
            R"("enabled":true,"hour":23,"id":"0b3f1c2e-4a5d-4e6f-8a9b-0c1d2e3f4a5b",)"
            R"("lastModified":"2026-03-02T16:00:01+08:00","minute":45,"name":"晚安 \"<b>\"",)"
            R"("notifyViaServerChan":true,"operation":"shutdown","repeatDays":[6,0,6]})");
  // Exactly two readings, one per time key.
  EXPECT_EQ(clock.next_, 2u);
}

// With offset zero the time ends in "Z" rather than "+00:00", and an empty WeekDays gives null
// rather than [].
TEST_F(ConvertToFrontendSchedule, NoDaysIsNullAndOffsetZeroIsZ) {
  SetZone("UTC0");
  store::Schedule s;
  s.Operation = store::schedule::OperationOn;
  SteppingClock clock({1772524800, 1772524800});  // 2026-03-03T08:00:00Z
  const nlohmann::json out = convertToFrontendSchedule(s, clock);
  EXPECT_TRUE(out.at("repeatDays").is_null());
  EXPECT_EQ(out.at("id"), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(out.at("createdAt"), "2026-03-03T08:00:00Z");
  EXPECT_EQ(out.size(), 12u);
}

TEST_F(ConvertToFrontendSchedule, TheTextWriterGivesTheBytesOfTheObjectsDump) {
  SetZone("CST-8");
  store::Schedule base;
  base.ID = Uuid::Parse("0b3f1c2e-4a5d-4e6f-8a9b-0c1d2e3f4a5b").value();
  base.Creator = "alice";
  base.Operation = store::schedule::OperationReboot;
  struct Case {
    const char* what;
    std::string name, creator;
    std::vector<std::int64_t> days;
    std::int64_t hour;
    bool flags;
  };
  // The cases cover quotes, backslashes, control characters, DEL and an embedded NUL (kept because
  // the length 11 is given), characters beyond the basic plane, U+2028 and U+2029, and the int64
  // ends.
  const Case cases[] = {
      {"plain", "起床", "alice", {1, 2, 3}, 7, true},
      {"quotes and backslashes", R"(a "b" \c\)", R"(<script>"x"</script>)", {}, 0, false},
      {"control characters", std::string("t\x01\x1f\n\r\t\b\f\x7f\0z", 11), "u\x02", {0}, -1, true},
      {"beyond the basic plane and line separators", "😀\u2028\u2029 é", "ü", {6, 6}, 25, false},
      {"integer ends", "", "", {kMin, kMax}, kMax, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    store::Schedule s = base;
    s.Name = k.name;
    s.Creator = k.creator;
    s.WeekDays = k.days;
    s.Hour = k.hour;
    // Minute is the negation of hour, giving negative numbers and, in the last case, -kMax.
    s.Minute = -k.hour;
    s.Enabled = s.AllowEditByOthers = k.flags;
    s.NotifyViaServerChan = !k.flags;
    // Two clocks with the same readings, so the text writer and the object see identical times;
    // the readings differ, so swapping the two time keys would show.
    SteppingClock a({1772438400, 1772438459}), b({1772438400, 1772438459});
    // The prefix checks that the writer appends to the buffer rather than replacing it.
    std::string text = "prefix";
    appendFrontendSchedule(text, s, a);
    EXPECT_EQ(text, "prefix" + convertToFrontendSchedule(s, b).dump());
    EXPECT_EQ(a.next_, 2u);
  }
  // Bytes that are no UTF-8 come out as U+FFFD, as the object's reply writes them.
  store::Schedule bad = base;
  bad.Name =
      "a\xff\xfe"
      "b";
  // The result is parsed rather than compared with dump(), which by default throws on bytes that
  // are not valid UTF-8.
  std::string text;
  SteppingClock clock({0, 0});
  appendFrontendSchedule(text, bad, clock);
  EXPECT_EQ(nlohmann::json::parse(text).at("name"), "a\uFFFD\uFFFDb");
}

}  // namespace
}  // namespace lumora::handlers
