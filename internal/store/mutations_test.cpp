/*
 * Tests change sets in isolation and then against a test store. The isolated tests check that set,
 * increment and append keep each other consistent, and that the by-name operations refuse a wrong
 * name or type with a message naming the field. They also check that Op values print and test as
 * bit sets. The store tests check where a change set's IDs come from, either held directly or
 * found by a query.
 */
#include "internal/store/mutations.h"

#include <gtest/gtest.h>

#include "internal/store/store_test_util.h"

namespace lumora::store {
namespace {

TEST(ChangeSets, IncrementsAndAppendsKeepTheirInvariants) {
  ScheduleMutation m(Config{}, OpUpdateOne);
  m.SetHour(7);
  m.AddHour(2);
  // A set hour and a pending increment of it coexist.
  EXPECT_EQ(m.Hour(), (std::pair<std::int64_t, bool>{7, true}));
  EXPECT_EQ(m.AddedHour(), (std::pair<std::int64_t, bool>{2, true}));
  // Only hour is listed, because minute has no increment yet.
  EXPECT_EQ(m.AddedFields(), (std::vector<std::string>{"hour"}));
  // Setting again drops the pending increment.
  m.SetHour(1);
  EXPECT_FALSE(m.AddedHour().second);
  m.AddMinute(2);
  m.AddMinute(2);
  EXPECT_EQ(m.AddedMinute().first, 4);
  // The by-name read returns the same accumulated 4, as an int64 inside std::any.
  EXPECT_EQ(std::any_cast<std::int64_t>(m.AddedField("minute").first), 4);
  EXPECT_FALSE(m.AddedField("hour").second);
  m.ResetMinute();
  EXPECT_FALSE(m.AddedMinute().second);

  ScheduleMutation days(Config{}, OpUpdate);
  EXPECT_FALSE(days.AppendedWeekDays().second);
  days.AppendWeekDays({});
  EXPECT_FALSE(days.AppendedWeekDays().second);
  days.AppendWeekDays({3});
  // An append alone does not make week_days a set field, so Fields stays empty.
  EXPECT_TRUE(days.Fields().empty());
  days.SetWeekDays({1});
  EXPECT_FALSE(days.AppendedWeekDays().second);
  days.AppendWeekDays({4});
  EXPECT_TRUE(days.WeekDays().second);
  days.ResetWeekDays();
  EXPECT_FALSE(days.AppendedWeekDays().second);
  EXPECT_FALSE(days.WeekDays().second);

  ScheduleMutation order(Config{}, OpCreate);
  order.SetHour(1);
  order.SetName("n");
  // Fields follows schema order, not call order: name comes before hour even though hour was set
  // first.
  EXPECT_EQ(order.Fields(), (std::vector<std::string>{"name", "hour"}));
}

TEST(ChangeSets, GenericOperationsTypeCheckAndNameWhatTheyRefuse) {
  ScheduleMutation m(Config{}, OpUpdate);
  struct Case {
    Error err;
    std::string message;
  } cases[] = {
      {m.SetField("operation", Value(std::string("on"))),
       "unexpected type string for field operation"},
      {m.SetField("hour", Value(5)), "unexpected type int for field hour"},
      {m.SetField("id", Value(Uuid{})), "unknown Schedule field id"},
      {m.AddField("name", Value(std::int64_t{1})), "unknown Schedule numeric field name"},
      {m.AddField("hour", Value(std::string("1"))), "unexpected type string for field hour"},
      {m.ClearField("name"), "unknown Schedule nullable field name"},
      {m.ClearEdge("owner"), "unknown Schedule unique edge owner"},
      {m.ResetEdge("owner"), "unknown Schedule edge owner"},
      {m.ResetField("nickname"), "unknown Schedule field nickname"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.message);
  EXPECT_TRUE(m.Fields().empty());
  EXPECT_FALSE(m.AddedHour().second);

  EXPECT_FALSE(m.SetField("operation", Value(schedule::OperationOff)));
  EXPECT_FALSE(m.SetField("week_days", Value(std::vector<std::int64_t>{1, 2})));
  EXPECT_FALSE(m.AddField("hour", Value(std::int64_t{3})));
  EXPECT_EQ(std::any_cast<schedule::Operation>(m.Field("operation").first), schedule::OperationOff);
  EXPECT_FALSE(m.Field("creator").second);
  EXPECT_FALSE(m.Field("uuid").second);
  // Again schema order: week_days is listed before operation.
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"week_days", "operation"}));
  EXPECT_FALSE(m.ResetField("operation"));
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"week_days"}));
  // m is an OpUpdate, so old values are refused. An unknown name still gets its own message
  // instead.
  EXPECT_EQ(m.OldField(Context::Background(), "name").error().message(),
            "OldName is only allowed on UpdateOne operations");
  EXPECT_EQ(m.OldField(Context::Background(), "x").error().message(), "unknown Schedule field x");

  ServerChanConfigMutation c(Config{}, OpUpdateOne);
  EXPECT_EQ(c.AddField("enabled", Value(true)).message(),
            "unknown ServerChanConfig numeric field enabled");
  EXPECT_EQ(c.ClearField("send_key").message(), "unknown ServerChanConfig nullable field send_key");
  EXPECT_EQ(c.SetField("enabled", Value(1)).message(), "unexpected type int for field enabled");
  // c is an UpdateOne, but no id was ever set, so there is nothing to load old values from.
  EXPECT_EQ(c.OldField(Context::Background(), "send_key").error().message(),
            "OldSendKey requires an ID field in the mutation");
  EXPECT_EQ(c.Type(), "ServerChanConfig");
}

TEST(ChangeSets, OpNames) {
  EXPECT_EQ(String(OpCreate), "OpCreate");
  EXPECT_EQ(String(OpDeleteOne), "OpDeleteOne");
  // A value with no name prints as its decimal inside Op(...).
  EXPECT_EQ(String(Op(32)), "Op(32)");
  // Is asks for any shared bit, so one member of a union is enough.
  EXPECT_TRUE(Is(OpUpdateOne, OpUpdate | OpUpdateOne));
  EXPECT_FALSE(Is(OpCreate, OpUpdate | OpDelete));
}

class ChangeSetIDs : public testing::StoreTest {};

TEST_F(ChangeSetIDs, IdsComeFromTheChangeSetOrFromAQuery) {
  const Uuid id = Uuid::NewRandom().value();
  Client dbg = debug();
  // DeleteOneID puts the id in the change set, so IDs returns it without a query, and the log
  // stays empty.
  auto one = dbg.Schedule.DeleteOneID(id);
  log_.clear();
  EXPECT_EQ(one.Mutation().IDs(ctx_).value(), std::vector<Uuid>{id});
  EXPECT_TRUE(log_.empty());
  // A create has no ids to report yet.
  EXPECT_EQ(client().Schedule.Create().Mutation().IDs(ctx_).error().message(),
            "IDs is not allowed on OpCreate operations");
  auto made = client().ServerChanConfig.Create().SetSendKey("k").Save(ctx_);
  ASSERT_TRUE(made.ok());
  auto many = client().ServerChanConfig.Update();
  // An update with no predicates queries for every matching id, which here is just the record
  // created above.
  EXPECT_EQ(many.Mutation().IDs(ctx_).value(), std::vector<std::int64_t>{made->ID});
  // The predicate matches no row, so the queried list is empty.
  many.Where(serverchanconfig::ID(made->ID + 1));
  EXPECT_TRUE(many.Mutation().IDs(ctx_)->empty());
}

}  // namespace
}  // namespace lumora::store
