/*
 * Runs the store builders against the fixture's database and checks three things: the rows they
 * write, the errors they give, and the statements the debug client logs. The Builders fixture
 * makes schedule builders with every required field set, so each test can break exactly one field.
 * Logged and Last search log_ for the statements issued after a debug() call. A test that counts
 * statements first clears log_, so only its own save is seen. Each test reads stored rows back
 * through Rows and Get instead of trusting the value the save returns.
 */
#include "internal/store/builders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/store_test_util.h"

namespace lumora::store {
namespace {

class Builders : public testing::StoreTest {
 protected:
  // Sets name, creator, week days, hour, minute and allow_edit_by_others, and leaves operation,
  // enabled and notify_via_server_chan to the create defaults. The required-field cases reset one
  // of these to make the check fail, and the increment cases start from its hour 5 and minute 30.
  ScheduleCreate Task(std::string name, std::string creator = "u") {
    auto b = client().Schedule.Create();
    b.SetName(std::move(name))
        .SetCreator(std::move(creator))
        .SetWeekDays({1, 2})
        .SetHour(5)
        .SetMinute(30)
        .SetAllowEditByOthers(false);
    return b;
  }
  // A failed save records a non-fatal expectation failure and returns an empty Schedule, so the
  // calling test goes on and fails at its own checks.
  Schedule Made(std::string name, std::string creator = "u") {
    auto r = Task(std::move(name), std::move(creator)).Save(ctx_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : Schedule{};
  }
  // Counts every log entry that contains part anywhere, not just at the start.
  size_t Logged(const std::string& part) {
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Walks the log from the newest entry and gives the first one containing part, or an empty
  // string when none does.
  std::string Last(const std::string& part) {
    for (auto it = log_.rbegin(); it != log_.rend(); ++it)
      if (it->find(part) != std::string::npos) return *it;
    return "";
  }
};

// ---- create ----

TEST_F(Builders, CreateReturnsTheSetValuesWithANewRandomId) {
  // The debug client's statements land in log_, where Last finds the INSERT below.
  auto r = debug()
               .Schedule.Create()
               .SetName("灯")
               .SetCreator("alice")
               .SetWeekDays({0, 6})
               .SetHour(7)
               .SetMinute(45)
               .SetOperation(schedule::OperationOff)
               .SetEnabled(false)
               .SetAllowEditByOthers(true)
               .SetNotifyViaServerChan(true)
               .Save(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The set fields in column order, then the key.
  EXPECT_NE(Last("INSERT").find("INSERT INTO `schedules` (`name`, `creator`, `week_days`, "
                                "`hour`, `minute`, `operation`, `enabled`, "
                                "`allow_edit_by_others`, `notify_via_server_chan`, `uuid`) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            std::string::npos)
      << Last("INSERT");
  // Version nibble 4 and variant bits 10 mark a random UUID, as the standard lays out its bytes:
  // the id was generated, not left empty.
  EXPECT_EQ(r->ID.bytes[6] >> 4, 4);
  EXPECT_EQ(r->ID.bytes[8] >> 6, 2);
  auto got = client().Schedule.Get(ctx_, r->ID);
  ASSERT_TRUE(got.ok());
  // Comparing String() forms checks every field at once against what the database holds.
  EXPECT_EQ(got->String(), r->String());
  EXPECT_FALSE(got->Enabled);
  EXPECT_TRUE(got->NotifyViaServerChan);

  // Made sets none of operation, enabled or notify, so the stored row shows the defaults: "on",
  // enabled 1 and notify 0.
  auto d = Made("defaults");
  auto row = Rows("SELECT operation, enabled, notify_via_server_chan FROM schedules WHERE uuid = ?",
                  {sqlx::Arg(d.ID)});
  EXPECT_EQ(row[0], (sqlx::Row{std::string("on"), std::int64_t{1}, std::int64_t{0}}));
}

// Each case edits a fresh Task, then expects a ValidationError that names the field and carries
// the exact message.
TEST_F(Builders, CreateChecksRequiredFieldsInOrderAndTheOperation) {
  struct Case {
    std::function<void(ScheduleCreate&)> edit;
    std::string name, message;
  } cases[] = {
      {[](ScheduleCreate& b) { b.Mutation().ResetAllowEditByOthers(); }, "allow_edit_by_others",
       "ent: missing required field \"Schedule.allow_edit_by_others\""},
      {[](ScheduleCreate& b) {
         // Both name and creator are missing, but only name is reported: the check stops at the
         // first missing field, and name comes before creator.
         b.Mutation().ResetName();
         b.Mutation().ResetCreator();
       },
       "name", "ent: missing required field \"Schedule.name\""},
      {[](ScheduleCreate& b) { b.Mutation().ResetMinute(); }, "minute",
       "ent: missing required field \"Schedule.minute\""},
      {[](ScheduleCreate& b) { b.SetOperation(schedule::Operation("Reboot")); }, "operation",
       "ent: validator failed for field \"Schedule.operation\": schedule: invalid enum value for "
       "operation field: \"Reboot\""},
  };
  for (auto& c : cases) {
    auto b = Task("x");
    c.edit(b);
    Error err = b.Save(ctx_).error();
    ASSERT_TRUE(err.As<ValidationError>()) << err.message();
    EXPECT_EQ(err.As<ValidationError>()->Name, c.name);
    EXPECT_EQ(err.message(), c.message);
  }
  // A push-settings create with nothing set fails on send_key.
  EXPECT_EQ(client().ServerChanConfig.Create().Save(ctx_).error().message(),
            "ent: missing required field \"ServerChanConfig.send_key\"");
  // None of the failed saves above wrote a row.
  EXPECT_TRUE(Rows("SELECT 1 FROM schedules").empty());

  // No other value is checked.
  auto odd =
      Task("").SetWeekDays({}).SetHour(99).SetOperation(schedule::OperationReboot).Save(ctx_);
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  // An empty week-day list is stored as JSON null rather than as an empty array.
  EXPECT_EQ(sqlx::Plain(Rows("SELECT CAST(week_days AS TEXT) FROM schedules")[0][0]), "null");
}

// The second insert reuses the first row's key, so the database rejects it.
TEST_F(Builders, CreateWithAChosenIdTwiceIsAConstraintError) {
  const Uuid id = Uuid::NewRandom().value();
  ASSERT_TRUE(Task("a").SetID(id).Save(ctx_).ok());
  Error err = Task("b").SetID(id).Save(ctx_).error();
  ASSERT_TRUE(IsConstraintError(err)) << err.message();
  EXPECT_NE(err.message().find("UNIQUE constraint failed"), std::string::npos);
  // The constraint error wraps the driver's error and prefixes its message with "ent: constraint
  // failed: ".
  EXPECT_EQ(err.message(), "ent: constraint failed: " + err.cause().message());
}

// Push settings get their keys from the database, counting 1, 2 in this fresh table.
TEST_F(Builders, PushSettingsCreateFillsDefaultsOnlyForUnsetFields) {
  auto only_key = client().ServerChanConfig.Create().SetSendKey("k").Save(ctx_);
  ASSERT_TRUE(only_key.ok());
  EXPECT_EQ(only_key->ID, 1);
  EXPECT_EQ(only_key->OnTemplate, "{{.Name}} 任务执行成功，灯已开启");
  EXPECT_EQ(only_key->OffTemplate, "{{.Name}} 任务执行成功，灯已关闭");
  EXPECT_FALSE(only_key->Enabled);
  // Templates set to empty strings stay empty: defaults fill only fields never set, not fields set
  // to empty.
  auto empty = client()
                   .ServerChanConfig.Create()
                   .SetSendKey("k2")
                   .SetOnTemplate("")
                   .SetOffTemplate("")
                   .SetEnabled(true)
                   .Save(ctx_);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ID, 2);
  EXPECT_EQ(
      Rows("SELECT on_template, off_template, enabled FROM server_chan_configs WHERE id = 2")[0],
      (sqlx::Row{std::string(), std::string(), std::int64_t{1}}));
}

// The middle builder lacks a creator. The whole bulk fails with its error and the table stays
// empty, so every check ran before the insert.
TEST_F(Builders, BulkCreateWritesAllOrNothing) {
  std::vector<ScheduleCreate> three = {Task("a"), Task("b"), Task("c")};
  three[1].Mutation().ResetCreator();
  Error err = client().Schedule.CreateBulk(three).Save(ctx_).error();
  EXPECT_EQ(err.message(), "ent: missing required field \"Schedule.creator\"");
  EXPECT_TRUE(Rows("SELECT 1 FROM schedules").empty());
  // An empty bulk succeeds and returns no records.
  auto none = client().Schedule.CreateBulk({}).Save(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto ok = client()
                .ServerChanConfig
                .CreateBulk({client().ServerChanConfig.Create().SetSendKey("a"),
                             client().ServerChanConfig.Create().SetSendKey("b")})
                .Save(ctx_);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Bulk records come back in builder order with the keys the database assigned.
  EXPECT_EQ((*ok)[0].ID, 1);
  EXPECT_EQ((*ok)[1].ID, 2);
}

// ---- query ----

TEST_F(Builders, QueryResultsAndTheirErrors) {
  // On an empty table First gives not-found and FirstX gives an empty result, while OnlyX throws
  // Abort.
  auto first = client().ServerChanConfig.Query().First(ctx_);
  EXPECT_EQ(first.error().message(), "ent: server_chan_config not found");
  EXPECT_FALSE(client().ServerChanConfig.Query().FirstX(ctx_));
  EXPECT_THROW(client().Schedule.Query().OnlyX(ctx_), Abort);
  auto empty = client().Schedule.Query().All(ctx_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(client().Schedule.Query().Exist(ctx_).value());

  auto a = Made("a", "alice");
  Made("b", "alice");
  Made("c", "bob");
  // Two rows match, so Only fails as not singular rather than picking one.
  auto only = client().Schedule.Query().Where(schedule::Creator("alice")).Only(ctx_);
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().message(), "ent: schedule not singular");
  auto alices = client().Schedule.Query().Where(schedule::Creator("alice")).All(ctx_);
  EXPECT_EQ(alices->size(), 2u);
  // Predicates given together must all hold: only row a matches both.
  auto both =
      client().Schedule.Query().Where(schedule::Creator("alice"), schedule::ID(a.ID)).All(ctx_);
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].Name, "a");
  // Creator matching is case-sensitive.
  EXPECT_TRUE(client().Schedule.Query().Where(schedule::Creator("Alice")).All(ctx_)->empty());
  EXPECT_EQ(client().Schedule.Query().Count(ctx_).value(), 3);
  EXPECT_TRUE(client().Schedule.Query().Exist(ctx_).value());
  EXPECT_EQ(client().Schedule.Query().Where(schedule::ID(a.ID)).OnlyID(ctx_).value(), a.ID);
  EXPECT_EQ(client().Schedule.Query().IDs(ctx_)->size(), 3u);

  // Marks stay on the builder; a clone is independent.
  auto q = client().Schedule.Query();
  // First leaves its one-row limit on q, so the later All on the same builder also returns a
  // single row.
  ASSERT_TRUE(q.First(ctx_).ok());
  EXPECT_EQ(q.All(ctx_)->size(), 1u);
  auto clone = client().Schedule.Query();
  // Limit on the clone leaves the original builder's limit unset, and the original still reads all
  // three rows.
  auto limited = clone.Clone();
  limited.Limit(1);
  EXPECT_FALSE(clone.queryContext()->Limit);
  EXPECT_EQ(clone.All(ctx_)->size(), 3u);

  // After Close, Exist's failure carries the prefix "ent: check existence: ".
  client().Close();
  auto closed = client().Schedule.Query().Exist(ctx_);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message().rfind("ent: check existence: ", 0), 0u);
}

TEST_F(Builders, QueryStatementsHaveTheirShape) {
  Made("a");
  Client dbg = debug();
  ASSERT_TRUE(dbg.Schedule.Query().All(ctx_).ok());
  EXPECT_NE(
      Last("SELECT").find("SELECT `schedules`.`uuid`, `schedules`.`name`, "
                          "`schedules`.`creator`, `schedules`.`week_days`, "
                          "`schedules`.`hour`, `schedules`.`minute`, `schedules`.`operation`, "
                          "`schedules`.`enabled`, `schedules`.`allow_edit_by_others`, "
                          "`schedules`.`notify_via_server_chan` FROM `schedules`"),
      std::string::npos)
      << Last("SELECT");
  // An offset with no limit is written after a LIMIT of 2147483647, the largest signed 32-bit
  // value.
  ASSERT_TRUE(dbg.Schedule.Query().Offset(1).All(ctx_).ok());
  EXPECT_NE(Last("SELECT").find("LIMIT 2147483647 OFFSET 1"), std::string::npos) << Last("SELECT");
  // Limit(0) through All emits no LIMIT and reads every row, whereas the statement sqlQuery builds
  // for it keeps LIMIT 0.
  auto all = dbg.Schedule.Query().Limit(0).All(ctx_);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(Last("SELECT").find("LIMIT"), std::string::npos) << Last("SELECT");
  EXPECT_NE(dbg.Schedule.Query().Limit(0).sqlQuery(ctx_).Query().first.find("LIMIT 0"),
            std::string::npos);
  // First asks for one row. Get asks for two, enough to tell a single match from several.
  ASSERT_TRUE(dbg.ServerChanConfig.Query().First(ctx_).error());
  EXPECT_NE(Last("SELECT").find("FROM `server_chan_configs` LIMIT 1"), std::string::npos);
  ASSERT_TRUE(dbg.Schedule.Get(ctx_, Uuid{}).error());
  EXPECT_NE(Last("SELECT").find("WHERE `schedules`.`uuid` = ? LIMIT 2"), std::string::npos);
}

TEST_F(Builders, InterceptorsSeeTheOutermostOperation) {
  std::vector<std::string> ops;
  // Records the operation name the query context carries each time a schedule query passes the
  // interceptor.
  client().Schedule.Intercept({InterceptFunc([&ops](Querier next) -> Querier {
    return [&ops, next](const Context& c, QueryBase& q) {
      ops.push_back(sqlx::QueryFromContext(c)->Op);
      return next(c, q);
    };
  })});
  ASSERT_TRUE(client().Schedule.Query().First(ctx_).error());
  ASSERT_TRUE(client().Schedule.Query().Count(ctx_).ok());
  ASSERT_TRUE(client().Schedule.Query().Exist(ctx_).ok());
  // Each entry names the public method called, one per call.
  EXPECT_EQ(ops, (std::vector<std::string>{"First", "Count", "Exist"}));

  // This interceptor skips next and answers every push-settings query with a string, so All fails
  // on the unexpected value type.
  client().ServerChanConfig.Intercept({InterceptFunc([](Querier) -> Querier {
    return [](const Context&, QueryBase&) -> Result<Value> { return Value(std::string("x")); };
  })});
  auto wrong = client().ServerChanConfig.Query().All(ctx_);
  EXPECT_EQ(wrong.error().message().rfind("unexpected type string returned from ", 0), 0u)
      << wrong.error().message();

  // Neither a value nor an error: the wrong-type failure with no type.
  Client silent = NewClient({Driver(client().config().driver)});
  silent.Schedule.Intercept({InterceptFunc([](Querier next) -> Querier {
    return [next](const Context& c, QueryBase& q) -> Result<Value> {
      // Errors pass through unchanged. A successful query is replaced by an empty Error, which
      // All, Count and IDs each report as type <nil>.
      if (auto r = next(c, q); !r.ok()) return r;
      return Error();
    };
  })});
  for (const auto& err :
       {silent.Schedule.Query().All(ctx_).error(), silent.Schedule.Query().Count(ctx_).error(),
        silent.Schedule.Query().IDs(ctx_).error()})
    EXPECT_EQ(err.message().rfind("unexpected type <nil> returned from store::QueryT<", 0), 0u)
        << err.message();
}

// ---- update ----

TEST_F(Builders, UpdateOneReadsTheRowBack) {
  auto s = Made("a");
  Client dbg = debug();
  // With nothing set, UpdateOneID returns the stored row and issues no UPDATE.
  auto same = dbg.Schedule.UpdateOneID(s.ID).Save(ctx_);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->String(), s.String());
  EXPECT_EQ(Logged("UPDATE"), 0u);

  auto missing = client().Schedule.UpdateOneID(Uuid::NewRandom().value()).SetName("x").Save(ctx_);
  EXPECT_EQ(missing.error().message(), "ent: schedule not found");
  // A predicate that excludes the keyed row makes a save with a change fail as not-found.
  auto excluded =
      client().Schedule.UpdateOneID(s.ID).Where(schedule::Creator("bob")).SetName("x").Save(ctx_);
  EXPECT_TRUE(IsNotFound(excluded.error()));
  // With nothing set, the save succeeds despite the excluding predicate, and the name stays "a".
  auto unset = client().Schedule.UpdateOneID(s.ID).Where(schedule::Creator("bob")).Save(ctx_);
  EXPECT_TRUE(unset.ok());
  EXPECT_EQ(client().Schedule.Get(ctx_, s.ID)->Name, "a");

  // The second Select replaces the first, so only the key and name are read back; hour and week
  // days stay at their zero values.
  auto named =
      client().Schedule.UpdateOneID(s.ID).SetName("b").Select("hour").Select("name").Save(ctx_);
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(named->ID, s.ID);
  EXPECT_EQ(named->Name, "b");
  EXPECT_EQ(named->Hour, 0);
  EXPECT_TRUE(named->WeekDays.empty());
  // An unknown column fails as a ValidationError naming it, and the check below shows the name "c"
  // was not kept.
  auto bad = client().Schedule.UpdateOneID(s.ID).SetName("c").Select("nickname").Save(ctx_);
  EXPECT_EQ(bad.error().message(), "ent: invalid field \"nickname\" for query");
  EXPECT_EQ(bad.error().As<ValidationError>()->Name, "nickname");
  EXPECT_EQ(client().Schedule.Get(ctx_, s.ID)->Name, "b");

  // All four push-settings setters reach the row and come back in the result.
  auto settings = client().ServerChanConfig.Create().SetSendKey("k").Save(ctx_);
  auto updated = client()
                     .ServerChanConfig.UpdateOneID(settings->ID)
                     .SetSendKey("k2")
                     .SetOnTemplate("on")
                     .SetOffTemplate("off")
                     .SetEnabled(true)
                     .Save(ctx_);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->ID, settings->ID);
  EXPECT_EQ(updated->SendKey, "k2");
  EXPECT_TRUE(updated->Enabled);
}

TEST_F(Builders, RecordsUpdateTheirOwnRowAndAreNotTransactional) {
  auto a = Made("a");
  Made("b");
  auto read = client().Schedule.Get(ctx_, a.ID).value();
  read.Name = "stale";
  // A record's Update targets its own key and writes only what is set, so the stale in-memory name
  // is not stored.
  auto updated = read.Update().SetHour(11).Save(ctx_);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->Name, "a");
  EXPECT_EQ(updated->Hour, 11);
  // The old value comes from the record that made the builder, not from the database.
  EXPECT_EQ(read.Update().Mutation().OldName(ctx_).value(), "stale");
  // The other row is untouched, and both still carry creator "u".
  EXPECT_EQ(client().Schedule.Query().Where(schedule::Creator("u")).Count(ctx_).value(), 2);
  try {
    // Unwrap throws Abort for a record read outside a transaction.
    read.Unwrap();
    FAIL() << "no abort";
  } catch (const Abort& e) {
    EXPECT_EQ(e.error().message(), "ent: Schedule is not a transactional entity");
  }
  EXPECT_THROW(ServerChanConfig{}.Unwrap(), Abort);
}

TEST_F(Builders, RecordsOfAListCarryTheClientsDriverAndListsAndOutliveTheList) {
  for (const char* name : {"a", "b", "c"}) Made(name);
  const Config& config = client().config();
  std::vector<Schedule> kept;
  // The second run knows it reads several rows and holds the configuration for them apart.
  for (int run = 0; run < 2; ++run) {
    auto all = client().Schedule.Query().All(ctx_);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 3u);
    for (const Schedule& s : *all) {
      // Every record shares the client's driver, hook and interceptor objects by pointer.
      EXPECT_EQ(s.config.driver.get(), config.driver.get()) << run;
      EXPECT_EQ(s.config.hooks.get(), config.hooks.get()) << run;
      EXPECT_EQ(s.config.inters.get(), config.inters.get()) << run;
    }
    kept.push_back(all->back());
  }
  // A hook added afterwards reaches builders made from the records, as from the client.
  int hooked = 0;
  // This hook is added after the records were read, yet their builders see it.
  client().Use({[&hooked](Mutator next) -> Mutator {
    return [&hooked, next](const Context& ctx, Mutation& m) {
      ++hooked;
      return next(ctx, m);
    };
  }});
  for (Schedule& s : kept) {
    auto updated = s.Update().SetHour(9).Save(ctx_);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    EXPECT_EQ(updated->Hour, 9);
  }
  // One call per update, one update for each run's kept record.
  EXPECT_EQ(hooked, 2);
}

