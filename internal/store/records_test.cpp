/*
 * Checks the record layer against its rules: how assignValues matches holders to column names and
 * rejects holders of the wrong kind, how a RowReader repeats the record's own reading, the
 * operation check, the text and JSON forms, and the stored form of the week-day list. The first
 * tests work on plain values. The StoredForms fixture runs real statements through the store
 * client, so what a query reads from the schedules table, and what Create writes to it, are
 * compared with the expected stored text.
 */
#include "internal/store/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "internal/store/store_test_util.h"

namespace lumora::store {
namespace {

using sqlx::Holder;

// Two holders for three names fails with both counts in the message. Three holders for two names
// succeeds and fills the named fields in order, so only fewer holders than names is refused.
TEST(Records, AssignValuesCountsHoldersAgainstNames) {
  Schedule s;
  std::vector<Holder> two = {sqlx::NullString{"a", true}, sqlx::NullString{"b", true}};
  EXPECT_EQ(s.assignValues({"name", "creator", "operation"}, two).message(),
            "mismatch number of scan values: 2 != 3");
  std::vector<Holder> three = {sqlx::NullString{"a", true}, sqlx::NullString{"b", true},
                               sqlx::NullInt64{5, true}};
  EXPECT_FALSE(s.assignValues({"name", "creator"}, three));
  EXPECT_EQ(s.Name, "a");
  EXPECT_EQ(s.Creator, "b");
}

// A holder of the wrong kind is reported by the field's key, so the uuid column is named id in the
// message, as in JSON. Other columns are named as they are.
TEST(Records, AssignValuesRefusesAHolderOfTheWrongKindNamingTheKeyId) {
  struct Case {
    std::string column;
    Holder holder;
    std::string field;
  } cases[] = {
      {"uuid", sqlx::NullString{}, "id"},
      {"hour", sqlx::NullString{}, "hour"},
      {"week_days", sqlx::NullString{}, "week_days"},
      {"enabled", sqlx::NullInt64{}, "enabled"},
      {"operation", sqlx::NullBool{}, "operation"},
  };
  for (const auto& c : cases) {
    Schedule s;
    Error err = s.assignValues({c.column}, {c.holder});
    EXPECT_EQ(err.message(),
              "unexpected type " + sqlx::TypeName(c.holder) + " for field " + c.field);
  }
  // ServerChanConfig's integer id refuses a string holder the same way.
  ServerChanConfig scc;
  EXPECT_EQ(scc.assignValues({"id"}, {sqlx::NullString{}}).message(),
            "unexpected type " + sqlx::TypeName(Holder(sqlx::NullString{})) + " for field id");
}

// A null holder keeps the field's earlier value (Hour stays 7, Name stays "keep"), and an empty
// Bytes for week_days leaves the list empty. Columns the record does not know land in
// selectValues, and a repeated name keeps its later value, so count reads 3, not 1.
TEST(Records, NullKeepsTheFieldAndOtherColumnsAreKeptAsSelectedValues) {
  Schedule s;
  s.Hour = 7;
  s.Name = "keep";
  const Uuid id = Uuid::Parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8").value();
  ASSERT_FALSE(s.assignValues(
      {"uuid", "hour", "name", "count", "count", "week_days"},
      {sqlx::UuidHolder{id}, sqlx::NullInt64{}, sqlx::NullString{}, sqlx::AnyValue{std::int64_t{1}},
       sqlx::AnyValue{std::int64_t{3}}, sqlx::Bytes{}}));
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ(s.Hour, 7);
  EXPECT_EQ(s.Name, "keep");
  EXPECT_TRUE(s.WeekDays.empty());
  auto v = s.Value("count");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<std::int64_t>(*v), 3);
  // A name that was never selected, or a record with no extra columns at all, gives an error
  // naming the column.
  EXPECT_EQ(s.Value("total").error().message(), "total value was not selected");
  EXPECT_EQ(ServerChanConfig{}.Value("x").error().message(), "x value was not selected");
}

// Each case reads the same row twice, once by column name and once through a RowReader made for
// those columns. The holders, error text, text form and extra values must all agree, failures
// included.
TEST(Records, ARowReaderReadsRowsAsTheRecordItselfDoes) {
  const Uuid id = Uuid::Parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8").value();
  struct Case {
    std::vector<std::string> columns;
    std::vector<Holder> row;
  } cases[] = {
      // The schema's order, as queries read rows.
      {{"uuid", "name", "creator", "week_days", "hour", "minute", "operation", "enabled",
        "allow_edit_by_others", "notify_via_server_chan"},
       {sqlx::UuidHolder{id}, sqlx::NullString{"n", true}, sqlx::NullString{"u", true},
        sqlx::Bytes{sqlx::ToBlob("[1,2]"), true}, sqlx::NullInt64{7, true}, sqlx::NullInt64{},
        sqlx::NullString{"off", true}, sqlx::NullBool{true, true}, sqlx::NullBool{false, true},
        sqlx::NullBool{}}},
      // Another order, a column twice, columns the record does not know.
      {{"hour", "uuid", "count", "hour", "name", "count"},
       {sqlx::NullInt64{1, true}, sqlx::UuidHolder{id}, sqlx::AnyValue{std::int64_t{3}},
        sqlx::NullInt64{2, true}, sqlx::NullString{"x", true}, sqlx::AnyValue{std::string("y")}}},
      // Failures: a holder of the wrong kind, a list that is no JSON, too few holders.
      {{"name", "enabled"}, {sqlx::NullString{"a", true}, sqlx::NullInt64{1, true}}},
      {{"week_days", "hour"}, {sqlx::Bytes{sqlx::ToBlob("[1,"), true}, sqlx::NullInt64{}}},
      {{"name", "creator", "hour"}, {sqlx::NullString{"a", true}, sqlx::NullString{"b", true}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Schedule by_name, by_reader;
    // Separate copies are needed because this assignValues form moves values out of its holders.
    std::vector<Holder> a = c.row, b = c.row;
    const Error expected = by_name.assignValues(c.columns, a);
    const RowReader<Schedule> reader(c.columns);
    std::vector<Holder> made = reader.scanValues();
    ASSERT_EQ(made.size(), c.columns.size());
    const std::vector<Holder> want = Schedule{}.scanValues(c.columns);
    // The reader's holders must hold the same alternative as the record's own scanValues gives for
    // each column.
    for (size_t j = 0; j < made.size(); ++j) EXPECT_EQ(made[j].index(), want[j].index()) << i;
    const Error got = reader.assignValues(by_reader, c.columns, b);
    EXPECT_EQ(got.message(), expected.message()) << i;
    EXPECT_EQ(by_reader.String(), by_name.String()) << i;
    // String does not show selectValues, so the extra values are compared on their own.
    EXPECT_EQ(by_reader.selectValues, by_name.selectValues) << i;
  }
  // The ServerChanConfig reader maps id and send_key to its fields in the same way.
  ServerChanConfig scc;
  std::vector<Holder> row = {sqlx::NullInt64{4, true}, sqlx::NullString{"k", true}};
  ASSERT_FALSE(
      RowReader<ServerChanConfig>({"id", "send_key"}).assignValues(scc, {"id", "send_key"}, row));
  EXPECT_EQ(scc.ID, 4);
  EXPECT_EQ(scc.SendKey, "k");
}

// Only the four lowercase spellings pass; case, spaces, other words and the empty string fail. The
// message quotes the value with escapes, as the last case shows for a quote and a newline.
TEST(Records, OperationValidatorIsExact) {
  for (std::string ok : {"on", "off", "shutdown", "reboot"})
    EXPECT_FALSE(schedule::OperationValidator(schedule::Operation(ok))) << ok;
  for (std::string bad : {"On", " on", "poweroff", "", "OFF"})
    EXPECT_EQ(schedule::OperationValidator(schedule::Operation(bad)).message(),
              "schedule: invalid enum value for operation field: \"" + bad + "\"");
  EXPECT_EQ(schedule::OperationValidator(schedule::Operation("a\"b\n")).message(),
            "schedule: invalid enum value for operation field: \"a\\\"b\\n\"");
}

// An empty Schedule shows the all-zero UUID and an empty list. Non-ASCII text and quotes in the
// name are written unescaped, and days are separated by spaces inside brackets.
TEST(Records, TextForms) {
  EXPECT_EQ(Schedule{}.String(),
            "Schedule(id=00000000-0000-0000-0000-000000000000, name=, creator=, week_days=[], "
            "hour=0, minute=0, operation=, enabled=false, allow_edit_by_others=false, "
            "notify_via_server_chan=false)");
  Schedule s;
  s.Name = "灯 \"x\"";
  s.WeekDays = {1, 3, 5};
  s.Operation = schedule::OperationReboot;
  s.Enabled = true;
  EXPECT_NE(s.String().find("name=灯 \"x\", creator=, week_days=[1 3 5], hour=0, minute=0, "
                            "operation=reboot, enabled=true,"),
            std::string::npos);

  ServerChanConfig c;
  c.ID = 1;
  c.SendKey = "SCT12345secret";
  c.OnTemplate = "on";
  // The send key does not appear in the text form.
  EXPECT_EQ(c.String(), "ServerChanConfig(id=1, on_template=on, off_template=, enabled=false)");
}

// Keys follow column order. Hour 0, the empty creator and false flags are dropped, while Minute 5
// and the true flag stay. A zero ServerChanConfig id is dropped too.
TEST(Records, JsonFormUsesColumnNamesInOrderAndLeavesOutEmptyValues) {
  Schedule s;
  s.ID = Uuid::Parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8").value();
  s.Name = "n";
  s.WeekDays = {0, 6};
  s.Minute = 5;
  s.Operation = schedule::OperationOn;
  s.AllowEditByOthers = true;
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","name":"n","week_days":[0,6],)"
            R"("minute":5,"operation":"on","allow_edit_by_others":true})");
  ServerChanConfig c;
  c.SendKey = "k";
  c.Enabled = true;
  EXPECT_EQ(nlohmann::ordered_json(c).dump(), R"({"send_key":"k","enabled":true})");
}

// The text is parsed as JSON: null and an empty array give no days, whitespace is allowed, and any
// list of 64-bit integers passes, duplicates and negatives included. Leading zeros, plus signs,
// fractions, exponents, out-of-range numbers, nested or null elements, trailing text and non-array
// JSON are refused.
TEST(Records, ParseWeekDaysReadsTheStoredFormAndAnyJsonListOfIntegers) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> days;
    bool ok;
  } cases[] = {
      // The compact form the store writes.
      {"null", {}, true},
      {"[]", {}, true},
      {"[0]", {0}, true},
      {"[1,3,5]", {1, 3, 5}, true},
      {"[6,0,6,-1,42]", {6, 0, 6, -1, 42}, true},
      {"[-0]", {0}, true},
      {"[9223372036854775807,-9223372036854775808]", {INT64_MAX, INT64_MIN}, true},
      // Other JSON spellings of a list of integers.
      {" null", {}, true},
      {"[1, 3, 5]", {1, 3, 5}, true},
      {"[\n2\t]\n", {2}, true},
      // Not a list of 64-bit integers, or not JSON.
      {"", {}, false},
      {"[", {}, false},
      {"[1,]", {}, false},
      {"[,1]", {}, false},
      {"[1,,2]", {}, false},
      {"[01]", {}, false},
      {"[-01]", {}, false},
      {"[+1]", {}, false},
      {"[-]", {}, false},
      {"[1.5]", {}, false},
      {"[1e0]", {}, false},
      {"[9223372036854775808]", {}, false},
      {"[-9223372036854775809]", {}, false},
      {"[null]", {}, false},
      {"[[1]]", {}, false},
      {"[1][2]", {}, false},
      {"\"[1]\"", {}, false},
      {"{}", {}, false},
      {"nul", {}, false},
      {"nulls", {}, false},
  };
  for (const auto& c : cases) {
    auto days = ParseWeekDays(c.text);
    ASSERT_EQ(days.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*days, c.days) << c.text;
    } else {
      EXPECT_FALSE(days.error().message().empty()) << c.text;
    }
  }
  // What the store writes reads back as it was.
  for (const std::vector<std::int64_t>& days :
       {std::vector<std::int64_t>{}, {0}, {1, 2, 3, 4, 5}, {-7, INT64_MAX, INT64_MIN}})
    EXPECT_EQ(*ParseWeekDays(WeekDaysJson(days)), days);
}

