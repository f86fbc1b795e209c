/*
 * Tests for the select, group-by and aggregate builders of schedule queries, run against four
 * tasks that SetUp stores before each test. Each test builds a query, reads it through a typed
 * read or Scan, and checks the values, error messages and statement text. Ran drains the debug
 * client's statement log, so a test calls it once before running something and again afterwards to
 * see exactly what ran. The later tests check how a select shares state with the query it came
 * from, and how interceptors see and change the values a read returns.
 */
#include "internal/store/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/store/store_test_util.h"
#include "internal/store/tx.h"

namespace lumora::store {
namespace {

// A condition that the hour column equals hour, with hour passed as a bound argument.
predicate::Schedule HourIs(std::int64_t hour) {
  return predicate::Schedule(
      [hour](sqlx::Selector& s) { s.Where(sqlx::EQ(s.C(schedule::FieldHour), sqlx::Arg(hour))); });
}

// A condition that cannot be built: it records an error and adds nothing.
predicate::Schedule Broken() {
  return predicate::Schedule([](sqlx::Selector& s) { s.AddError(Error("cannot build this")); });
}

// SetUp leaves four rows: hours 1, 2, 2 and 3; creators ann, ann, bob and bob; operations on, off,
// on and reboot.
class Select : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // name, creator, hour, operation
    Task("a", "ann", 1, schedule::OperationOn);
    Task("b", "ann", 2, schedule::OperationOff);
    Task("c", "bob", 2, schedule::OperationOn);
    Task("d", "bob", 3, schedule::OperationReboot);
  }
  // Every task gets weekday 1 and minute 0, and edits by others are off. A failing ASSERT here
  // only leaves this helper, so the calling test goes on running.
  void Task(std::string name, std::string creator, std::int64_t hour, schedule::Operation op) {
    auto r = client()
                 .Schedule.Create()
                 .SetName(std::move(name))
                 .SetCreator(std::move(creator))
                 .SetWeekDays({1})
                 .SetHour(hour)
                 .SetMinute(0)
                 .SetOperation(std::move(op))
                 .SetAllowEditByOthers(false)
                 .Save(ctx_);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // The statements a debug client ran since the last call.
  std::vector<std::string> Ran() {
    std::vector<std::string> out;
    // The swap leaves log_ empty, so the next call returns only statements that ran after this
    // one.
    out.swap(log_);
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(Select, AggregatesAloneReadOneValueOverTheMatchingRows) {
  struct Case {
    const char* what;
    sqlx::AggregateFunc fn;
    std::optional<std::int64_t> hour;
    std::int64_t want;
  };
  // Expected values from SetUp's rows: all four rows are counted; hour 2 matches b and c; no row
  // has hour 9; the hours sum to 1+2+2+3 = 8; the largest hour is 3.
  const Case cases[] = {
      {"count of all", sqlx::Count(), std::nullopt, 4},
      {"count where hour = 2", sqlx::Count(), 2, 2},
      {"count of none", sqlx::Count(), 9, 0},
      {"sum of hours", sqlx::Sum(std::string(schedule::FieldHour)), std::nullopt, 8},
      {"max of hours", sqlx::Max(std::string(schedule::FieldHour)), std::nullopt, 3},
  };
  for (const auto& c : cases) {
    auto q = client().Schedule.Query();
    if (c.hour) q.Where(HourIs(*c.hour));
    auto n = q.Aggregate(c.fn).Int(ctx_);
    ASSERT_TRUE(n.ok()) << c.what << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.what;
  }
  // No push settings are ever stored, so the count over that table reads 0.0 through Float64.
  auto d = client().ServerChanConfig.Query().Aggregate(sqlx::Count()).Float64(ctx_);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, 0.0);
}

TEST_F(Select, TypedReadsRefuseSeveralFieldsAndCountTheirRows) {
  Client c = debug();
  using Read = std::function<Error(ScheduleSelect&)>;
  struct Case {
    const char* read;
    Read run;
  };
  // Field read is the name the message gives. The single reads (String, Int and so on) report
  // their list read's name, so "Strings" appears for both String and Strings.
  const Case several[] = {
      {"Strings", [&](ScheduleSelect& s) { return s.Strings(ctx_).error(); }},
      {"Ints", [&](ScheduleSelect& s) { return s.Ints(ctx_).error(); }},
      {"Float64s", [&](ScheduleSelect& s) { return s.Float64s(ctx_).error(); }},
      {"Bools", [&](ScheduleSelect& s) { return s.Bools(ctx_).error(); }},
      {"Strings", [&](ScheduleSelect& s) { return s.String(ctx_).error(); }},
      {"Ints", [&](ScheduleSelect& s) { return s.Int(ctx_).error(); }},
      {"Float64s", [&](ScheduleSelect& s) { return s.Float64(ctx_).error(); }},
      {"Bools", [&](ScheduleSelect& s) { return s.Bool(ctx_).error(); }},
  };
  // Draining the log here lets the check after the loop show that no refused read sent a
  // statement.
  Ran();
  for (const auto& k : several) {
    auto s = c.Schedule.Query().Select(std::string(schedule::FieldHour), "enabled");
    EXPECT_EQ(k.run(s).message(), "ent: " + std::string(k.read) +
                                      " is not achievable when selecting more than 1 field");
  }
  EXPECT_EQ(Ran(), std::vector<std::string>{}) << "a refused read runs nothing";

  // One field: the lists come back as stored, the single reads count the rows.
  auto hours = c.Schedule.Query().Where(HourIs(2)).Select("hour").Ints(ctx_);
  ASSERT_TRUE(hours.ok()) << hours.error().message();
  // Hour 2 matches only b and c.
  EXPECT_EQ(*hours, (std::vector<std::int64_t>{2, 2}));
  auto flags = c.Schedule.Query().Select("enabled").Bools(ctx_);
  ASSERT_TRUE(flags.ok()) << flags.error().message();
  // Task never sets enabled, yet each of the four rows reads true.
  EXPECT_EQ(*flags, (std::vector<bool>{true, true, true, true}));
  auto none = c.Schedule.Query().Where(HourIs(9)).Select("name").Strings(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A single read over no rows fails as not-found, and the message names the table's label.
  auto missing = c.Schedule.Query().Where(HourIs(9)).Select("name").String(ctx_);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "ent: schedule not found");
  auto missing_cfg = c.ServerChanConfig.Query().Select("send_key").String(ctx_);
  EXPECT_EQ(missing_cfg.error().message(), "ent: server_chan_config not found");

  // Adding e gives ann three rows (a, b, e). The single read then reports the plural read's name
  // with the count, and that error is not a not-found.
  Task("e", "ann", 5, schedule::OperationOn);
  auto name = c.Schedule.Query().Where(schedule::Creator("ann")).Select("name").String(ctx_);
  EXPECT_EQ(name.error().message(), "ent: Strings returned 3 results when one was expected");
  EXPECT_FALSE(IsNotFound(name.error()));
  auto hour = c.Schedule.Query().Where(schedule::Creator("ann")).Select("hour").Int(ctx_);
  EXPECT_EQ(hour.error().message(), "ent: Ints returned 3 results when one was expected");
  auto one = c.Schedule.Query().Where(HourIs(5)).Select("name").String(ctx_);
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, "e");
}

TEST_F(Select, GroupByGroupsInFieldOrderAndClosesRowsWhenTheScanFails) {
  // The operations are on (a and c), off and reboot, so there are three groups. They are sorted
  // first because the query sets no order.
  auto ops = client().Schedule.Query().GroupBy("operation").Strings(ctx_);
  ASSERT_TRUE(ops.ok()) << ops.error().message();
  EXPECT_EQ(Sorted(*ops), (std::vector<std::string>{"off", "on", "reboot"}));

  Client c = debug();
  std::vector<sqlx::Row> rows;
  Ran();
  // Bob's rows are c (on, hour 2) and d (reboot, hour 3). That gives one row per group with count
  // 1 and max equal to its hour, and ordering by operation puts on first.
  Error err = c.Schedule.Query()
                  .Where(schedule::Creator("bob"))
                  .Order([](sqlx::Selector& s) { s.OrderBy({s.C("operation")}); })
                  .GroupBy("operation", "creator")
                  .Aggregate(sqlx::Count(), sqlx::Max("hour"))
                  .Scan(ctx_, rows);
  ASSERT_FALSE(err) << err.message();
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 1u);
  // find is used rather than an exact match because the logged line carries more than the
  // statement, such as the "query=" prefix checked below.
  EXPECT_NE(ran[0].find("SELECT `schedules`.`operation`, `schedules`.`creator`, COUNT(*), "
                        "MAX(`schedules`.`hour`) FROM `schedules` WHERE `schedules`.`creator` = ? "
                        "GROUP BY `schedules`.`operation`, `schedules`.`creator` ORDER BY "
                        "`schedules`.`operation`"),
            std::string::npos)
      << ran[0];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (sqlx::Row{std::string("on"), std::string("bob"), std::int64_t{1}, std::int64_t{2}}));
  EXPECT_EQ(rows[1], (sqlx::Row{std::string("reboot"), std::string("bob"), std::int64_t{1},
                                std::int64_t{3}}));

  // One field passes the one-field rule, but two columns come back: the scanner's error. Inside
  // a transaction the rows' statement would still be active on the connection, and DROP TABLE
  // on it would then fail with "database table is locked".
  auto tx = client().Tx(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  // Grouping by one field passes the one-field check, but the count makes the statement return two
  // columns, so the scan into a string list fails.
  auto two = (*tx)->Schedule.Query().GroupBy("operation").Aggregate(sqlx::Count()).Strings(ctx_);
  EXPECT_NE(two.error().message().find("2 columns for a single-value destination"),
            std::string::npos)
      << two.error().message();
  // The drop succeeding inside the same transaction shows that the failed read closed its rows.
  auto dropped = (*tx)->Client().config().driver->Exec(ctx_, "DROP TABLE schedules");
  EXPECT_TRUE(dropped.ok()) << dropped.error().message();
  ASSERT_FALSE((*tx)->Rollback());
}