TEST_F(Builders, TheUseCasesUpdateIsOneTransactionOfUpdateAndReadBack) {
  auto s = Made("a");
  // Clears Made's insert so the count below covers only this save.
  log_.clear();
  auto r = debug()
               .Schedule.UpdateOneID(s.ID)
               .SetName("b")
               .SetWeekDays({2})
               .SetHour(1)
               .SetMinute(2)
               .SetOperation(schedule::OperationOff)
               .SetEnabled(true)
               .SetNotifyViaServerChan(true)
               .Save(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string all;
  for (const auto& l : log_) all += l + "\n";
  const auto at = [&](const std::string& part) { return all.find(part); };
  const size_t update = at(
      "UPDATE `schedules` SET `name` = ?, `week_days` = ?, `hour` = ?, `minute` = ?, "
      "`operation` = ?, `enabled` = ?, `notify_via_server_chan` = ? WHERE `schedules`.`uuid` = ?");
  ASSERT_NE(update, std::string::npos) << all;
  const size_t select = at("SELECT `schedules`.`uuid`");
  ASSERT_NE(select, std::string::npos) << all;
  EXPECT_LT(update, select);
  // The update and its read-back run in one transaction, and SET lists only the fields given, in
  // column order.
  EXPECT_EQ(log_.size(), 4u) << all;  // begin, update, read-back, commit
  EXPECT_EQ(r->WeekDays, std::vector<std::int64_t>{2});
}

TEST_F(Builders, UpdateChecksTheOperationBeforeTheKey) {
  // The mutation is built by hand for Mutate, with no key set.
  ScheduleMutation m(client().config(), OpUpdateOne);
  m.SetOperation(schedule::Operation("OFF"));
  Error err = client().Mutate(ctx_, m).error();
  // The operation check runs before the missing-key check.
  EXPECT_EQ(err.As<ValidationError>()->Name, "operation") << err.message();
  m.ResetOperation();
  // With the operation reset, the missing key is what fails.
  EXPECT_EQ(client().Mutate(ctx_, m).error().message(), "ent: missing \"Schedule.id\" for update");
  // Push settings have no operation check, so the missing key fails at once.
  ServerChanConfigMutation c(client().config(), OpUpdateOne);
  EXPECT_EQ(client().Mutate(ctx_, c).error().message(),
            "ent: missing \"ServerChanConfig.id\" for update");
}

// Each case stores raw week days, applies the edits and compares the read-back hour and days.
// Task's hour 5 is the base: two AddHour(2) give 9, a later SetHour(1) drops the increment, and a
// null SetNillableHour keeps AddHour(3) for 8.
TEST_F(Builders, IncrementsAndAppends) {
  struct Case {
    std::string stored_days;
    std::function<void(ScheduleUpdateOne&)> edit;
    std::int64_t hour;
    std::vector<std::int64_t> days;
  } cases[] = {
      {"[1,2]", [](ScheduleUpdateOne& u) { u.AddHour(2).AddHour(2); }, 9, {1, 2}},
      {"[1,2]", [](ScheduleUpdateOne& u) { u.AddHour(2).SetHour(1); }, 1, {1, 2}},
      {"[1,2]",
       [](ScheduleUpdateOne& u) { u.AddHour(3).SetNillableHour(std::nullopt); },
       8,
       {1, 2}},
      {"[1,2]", [](ScheduleUpdateOne& u) { u.AppendWeekDays({3}); }, 5, {1, 2, 3}},
      {"null",
       [](ScheduleUpdateOne& u) {
         // An append to a stored JSON null starts from an empty list.
         u.AppendWeekDays({3, 4});
       },
       5,
       {3, 4}},
      {"[1,2]", [](ScheduleUpdateOne& u) { u.AppendWeekDays({}); }, 5, {1, 2}},
      {"[7]", [](ScheduleUpdateOne& u) { u.SetWeekDays({1}).AppendWeekDays({2}); }, 5, {7, 2}},
      {"[7]", [](ScheduleUpdateOne& u) { u.AppendWeekDays({2}).SetWeekDays({1}); }, 5, {1}},
  };
  for (auto& c : cases) {
    auto s = Made("t");
    // Writes the week days straight to the row as a blob, past the builders.
    Exec("UPDATE schedules SET week_days = ? WHERE uuid = ?",
         {sqlx::ToBlob(c.stored_days), sqlx::Arg(s.ID)});
    auto u = client().Schedule.UpdateOneID(s.ID);
    c.edit(u);
    auto r = u.Save(ctx_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Hour, c.hour) << c.stored_days;
    EXPECT_EQ(r->WeekDays, c.days) << c.stored_days;
  }
}

TEST_F(Builders, AFailedReadBackUndoesTheUpdate) {
  auto s = Made("old");
  // 'abc' is not JSON, so the read-back fails after the update.
  Exec("UPDATE schedules SET week_days = 'abc' WHERE uuid = ?", {sqlx::Arg(s.ID)});
  auto r = client().Schedule.UpdateOneID(s.ID).SetName("new").Save(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("unmarshal field week_days: ", 0), 0u) << r.error().message();
  // The name is still "old": the failed read-back undid the update in the same transaction.
  EXPECT_EQ(sqlx::Plain(Rows("SELECT name FROM schedules")[0][0]), "old");
}

TEST_F(Builders, UpdateManyCountsTheRowsItChanged) {
  Made("a", "alice");
  Made("b", "alice");
  Made("c", "bob");
  // Save returns how many rows changed: none match "nobody", and two are alice's.
  EXPECT_EQ(
      client().Schedule.Update().Where(schedule::Creator("nobody")).SetHour(1).Save(ctx_).value(),
      0);
  EXPECT_EQ(
      client().Schedule.Update().Where(schedule::Creator("alice")).AddMinute(1).Save(ctx_).value(),
      2);
  EXPECT_EQ(client().Schedule.Update().SetEnabled(false).Save(ctx_).value(), 3);
  Client dbg = debug();
  // An update with nothing set issues no statement and counts 0.
  EXPECT_EQ(dbg.Schedule.Update().Save(ctx_).value(), 0);
  EXPECT_EQ(Logged("UPDATE"), 0u);
  // AddMinute(1) raised Task's minute 30 to 31.
  EXPECT_EQ(client().Schedule.Query().Where(schedule::Creator("alice")).First(ctx_)->Minute, 31);
  Error bad =
      client().Schedule.Update().SetOperation(schedule::Operation("Off")).Save(ctx_).error();
  EXPECT_TRUE(IsValidationError(bad));
}

// ---- delete ----

TEST_F(Builders, DeletesCountRowsAndTheOneFormWantsItsRow) {
  // Deleting from an empty table counts 0 and is no error.
  EXPECT_EQ(client().Schedule.Delete().Exec(ctx_).value(), 0);
  auto a = Made("a");
  Made("b");
  Made("c");
  EXPECT_EQ(client().Schedule.DeleteOneID(Uuid::NewRandom().value()).Exec(ctx_).message(),
            "ent: schedule not found");
  // No push settings exist here, so any key is not-found.
  EXPECT_EQ(client().ServerChanConfig.DeleteOneID(3).Exec(ctx_).message(),
            "ent: server_chan_config not found");
  // A predicate that excludes the row makes DeleteOneID not-found, and the row stays.
  EXPECT_TRUE(
      IsNotFound(client().Schedule.DeleteOneID(a.ID).Where(schedule::Creator("bob")).Exec(ctx_)));
  Schedule stale = a;
  stale.Name = "other";
  stale.Creator = "nobody";
  // DeleteOne uses only the record's key, so the edited name and creator do not stop it.
  auto one = client().Schedule.DeleteOne(stale);
  EXPECT_FALSE(one.Exec(ctx_));
  // The row is gone after the first Exec, so a second Exec of the same builder is not-found.
  EXPECT_TRUE(IsNotFound(one.Exec(ctx_)));
  EXPECT_EQ(client().Schedule.Query().Count(ctx_).value(), 2);
  Client dbg = debug();
  // With no predicate the delete removes every row and writes no WHERE.
  EXPECT_EQ(dbg.Schedule.Delete().Exec(ctx_).value(), 2);
  EXPECT_NE(Last("DELETE").find("DELETE FROM `schedules`"), std::string::npos);
  EXPECT_EQ(Last("DELETE").find("WHERE"), std::string::npos);
}

TEST_F(Builders, DeleteOneStatementIsByKey) {
  auto a = Made("a");
  Client dbg = debug();
  // An empty error means the delete succeeded.
  ASSERT_FALSE(dbg.Schedule.DeleteOneID(a.ID).Exec(ctx_));
  EXPECT_NE(Last("DELETE").find("DELETE FROM `schedules` WHERE `schedules`.`uuid` = ?"),
            std::string::npos)
      << Last("DELETE");
}

}  // namespace
}  // namespace lumora::store