// Uses the shared store fixture, which supplies Exec, Rows, client() and ctx_.
class StoredForms : public testing::StoreTest {};

// The week_days column may hold a blob or text, and both are parsed as JSON text. A value that
// does not parse fails the whole query with "unmarshal field week_days: " followed by a non-empty
// parser detail.
TEST_F(StoredForms, WeekDaysAreReadFromTheirJsonText) {
  struct Case {
    sqlx::SqlValue stored;
    std::vector<std::int64_t> days;
    std::string error_prefix;
  } cases[] = {
      {sqlx::ToBlob("null"), {}, ""},
      {std::string("null"), {}, ""},
      {sqlx::ToBlob("[0,6]"), {0, 6}, ""},
      {std::string("[1, 3, 5]"), {1, 3, 5}, ""},
      {sqlx::ToBlob("abc"), {}, "unmarshal field week_days: "},
      {sqlx::ToBlob("[1.5]"), {}, "unmarshal field week_days: "},
      {sqlx::ToBlob("{}"), {}, "unmarshal field week_days: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sqlx::Plain(c.stored));
    // The table is emptied each round so that All returns only this case's row.
    Exec("DELETE FROM schedules");
    // The row is written in schema column order, with only week_days bound.
    Exec(
        "INSERT INTO schedules VALUES ('6ba7b810-9dad-41d1-80b4-00c04fd430c8', 'n', 'u', ?, 1, "
        "2, 'on', 1, 0, 0)",
        {c.stored});
    auto all = client().Schedule.Query().All(ctx_);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(all.ok()) << all.error().message();
      ASSERT_EQ(all->size(), 1u);
      EXPECT_EQ((*all)[0].WeekDays, c.days);
      EXPECT_TRUE((*all)[0].Enabled);
      EXPECT_EQ((*all)[0].ID.String(), "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
    } else {
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().message().rfind(c.error_prefix, 0), 0u) << all.error().message();
      EXPECT_GT(all.error().message().size(), c.error_prefix.size());
    }
  }
}

