/*
 * Tests the store client against the database set up by the StoreTest fixture. Covered here: which
 * driver names Open accepts, a client with no driver, not-found errors from Get, and how Mutate
 * routes a change set by its type and operation. The rest checks that Mutate works on the caller's
 * own change set, the order and sharing of hooks, how the hook pipeline guards what hooks pass on
 * and return, when old values may be read, and MapCreateBulk. Each fixture test uses client(), or
 * debug() when it needs the statement log in log_.
 */
#include "internal/store/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/store_test_util.h"

namespace lumora::store {
namespace {

using testing::StoreTest;

// Returns an unsaved Schedule create builder with every field that has no default already set.
// Operation, enabled, notify and id are filled by defaults() at Save. Returning the builder lets a
// test make it before adding hooks and save it later.
ScheduleCreate Task(const ScheduleClient& c, std::string name, std::string creator = "u") {
  auto b = c.Create();
  b.SetName(std::move(name))
      .SetCreator(std::move(creator))
      .SetWeekDays({1})
      .SetHour(8)
      .SetMinute(30)
      .SetAllowEditByOthers(false);
  return b;
}

// Counts the log lines that contain part anywhere, for example the SELECT statements printed by
// the debug driver.
size_t Count(const std::vector<std::string>& log, const std::string& part) {
  return std::count_if(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Names are matched exactly, so "SQLite3" is refused as unsupported. "mysql" is a known name, yet
// Open still fails because that driver is not available here; its message names mysql and is not
// the unsupported-driver message.
TEST(Open, AcceptsOnlyTheThreeDriverNames) {
  EXPECT_EQ(Open("SQLite3", "file:x.db").error().message(), "unsupported driver: \"SQLite3\"");
  EXPECT_EQ(Open("oracle", "x").error().message(), "unsupported driver: \"oracle\"");
  auto mysql = Open("mysql", "x");
  ASSERT_FALSE(mysql.ok());
  EXPECT_NE(mysql.error().message().find("mysql"), std::string::npos);
  EXPECT_EQ(mysql.error().message().find("unsupported driver"), std::string::npos);
}

// NewClient with no options has no driver. The query comes back as an error value, and Close on it
// reports no error.
TEST(NewClient, WithoutADriverFailsItsStatementsInsteadOfCrashing) {
  Client c = NewClient();
  auto all = c.Schedule.Query().All(Context::Background());
  EXPECT_FALSE(all.ok());
  EXPECT_FALSE(c.Close());
}

class ClientTest : public StoreTest {};

// A random Uuid for Schedule and the int64 id 42 for ServerChanConfig both give NotFoundError,
// with the record's snake-case label in the message and in the label field. GetX throws Abort
// instead of returning the error.
TEST_F(ClientTest, GetOfAMissingIdIsNotFoundWithTheRecordsLabel) {
  auto s = client().Schedule.Get(ctx_, Uuid::NewRandom().value());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsNotFound(s.error()));
  EXPECT_EQ(s.error().message(), "ent: schedule not found");
  auto c = client().ServerChanConfig.Get(ctx_, 42);
  EXPECT_EQ(c.error().message(), "ent: server_chan_config not found");
  EXPECT_EQ(c.error().As<NotFoundError>()->label, "server_chan_config");
  EXPECT_THROW(client().ServerChanConfig.GetX(ctx_, 42), Abort);

  auto made = Task(client().Schedule, "a").Save(ctx_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto got = client().Schedule.Get(ctx_, made->ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Name, "a");
}

// Other implements Mutation but belongs to neither record, so Mutate refuses it by its type. Each
// interface method is a stub, because only the type is looked at.
TEST_F(ClientTest, MutateRoutesByChangeSetAndRefusesOthers) {
  struct Other : Mutation {
    Error AddField(std::string_view, const Value&) override { return {}; }
    std::vector<std::string> AddedEdges() const override { return {}; }
    std::pair<Value, bool> AddedField(std::string_view) const override { return {}; }
    std::vector<std::string> AddedFields() const override { return {}; }
    std::vector<Value> AddedIDs(std::string_view) const override { return {}; }
    Error ClearEdge(std::string_view) override { return {}; }
    Error ClearField(std::string_view) override { return {}; }
    std::vector<std::string> ClearedEdges() const override { return {}; }
    std::vector<std::string> ClearedFields() const override { return {}; }
    bool EdgeCleared(std::string_view) const override { return false; }
    std::pair<Value, bool> Field(std::string_view) const override { return {}; }
    bool FieldCleared(std::string_view) const override { return false; }
    std::vector<std::string> Fields() const override { return {}; }
    Result<Value> OldField(const Context&, std::string_view) const override { return Value(); }
    store::Op Op() const override { return OpCreate; }
    std::vector<std::string> RemovedEdges() const override { return {}; }
    std::vector<Value> RemovedIDs(std::string_view) const override { return {}; }
    Error ResetEdge(std::string_view) override { return {}; }
    Error ResetField(std::string_view) override { return {}; }
    Error SetField(std::string_view, const Value&) override { return {}; }
    std::string Type() const override { return "Other"; }
  } other;
  auto r = client().Mutate(ctx_, other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("ent: unknown mutation type ", 0), 0u);

  // An op value that is none of the single operations is refused. It is printed by its number,
  // such as Op(32) here, or the combined OpCreate | OpDelete at the next check.
  ScheduleMutation odd(client().config(), Op(32));
  EXPECT_EQ(client().Mutate(ctx_, odd).error().message(),
            "ent: unknown Schedule mutation op: \"Op(32)\"");
  ServerChanConfigMutation odd2(client().config(), OpCreate | OpDelete);
  EXPECT_EQ(client().Mutate(ctx_, odd2).error().message(),
            "ent: unknown ServerChanConfig mutation op: \"Op(9)\"");

  // A valid create through Mutate saves a row and returns the record as a Value. Here it is the
  // first row of the table and gets id 1.
  ServerChanConfigMutation create(client().config(), OpCreate);
  create.SetSendKey("k");
  auto made = client().Mutate(ctx_, create);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(std::any_cast<ServerChanConfig>(*made).ID, 1);
}

// The client-wide hook records the address of the change set it is given. Comparing that address
// with the local change set proves that Mutate passes the caller's own object down the chain. That
// is why done, the new id and the defaults filled during the save can all be read from create
// afterwards.
TEST_F(ClientTest, MutateWorksOnTheCallersChangeSet) {
  const Mutation* seen = nullptr;
  client().Use({[&seen](Mutator next) -> Mutator {
    return [&seen, next](const Context& c, Mutation& m) {
      seen = &m;
      return next(c, m);
    };
  }});

  ScheduleMutation create(client().config(), OpCreate);
  create.SetName("a");
  create.SetCreator("u");
  create.SetWeekDays({1});
  create.SetHour(8);
  create.SetMinute(30);
  create.SetAllowEditByOthers(false);
  auto made = client().Mutate(ctx_, create);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const Uuid id = std::any_cast<Schedule>(*made).ID;
  EXPECT_EQ(seen, &create);
  EXPECT_TRUE(create.done());
  EXPECT_EQ(create.ID(), std::pair(id, true));
  EXPECT_EQ(create.Operation().first, schedule::OperationOn);  // the defaults were filled in

  ServerChanConfigMutation settings(client().config(), OpCreate);
  settings.SetSendKey("k");
  ASSERT_TRUE(client().Mutate(ctx_, settings).ok());
  EXPECT_EQ(settings.ID(), std::pair(std::int64_t{1}, true));

  // Old values are refused once the caller's change set is saved, not read from the new row.
  ScheduleMutation update(client().config(), OpUpdateOne);
  // withID makes this an update of one known row.
  update.withID(id);
  update.SetName("b");
  ASSERT_TRUE(client().Mutate(ctx_, update).ok());
  EXPECT_EQ(seen, &update);
  EXPECT_TRUE(update.done());
  // The update ran without reading old values first, so after the save OldName refuses rather than
  // returning the new row's name.
  EXPECT_EQ(update.OldName(ctx_).error().message(),
            "querying old value for OldName: querying old values post mutation is not allowed");

  ScheduleMutation remove(client().config(), OpDelete);
  // A plain delete takes its rows from the predicate, here the one row just created, which leaves
  // the table empty.
  remove.Where(schedule::ID(id));
  ASSERT_TRUE(client().Mutate(ctx_, remove).ok());
  EXPECT_TRUE(remove.done());
  EXPECT_EQ(client().Schedule.Query().Count(ctx_).value(), 0);
}

TEST_F(ClientTest, ADeleteOneChangeSetNeverReachesOtherRows) {
  auto a = Task(client().Schedule, "a").Save(ctx_);
  auto b = Task(client().Schedule, "b").Save(ctx_);
  ASSERT_TRUE(a.ok() && b.ok());
  // Made as a delete of many rows, then turned into a delete-one: no key predicate yet.
  ScheduleMutation m(client().config(), OpDelete);
  m.SetID(a->ID);
  m.SetOp(OpDeleteOne);
  auto n = client().Mutate(ctx_, m);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The result of a delete is the number of rows removed, as an int64.
  EXPECT_EQ(std::any_cast<std::int64_t>(*n), 1);
  auto left = client().Schedule.Query().All(ctx_);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, b->ID);

  // The row is gone: no error, nothing deleted.
  ScheduleMutation again(client().config(), OpDelete);
  again.SetID(a->ID);
  again.SetOp(OpDeleteOne);
  // Deleting the same id again is not an error, and the count is 0.
  EXPECT_EQ(std::any_cast<std::int64_t>(*client().Mutate(ctx_, again)), 0);
  // Without an id there is no row to choose: refused, nothing deleted.
  ScheduleMutation none(client().config(), OpDelete);
  none.SetOp(OpDeleteOne);
  EXPECT_FALSE(client().Mutate(ctx_, none).ok());
  // Row b is still the only one left.
  EXPECT_EQ(client().Schedule.Query().Count(ctx_).value(), 1);
}

// Hooks are wrapped so that the first hook in the list is the outermost, which gives the trace
// A-in, B-in, B-out, A-out. The early builder was made before Use and runs no hooks, so a builder
// keeps the hooks that existed when it was created.
TEST_F(ClientTest, HooksRunInListOrderAndOnlyForBuildersMadeAfterThem) {
  std::vector<std::string> trace;
  auto hook = [&trace](std::string name) -> Hook {
    return [&trace, name](Mutator next) -> Mutator {
      return [&trace, name, next](const Context& c, Mutation& m) -> Result<Value> {
        trace.push_back(name + "-in");
        auto r = next(c, m);
        trace.push_back(name + "-out");
        return r;
      };
    };
  };
  auto early = Task(client().Schedule, "early");
  client().Use({hook("A"), hook("B")});
  ASSERT_TRUE(early.Save(ctx_).ok());
  EXPECT_TRUE(trace.empty());
  // Through a client made by Debug, which shares the lists.
  ASSERT_TRUE(Task(debug().Schedule, "late").Save(ctx_).ok());
  EXPECT_EQ(trace, (std::vector<std::string>{"A-in", "B-in", "B-out", "A-out"}));
  trace.clear();
  // Client-wide Use adds the hooks to both records, so a ServerChanConfig save also leaves four
  // trace entries.
  ASSERT_TRUE(client().ServerChanConfig.Create().SetSendKey("k").Save(ctx_).ok());
  EXPECT_EQ(trace.size(), 4u);
}

// The first hook passes on a ServerChanConfig change set where a Schedule one is expected, and the
// save fails with the unexpected-mutation-type message.
TEST_F(ClientTest, HookPipelineChecksWhatTheHooksHandOnAndReturn) {
  auto made = Task(client().Schedule, "a").Save(ctx_);
  ASSERT_TRUE(made.ok());
  client().Schedule.Use({[this](Mutator next) -> Mutator {
    return [this, next](const Context& c, Mutation&) -> Result<Value> {
      ServerChanConfigMutation other(client().config(), OpCreate);
      return next(c, other);
    };
  }});
  auto r = Task(client().Schedule, "b").Save(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("unexpected mutation type ", 0), 0u);

  // fresh shares the fixture's driver but has its own hook lists. Its hook returns an empty Value
  // without calling next, so Save finds no record and reports a nil node type.
  Client fresh = NewClient({Driver(client().config().driver)});
  fresh.ServerChanConfig.Use({[](Mutator) -> Mutator {
    return [](const Context&, Mutation&) -> Result<Value> { return Value(); };
  }});
  auto empty = fresh.ServerChanConfig.Create().SetSendKey("k").Save(ctx_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message().rfind("unexpected node type <nil> returned from ", 0), 0u)
      << empty.error().message();
  // Neither a value nor an error from the chain: the same wrong-node failure, for every save.
  Client silent = NewClient({Driver(client().config().driver)});
  silent.Schedule.Use({[](Mutator next) -> Mutator {
    return [next](const Context& c, Mutation& m) -> Result<Value> {
      if (auto r = next(c, m); !r.ok()) return r;
      return Error();
    };
  }});
  const std::string none = "unexpected node type <nil> returned from store::ScheduleMutation";
  // The same message comes from create, update-one, update and delete-one. The delete-one
  // builder's Exec returns a bare Error instead of a Result.
  EXPECT_EQ(Task(silent.Schedule, "c").Save(ctx_).error().message(), none);
  EXPECT_EQ(silent.Schedule.UpdateOneID(made->ID).SetHour(2).Save(ctx_).error().message(), none);
  EXPECT_EQ(silent.Schedule.Update().SetHour(3).Save(ctx_).error().message(), none);
  EXPECT_EQ(silent.Schedule.DeleteOneID(made->ID).Exec(ctx_).message(), none);
  // A default-constructed Hook is refused when the chain is built, with "ent: uninitialized hook",
  // before any statement runs.
  fresh.ServerChanConfig.Use({Hook()});
  EXPECT_EQ(fresh.ServerChanConfig.Delete().Exec(ctx_).error().message(),
            "ent: uninitialized hook");
}

// Through the debug client, two OldName calls before the save add only one SELECT to the log, so
// the old row is fetched once and kept.
TEST_F(ClientTest, OldValuesAreReadOnceAndNotAfterTheSave) {
  auto made = Task(client().Schedule, "before").Save(ctx_);
  ASSERT_TRUE(made.ok());
  Client dbg = debug();
  auto upd = dbg.Schedule.UpdateOneID(made->ID);
  upd.SetName("after");
  const size_t selects = Count(log_, "SELECT");
  EXPECT_EQ(upd.Mutation().OldName(ctx_).value(), "before");
  EXPECT_EQ(upd.Mutation().OldName(ctx_).value(), "before");
  EXPECT_EQ(Count(log_, "SELECT"), selects + 1);
  ASSERT_TRUE(upd.Save(ctx_).ok());
  // OldHour still answers after the save, from the row fetched by the earlier OldName. Its value 8
  // is the hour that Task set.
  EXPECT_EQ(upd.Mutation().OldHour(ctx_).value(), 8);

  // This builder read no old value before saving, so afterwards Old* is refused. The message wraps
  // a cause that carries the bare reason.
  auto late = client().Schedule.UpdateOneID(made->ID);
  ASSERT_TRUE(late.SetHour(9).Save(ctx_).ok());
  auto old = late.Mutation().OldName(ctx_);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(),
            "querying old value for OldName: querying old values post mutation is not allowed");
  EXPECT_EQ(old.error().cause().message(), "querying old values post mutation is not allowed");

  // Old* works only on UpdateOne change sets. A create and a many-row update both refuse it, with
  // the getter's name in the message.
  EXPECT_EQ(client().Schedule.Create().Mutation().OldName(ctx_).error().message(),
            "OldName is only allowed on UpdateOne operations");
  EXPECT_EQ(client().ServerChanConfig.Update().Mutation().OldSendKey(ctx_).error().message(),
            "OldSendKey is only allowed on UpdateOne operations");
  // By record: the record itself, whatever done says.
  auto by_record = client().Schedule.UpdateOne(*made);
  ASSERT_TRUE(by_record.SetMinute(1).Save(ctx_).ok());
  EXPECT_EQ(by_record.Mutation().OldMinute(ctx_).value(), 30);
}

// MapCreateBulk calls the set function for each index while it builds, so indices 0, 1 and 2 are
// seen before Save. The saved records come back in input order, so index 2 is "z".
TEST_F(ClientTest, MapCreateBulkCallsTheSetFunctionInOrder) {
  std::vector<int> seen;
  std::vector<std::string> names = {"x", "y", "z"};
  auto bulk = client().Schedule.MapCreateBulk(names, [&](ScheduleCreate& b, int i) {
    seen.push_back(i);
    b.SetName(names[i])
        .SetCreator("u")
        .SetWeekDays({})
        .SetHour(1)
        .SetMinute(1)
        .SetAllowEditByOthers(true);
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  auto saved = bulk.Save(ctx_);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_EQ((*saved)[2].Name, "z");
  // A value that is not a vector, such as the int 7, gives a bulk builder whose Save fails with a
  // message naming the type.
  auto wrong = client().ServerChanConfig.MapCreateBulk(7, [](ServerChanConfigCreate&, int) {});
  EXPECT_EQ(wrong.Save(ctx_).error().message(),
            "calling to ServerChanConfigClient.MapCreateBulk with wrong type int, need slice");
}

}  // namespace
}  // namespace lumora::store