TEST_F(Select, StatementShapesOfFieldsAndAggregates) {
  Client c = debug();
  struct Case {
    const char* what;
    std::function<Error()> run;
    std::string select;  // the statement's text up to FROM
    size_t rows;
  };
  std::vector<std::string> names;
  std::vector<sqlx::Row> rows;
  // Fields with an aggregate and no GROUP BY give one row. Select with no fields lists every
  // column and returns all four rows. Unique over creator gives ann and bob.
  const Case cases[] = {
      {"fields then aggregate, no GROUP BY",
       [&] { return c.Schedule.Query().Select("name").Aggregate(sqlx::Count()).Scan(ctx_, rows); },
       "SELECT `schedules`.`name`, COUNT(*) FROM", 1},
      {"neither: every column", [&] { return c.Schedule.Query().Select().Scan(ctx_, rows); },
       "SELECT `schedules`.`uuid`, `schedules`.`name`, `schedules`.`creator`, "
       "`schedules`.`week_days`, `schedules`.`hour`, `schedules`.`minute`, "
       "`schedules`.`operation`, `schedules`.`enabled`, `schedules`.`allow_edit_by_others`, "
       "`schedules`.`notify_via_server_chan` FROM",
       4},
      {"unique fields",
       [&] { return c.Schedule.Query().Unique(true).Select("creator").Scan(ctx_, names); },
       "SELECT DISTINCT `schedules`.`creator` FROM", 2},
  };
  for (const auto& k : cases) {
    rows.clear();
    names.clear();
    Ran();
    Error err = k.run();
    ASSERT_FALSE(err) << k.what << ": " << err.message();
    auto ran = Ran();
    ASSERT_EQ(ran.size(), 1u) << k.what;
    EXPECT_NE(ran[0].find("query=" + k.select), std::string::npos) << k.what << ": " << ran[0];
    EXPECT_EQ(ran[0].find("GROUP BY"), std::string::npos) << k.what;
    EXPECT_EQ(rows.size() + names.size(), k.rows) << k.what;
    // A row is as wide as the full column list when the statement names uuid; otherwise it is name
    // plus COUNT(*), which is two columns.
    for (const auto& r : rows)
      EXPECT_EQ(r.size(), std::string(k.select).find("uuid") != std::string::npos
                              ? schedule::Columns().size()
                              : 2u);
  }
}