// Creates one schedule with an empty list and one with days, then reads the raw columns back with
// SQL. The empty list is stored as the blob text null and the days as compact [1,3,5]. The id is
// stored as its 36-character text. Enabled and notify, never set, are stored as 1 and 0 from the
// declared defaults, and operation as "on".
TEST_F(StoredForms, CreateWritesTheStoredForms) {
  auto made = client()
                  .Schedule.Create()
                  .SetName("a")
                  .SetCreator("u")
                  .SetWeekDays({})
                  .SetHour(1)
                  .SetMinute(2)
                  .SetAllowEditByOthers(true)
                  .Save(ctx_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(client()
                  .Schedule.Create()
                  .SetName("b")
                  .SetCreator("u")
                  .SetWeekDays({1, 3, 5})
                  .SetHour(1)
                  .SetMinute(2)
                  .SetAllowEditByOthers(false)
                  .Save(ctx_)
                  .ok());
  auto rows = Rows(
      "SELECT uuid, typeof(week_days), CAST(week_days AS TEXT), enabled, allow_edit_by_others, "
      "notify_via_server_chan, operation FROM schedules ORDER BY name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), made->ID.String());
  EXPECT_EQ(std::get<std::string>(rows[0][0]).size(), 36u);
  EXPECT_EQ(std::get<std::string>(rows[0][1]), "blob");
  EXPECT_EQ(std::get<std::string>(rows[0][2]), "null");
  EXPECT_EQ(std::get<std::string>(rows[1][2]), "[1,3,5]");
  EXPECT_EQ(std::get<std::int64_t>(rows[0][3]), 1);
  EXPECT_EQ(std::get<std::int64_t>(rows[0][4]), 1);
  EXPECT_EQ(std::get<std::int64_t>(rows[1][4]), 0);
  EXPECT_EQ(std::get<std::int64_t>(rows[0][5]), 0);
  EXPECT_EQ(std::get<std::string>(rows[0][6]), "on");
}

}  // namespace
}  // namespace lumora::store