TEST_F(Select, AFieldThatIsNoColumnOrAConditionThatFailedRunsNothing) {
  Client c = debug();
  struct Case {
    const char* what;
    std::function<Error()> run;
    bool validation;
  };
  std::vector<std::string> out;
  // repeatDays is not a column of the table, so the first two cases fail validation before
  // running. The others fail because a condition or aggregate recorded an error while being built.
  const Case cases[] = {
      {"select of an API key",
       [&] { return c.Schedule.Query().Select("repeatDays").Strings(ctx_).error(); }, true},
      {"group-by of an API key",
       [&] { return c.Schedule.Query().GroupBy("name", "repeatDays").Scan(ctx_, out); }, true},
      {"select with a broken condition",
       [&] { return c.Schedule.Query().Where(Broken()).Select("name").Strings(ctx_).error(); },
       false},
      {"group-by with a broken condition",
       [&] { return c.Schedule.Query().Where(Broken()).GroupBy("name").Scan(ctx_, out); }, false},
      {"a broken aggregate",
       [&] {
         return c.Schedule.Query()
             .Aggregate([](sqlx::Selector& s) {
               s.AddError(Error("cannot build this"));
               return std::string("COUNT(*)");
             })
             .Int(ctx_)
             .error();
       },
       false},
  };
  for (const auto& k : cases) {
    Ran();
    Error err = k.run();
    ASSERT_TRUE(err) << k.what;
    if (k.validation) {
      EXPECT_TRUE(IsValidationError(err)) << k.what;
      EXPECT_EQ(err.message(), "ent: invalid field \"repeatDays\" for query") << k.what;
      ASSERT_NE(err.As<ValidationError>(), nullptr);
      EXPECT_EQ(err.As<ValidationError>()->Name, "repeatDays");
    } else {
      EXPECT_EQ(err.message(), "cannot build this") << k.what;
    }
    // None of these cases may send a statement.
    EXPECT_EQ(Ran(), std::vector<std::string>{}) << k.what;
  }
}

TEST_F(Select, BuildersShareTheirQuerysState) {
  auto q = client().Schedule.Query();
  auto sel = q.Select("name");
  // Where on the select returns the query itself, and the condition it adds applies to the query's
  // own later runs too.
  ScheduleQuery& back = sel.Where(schedule::Creator("bob"));
  EXPECT_EQ(back.queryContext(), q.queryContext()) << "Where gives the query";
  // Bob owns c and d, so the select, and the count on the query, see those two rows.
  EXPECT_EQ(Sorted(sel.StringsX(ctx_)), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(q.CountX(ctx_), 2) << "the query itself got the condition";

  // A second select over the same query: the shared list grows for both.
  auto second = sel.Select("creator");
  EXPECT_EQ(q.queryContext()->Fields, (std::vector<std::string>{"name", "creator"}));
  EXPECT_EQ(sel.Strings(ctx_).error().message(),
            "ent: Strings is not achievable when selecting more than 1 field");
  std::vector<sqlx::Row> pairs;
  ASSERT_FALSE(second.Scan(ctx_, pairs));
  // second reads name and creator for c and d, which gives two rows.
  EXPECT_EQ(pairs.size(), 2u);

  // A group-by made from the select replaces the list the select shares.
  auto grouped = sel.GroupBy("operation");
  EXPECT_EQ(Sorted(sel.StringsX(ctx_)), (std::vector<std::string>{"on", "reboot"}));
  EXPECT_EQ(Sorted(grouped.StringsX(ctx_)), (std::vector<std::string>{"on", "reboot"}));

  // Limit through the select applies to the next run; Clone is a query of its own.
  auto clone = sel.Clone();
  sel.Limit(1);
  EXPECT_EQ(sel.StringsX(ctx_).size(), 1u);
  EXPECT_EQ(clone.CountX(ctx_), 2);

  // A select made from a temporary query keeps that query alive.
  auto alone = client().Schedule.Query().Where(HourIs(3)).Select("name");
  EXPECT_EQ(alone.StringX(ctx_), "d");
  EXPECT_EQ(alone.OnlyX(ctx_).Name, "d");
  EXPECT_TRUE(client().Schedule.Query().Where(HourIs(3)).Select().ExistX(ctx_));
  EXPECT_FALSE(client().Schedule.Query().Where(HourIs(9)).Select().ExistX(ctx_));
}

TEST_F(Select, AnInterceptorSeesTheFilledListAndMayReplaceIt) {
  std::vector<std::string> seen_ops;
  // For each read, the interceptor records the operation name from the context. When the value is
  // a string list, it returns a copy with "added" appended; any failure passes through unchanged.
  client().Schedule.Intercept({InterceptFunc([&](Querier next) -> Querier {
    return [&, next](const Context& ctx, QueryBase& q) -> Result<Value> {
      seen_ops.push_back(sqlx::QueryFromContext(ctx)->Op);
      auto v = next(ctx, q);
      if (!v.ok()) return v;
      if (auto* names = std::any_cast<std::vector<std::string>>(&v.value())) {
        names->push_back("added");
        return Value(*names);
      }
      return v;
    };
  })});
  auto names = client().Schedule.Query().Where(HourIs(1)).Select("name").Strings(ctx_);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "added"}));
  // The group-by read goes through the same interceptor, under its own operation name.
  auto grouped = client().Schedule.Query().Where(HourIs(1)).GroupBy("name").Strings(ctx_);
  ASSERT_TRUE(grouped.ok());
  EXPECT_EQ(*grouped, (std::vector<std::string>{"a", "added"}));
  auto ids = client().Schedule.Query().Where(HourIs(1)).IDs(ctx_);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // The IDs read comes back with its one id.
  EXPECT_EQ(ids->size(), 1u);
  EXPECT_EQ(seen_ops, (std::vector<std::string>{"Select", "GroupBy", "IDs"}));
}

TEST_F(Select, AnInterceptorGivingNoValueLeavesTheScannedList) {
  // Returning a default Error, which these tests treat as no error, gives back no value. The read
  // then keeps the list its own scan filled, here just "a".
  client().Schedule.Intercept({InterceptFunc([](Querier next) -> Querier {
    return [next](const Context& ctx, QueryBase& q) -> Result<Value> {
      if (auto v = next(ctx, q); !v.ok()) return v;
      return Error();
    };
  })});
  auto names = client().Schedule.Query().Where(HourIs(1)).Select("name").Strings(ctx_);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace lumora::store
