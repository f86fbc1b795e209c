/*
 * Exercises the node operations against a file database with two tables: things, keyed by text
 * with NOT NULL name and n, and autos, with an autoincrement id. Rows are added directly by Insert
 * and read back either through the spec functions or through Raw. ScanValues and Assign stand in
 * for a record's scan and assign functions, and Thing holds one record. Each test builds its specs
 * with these helpers and checks the returned values, the error messages and the stored rows.
 */
#include "internal/store/sqlx/nodes.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/store/sqlx/errors.h"
#include "internal/store/sqlx/testing_util_test.h"

namespace lumora::sqlx {
namespace {

// Shared by every call; no test cancels it or sets a deadline.
const Context kCtx = Context::Background();

// A record of the fixture tables, filled the way the store fills its records.
struct Thing {
  std::string key;
  std::string name;
  std::int64_t n = 0;
  std::string days;
  // Receives any result column other than the four known ones, such as a computed "tenfold".
  std::map<std::string, SqlValue> extra;
};

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens its own file in a fresh temporary directory, so rows never leak between
    // tests.
    drv_ = test::OpenFile(dir_.File("n.db"));
    for (const char* sql :
         {"CREATE TABLE things (`key` text NOT NULL, name text NOT NULL, n integer NOT NULL, "
          "days json, PRIMARY KEY (`key`))",
          "CREATE TABLE autos (id integer PRIMARY KEY AUTOINCREMENT, name text)"})
      ASSERT_TRUE(drv_->Exec(kCtx, sql).ok());
  }

  void Insert(const std::string& key, const std::string& name, std::int64_t n,
              SqlValue days = Blob{}) {
    // The default empty Blob stands for "not given" and becomes "[1,2]"; passing SqlValue() stores
    // NULL instead.
    if (std::get_if<Blob>(&days) && std::get<Blob>(days).empty()) days = ToBlob("[1,2]");
    auto res = drv_->Exec(kCtx, "INSERT INTO things VALUES (?, ?, ?, ?)",
                          {Arg(key), Arg(name), Arg(n), days});
    ASSERT_TRUE(res.ok()) << res.error().message();
  }

  // Holders are chosen by column name; any unknown name gets an AnyValue, which Assign files into
  // extra.
  static std::vector<Holder> ScanValues(const std::vector<std::string>& cols) {
    std::vector<Holder> hs;
    for (const auto& c : cols) {
      if (c == "key" || c == "name")
        hs.emplace_back(NullString{});
      else if (c == "n")
        hs.emplace_back(NullInt64{});
      else if (c == "days")
        hs.emplace_back(Bytes{});
      else
        hs.emplace_back(AnyValue{});
    }
    return hs;
  }
  static Error Assign(Thing& t, const std::vector<std::string>& cols, std::vector<Holder>& hs) {
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i] == "key")
        t.key = std::get<NullString>(hs[i]).value;
      else if (cols[i] == "name")
        t.name = std::get<NullString>(hs[i]).value;
      else if (cols[i] == "n")
        t.n = std::get<NullInt64>(hs[i]).value;
      else if (cols[i] == "days") {
        auto& b = std::get<Bytes>(hs[i]).value;
        t.days.assign(b.begin(), b.end());
        // The text "abc" makes Assign fail, which lets the tests check that assign's error is
        // returned unchanged and that it rolls back an update.
        if (t.days == "abc") return Error("bad days");
      } else {
        t.extra[cols[i]] = std::get<AnyValue>(hs[i]).value;
      }
    }
    return {};
  }

  // The spec reads all four columns with key as the id, and its assign appends one Thing per row
  // to out.
  QuerySpec Query(std::vector<Thing>& out) {
    QuerySpec q;
    q.table = "things";
    q.columns = {"key", "name", "n", "days"};
    q.id = {"key", FieldType::kString, {}};
    q.scan_values = ScanValues;
    q.assign = [&out](const std::vector<std::string>& cols, std::vector<Holder>& hs) {
      out.emplace_back();
      return Assign(out.back(), cols, hs);
    };
    return q;
  }

  // Scans the first column of each row as a string and joins the rows with '|', for example
  // "x1|z12".
  std::string Raw(const std::string& sql) {
    auto rows = drv_->Query(kCtx, sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> s;
    EXPECT_FALSE(ScanList(*rows, s));
    std::string out;
    for (auto& v : s) out += (out.empty() ? "" : "|") + v;
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<Driver> drv_;
};

TEST_F(NodesTest, QueryNodesAppliesPredicatesOrderLimitAndOffset) {
  Insert("a", "x", 1);
  Insert("b", "y", 2);
  Insert("c", "x", 3);
  Insert("d", "x", 4);
  struct Case {
    std::function<void(QuerySpec&)> shape;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {[](QuerySpec&) {}, {"a", "b", "c", "d"}},
      {[](QuerySpec& q) {
         q.predicate = [](Selector& s) {
           // Two Where calls must both hold: name x and n 3 leave only c.
           s.Where(EQ(s.C("name"), Arg("x")));
           s.Where(EQ(s.C("n"), Arg(3)));
         };
       },
       {"c"}},
      {[](QuerySpec& q) { q.order = [](Selector& s) { s.OrderBy({s.C("n") + " DESC"}); }; },
       {"d", "c", "b", "a"}},
      {[](QuerySpec& q) { q.limit = 2; }, {"a", "b"}},
      {[](QuerySpec& q) { q.offset = 3; }, {"d"}},
      {[](QuerySpec& q) { q.limit = 1, q.offset = 1; }, {"b"}},
      {[](QuerySpec& q) { q.limit = 0, q.offset = 0; }, {"a", "b", "c", "d"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<Thing> got;
    QuerySpec q = Query(got);
    cases[i].shape(q);
    ASSERT_FALSE(QueryNodes(kCtx, *drv_, q)) << i;
    std::vector<std::string> keys;
    for (auto& t : got) keys.push_back(t.key);
    EXPECT_EQ(keys, cases[i].keys) << "case " << i;
  }
}

TEST_F(NodesTest, QueryNodesKeepsUnknownColumnsAndStopsOnErrors) {
  Insert("a", "x", 1);
  Insert("b", "y", 2, ToBlob("abc"));
  std::vector<Thing> got;
  QuerySpec q = Query(got);
  q.columns = {"key", "n"};
  // The order hook is used only to add a computed column; row a has n = 1, so tenfold is 10.
  q.order = [](Selector& s) { s.AppendSelect({"n * 10 AS tenfold"}); };
  q.limit = 1;
  ASSERT_FALSE(QueryNodes(kCtx, *drv_, q));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].extra["tenfold"], SqlValue(std::int64_t{10}));

  got.clear();
  QuerySpec bad = Query(got);
  // Row b's days "abc" makes assign fail, and that error comes back as it is.
  EXPECT_EQ(QueryNodes(kCtx, *drv_, bad).message(), "bad days");  // assign's error unchanged

  QuerySpec refused = Query(got);
  refused.predicate = [](Selector& s) { s.AddError(Error("predicate failed")); };
  // The selector's error is returned before any statement reaches the database.
  EXPECT_EQ(QueryNodes(kCtx, *drv_, refused).message(), "predicate failed");

  QuerySpec wrong = Query(got);
  wrong.columns = {"nope"};
  Error err = QueryNodes(kCtx, *drv_, wrong);
  // An unknown column is refused by the database as a DbError.
  ASSERT_NE(err.As<DbError>(), nullptr);
  EXPECT_EQ(err.message(), "no such column: things.nope");
}

TEST_F(NodesTest, QueryNodesFillsEveryRowAfreshFromOneSetOfHolders) {
  // Each row differs from the one before in every way a holder could carry over: a value after
  // a NULL, a NULL after a value, another storage class, a shorter text.
  Insert("a-long-key", "first", 1, ToBlob("[1,2,3]"));
  // A NULL days value after a blob: the holder's valid flag must become false again.
  Insert("b", "x", -2, SqlValue());
  // A text storage class and an empty name, after rows holding blobs and longer values.
  Insert("c", "", 3, std::string("[4]"));
  Insert("dd", "y", 4, SqlValue());
  std::vector<Thing> got;
  QuerySpec q = Query(got);
  int asked = 0;
  q.scan_values = [&asked](const std::vector<std::string>& cols) {
    ++asked;
    return ScanValues(cols);
  };
  std::vector<bool> valid;
  q.assign = [&](const std::vector<std::string>& cols, std::vector<Holder>& hs) {
    valid.push_back(std::get<Bytes>(hs[3]).valid);
    got.emplace_back();
    return Assign(got.back(), cols, hs);
  };
  q.order = [](Selector& s) { s.OrderBy({s.C("key")}); };
  ASSERT_FALSE(QueryNodes(kCtx, *drv_, q));
  // One set of result columns means scan_values is asked for holders once for all four rows.
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::string> keys = {"a-long-key", "b", "c", "dd"};
  const std::vector<std::string> names = {"first", "x", "", "y"};
  const std::vector<std::int64_t> ns = {1, -2, 3, 4};
  const std::vector<std::string> days = {"[1,2,3]", "", "[4]", ""};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, keys[i]);
    EXPECT_EQ(got[i].name, names[i]);
    EXPECT_EQ(got[i].n, ns[i]);
    EXPECT_EQ(got[i].days, days[i]) << i;
  }
  EXPECT_EQ(valid, (std::vector<bool>{true, false, true, false}));
}

TEST_F(NodesTest, QueryNodesMakesRoomForAsManyRowsAsTheStatementLastGave) {
  // Adds keys k1 to k5000 with n equal to the key's number.
  ASSERT_TRUE(drv_->Exec(kCtx,
                         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k "
                         "WHERE i < 5000) INSERT INTO things SELECT 'k' || i, 'n', i, NULL FROM k")
                  .ok());
  // One statement text, bound to different numbers of rows.
  struct Case {
    std::int64_t up_to;
    std::size_t told;  // before the run: what the last complete run gave, at most 4096
  } cases[] = {{3, 0}, {3, 3}, {5000, 3}, {1, 4096}, {2, 1}};
  for (const auto& c : cases) {
    std::vector<Thing> got;
    QuerySpec q = Query(got);
    // The limit is bound as an argument, so every case runs the same statement text.
    q.predicate = [&c](Selector& s) { s.Where(P{s.C("n") + " <= ?", {Arg(c.up_to)}}); };
    std::vector<std::size_t> told;
    q.reserve = [&told](std::size_t n) { told.push_back(n); };
    ASSERT_FALSE(QueryNodes(kCtx, *drv_, q));
    EXPECT_EQ(told, std::vector<std::size_t>{c.told}) << c.up_to;
    EXPECT_EQ(got.size(), std::size_t(c.up_to));
  }
}

TEST_F(NodesTest, CountNodes) {
  Insert("a", "x", 1);
  Insert("b", "x", 2);
  Insert("c", "y", 3);
  std::vector<Thing> unused;
  QuerySpec q = Query(unused);
  q.columns.clear();
  // No columns: the count is over the id column, here key.
  EXPECT_EQ(*CountNodes(kCtx, *drv_, q), 3);
  q.predicate = [](Selector& s) { s.Where(EQ(s.C("name"), Arg("x"))); };
  EXPECT_EQ(*CountNodes(kCtx, *drv_, q), 2);
  q.predicate = nullptr;
  q.columns = {"name"};
  q.unique = true;
  // Distinct names among x, x, y give 2.
  EXPECT_EQ(*CountNodes(kCtx, *drv_, q), 2);
}

TEST_F(NodesTest, CreateOneAndBatch) {
  CreateSpec one{"things",
                 {"key", FieldType::kString, Arg("k1")},
                 {{"name", FieldType::kString, Arg("n")},
                  {"n", FieldType::kInt64, Arg(5)},
                  {"days", FieldType::kJson, ToBlob("null")}}};
  ASSERT_FALSE(CreateNode(kCtx, *drv_, one));
  // A JSON "null" given as a blob is stored as a blob, not as NULL.
  EXPECT_EQ(Raw("SELECT key || name || n || typeof(days) FROM things"), "k1n5blob");
  Error dup = CreateNode(kCtx, *drv_, one);
  // Inserting the same key again must fail with a constraint error.
  EXPECT_TRUE(IsConstraintError(dup)) << dup.message();

  CreateSpec a1{"autos", {"id", FieldType::kInt64, {}}, {{"name", FieldType::kString, Arg("p")}}};
  ASSERT_FALSE(CreateNode(kCtx, *drv_, a1));
  // The NULL id is left out of the INSERT and read back through RETURNING.
  EXPECT_EQ(a1.id.value, SqlValue(std::int64_t{1}));

  std::vector<CreateSpec> batch;
  for (const char* name : {"q", "r", "s"})
    batch.push_back(
        {"autos", {"id", FieldType::kInt64, {}}, {{"name", FieldType::kString, Arg(name)}}});
  ASSERT_FALSE(BatchCreate(kCtx, *drv_, batch));
  for (size_t i = 0; i < batch.size(); ++i) {
    // Keys 2, 3 and 4 are handed out in the order of the specs.
    EXPECT_EQ(batch[i].id.value, SqlValue(std::int64_t(i + 2)));
    auto rows = drv_->Query(kCtx, "SELECT name FROM autos WHERE id = ?", {batch[i].id.value});
    std::vector<std::string> name;
    ASSERT_FALSE(ScanList(*rows, name));
    EXPECT_EQ(name, std::vector<std::string>{std::get<std::string>(batch[i].fields[0].value)});
  }

  // Columns: the union, sorted; one item lacking a column writes NULL there, which this
  // NOT NULL table refuses: nothing of the batch is written.
  std::vector<CreateSpec> things = {
      {"things",
       {"key", FieldType::kString, Arg("k2")},
       {{"name", FieldType::kString, Arg("a")}, {"n", FieldType::kInt64, Arg(1)}}},
      {"things", {"key", FieldType::kString, Arg("k3")}, {{"name", FieldType::kString, Arg("b")}}},
  };
  Error err = BatchCreate(kCtx, *drv_, things);
  // The failure is wrapped with the table prefix and carries the database's message.
  EXPECT_EQ(err.message(),
            "insert nodes to table \"things\": NOT NULL constraint failed: things.n");
  EXPECT_FALSE(IsConstraintError(err));
  // Only k1 remains, so the failed batch wrote none of its rows.
  EXPECT_EQ(Raw("SELECT count(*) FROM things"), "1");

  std::vector<CreateSpec> dups = {things[0], things[0]};
  // A second n in one spec: the later value, 2, is the one bound.
  dups[1].fields.push_back({"n", FieldType::kInt64, Arg(2)});
  // The union of columns now also includes days, bound as NULL in both rows.
  dups[0].fields.push_back({"days", FieldType::kJson, {}});
  err = BatchCreate(kCtx, *drv_, dups);
  // Both rows carry key k2, so the primary key refuses the batch.
  EXPECT_TRUE(IsConstraintError(err)) << err.message();
  EXPECT_NE(err.message().find("insert nodes to table \"things\": UNIQUE constraint failed"),
            std::string::npos);

  std::vector<CreateSpec> mixed = {batch[0], a1};
  // One spec with a given id and one with an auto id cannot share a batch.
  mixed[1].id.value = SqlValue();
  EXPECT_EQ(BatchCreate(kCtx, *drv_, mixed).message(), "inconsistent id values for batch insert");
}

TEST_F(NodesTest, UpdateAndDeleteMany) {
  Insert("a", "x", 1);
  Insert("b", "y", 2);
  UpdateSpec nothing{"things"};
  // Nothing to assign: no statement is sent and the count is 0.
  EXPECT_EQ(*UpdateNodes(kCtx, *drv_, nothing), 0);

  UpdateSpec u{"things"};
  u.set = {{"name", Arg("z")}};
  u.add = {{"n", 10}};
  u.predicate = [](Selector& s) { s.Where(EQ(s.C("key"), Arg("b"))); };
  EXPECT_EQ(*UpdateNodes(kCtx, *drv_, u), 1);
  // Only b changes: name y becomes z and n goes from 2 to 12.
  EXPECT_EQ(Raw("SELECT name || n FROM things ORDER BY rowid"), "x1|z12");
  u.predicate = nullptr;
  EXPECT_EQ(*UpdateNodes(kCtx, *drv_, u), 2);
  // Without a predicate both rows change: a becomes z11 and b becomes z22.
  EXPECT_EQ(Raw("SELECT name || n FROM things ORDER BY rowid"), "z11|z22");

  DeleteSpec d{"things", [](Selector& s) { s.Where(EQ(s.C("key"), Arg("nope"))); }};
  EXPECT_EQ(*DeleteNodes(kCtx, *drv_, d), 0);
  d.predicate = [](Selector& s) { s.Where(EQ(s.C("key"), Arg("a"))); };
  EXPECT_EQ(*DeleteNodes(kCtx, *drv_, d), 1);
  DeleteSpec all{"things"};
  // With no predicate every remaining row, here only b, is deleted.
  EXPECT_EQ(*DeleteNodes(kCtx, *drv_, all), 1);
  DeleteSpec refused{"things", [](Selector& s) { s.AddError(Error("no")); }};
  Insert("c", "x", 1);
  // The predicate's error stops the delete, so c is still there.
  EXPECT_EQ(DeleteNodes(kCtx, *drv_, refused).error().message(), "no");
  EXPECT_EQ(Raw("SELECT count(*) FROM things"), "1");
}

TEST_F(NodesTest, UpdateOneWithReadBack) {
  Insert("a", "x", 1);
  Insert("b", "y", 2, ToBlob("abc"));
  auto spec = [&](Thing& out, const std::string& key) {
    // The key column is key; the read-back takes key, name and n.
    UpdateSpec u{"things", {"key", FieldType::kString, Arg(key)}};
    u.columns = {"key", "name", "n"};
    u.scan_values = ScanValues;
    u.assign = [&out](const std::vector<std::string>& cols, std::vector<Holder>& hs) {
      return Assign(out, cols, hs);
    };
    return u;
  };
  {
    Thing t;
    UpdateSpec u = spec(t, "a");
    u.set = {{"name", Arg("new")}};
    u.add = {{"n", 4}};
    ASSERT_FALSE(UpdateNode(kCtx, *drv_, u));
    // The name becomes "new" and n goes from 1 to 5 (1 + 4).
    EXPECT_EQ(t.key + t.name + std::to_string(t.n), "anew5");
  }
  {
    // A predicate that excludes the row: not found, nothing changed.
    Thing t;
    UpdateSpec u = spec(t, "a");
    u.set = {{"name", Arg("other")}};
    u.predicate = [](Selector& s) { s.Where(EQ(s.C("n"), Arg(99))); };
    Error err = UpdateNode(kCtx, *drv_, u);
    ASSERT_NE(err.As<NotFoundError>(), nullptr) << err.message();
    // The message names the key value and the table.
    EXPECT_EQ(err.message(), "record with id a not found in table things");
    // Nothing to set: read back by the key whatever the predicates say.
    UpdateSpec read = spec(t, "a");
    read.predicate = u.predicate;
    ASSERT_FALSE(UpdateNode(kCtx, *drv_, read));
    // The failed update before it left the stored name at "new".
    EXPECT_EQ(t.name, "new");
  }
  {
    // A predicate that holds but changes nothing new still counts as found.
    Thing t;
    UpdateSpec u = spec(t, "a");
    u.set = {{"name", Arg("new")}};
    u.predicate = [](Selector& s) { s.Where(EQ(s.C("n"), Arg(5))); };
    // The stored name is already "new", and the EXISTS check finds the row, so this succeeds.
    EXPECT_FALSE(UpdateNode(kCtx, *drv_, u));
  }
  {
    Thing t;
    UpdateSpec u = spec(t, "zzz");
    // Nothing to set: the read-back finds no row with key zzz.
    EXPECT_NE(UpdateNode(kCtx, *drv_, u).As<NotFoundError>(), nullptr);
  }
  {
    // A failed read-back undoes the update.
    Thing t;
    UpdateSpec u = spec(t, "b");
    u.columns.push_back("days");
    u.set = {{"name", Arg("changed")}};
    // Assign fails on b's days "abc", so the transaction rolls the name change back.
    EXPECT_EQ(UpdateNode(kCtx, *drv_, u).message(), "bad days");
    EXPECT_EQ(Raw("SELECT name FROM things WHERE key = 'b'"), "y");
    // A holder that cannot take the column: the scan failure is wrapped.
    UpdateSpec scan = spec(t, "b");
    scan.columns = {"name"};
    scan.scan_values = [](const std::vector<std::string>&) {
      // A NullInt64 holder for the text column name makes Scan fail.
      return std::vector<Holder>{NullInt64{}};
    };
    scan.set = {{"name", Arg("changed")}};
    Error err = UpdateNode(kCtx, *drv_, scan);
    EXPECT_EQ(err.message().rfind("failed scanning rows: sqlx: scan column 0", 0), 0u)
        << err.message();
    // The scan failure also rolls the update back.
    EXPECT_EQ(Raw("SELECT name FROM things WHERE key = 'b'"), "y");
  }
}

TEST_F(NodesTest, JsonAppend) {
  struct Case {
    SqlValue stored;
    std::vector<std::int64_t> append;
    // A plain Set of days to "[1]" runs in the same statement.
    bool plain_set;  // a plain assignment of the column in the same statement
    std::string want;
  };
  // Cases: append to an array; a JSON null becomes the values; a NULL column becomes the values;
  // the append replaces the plain set; no values leave the plain set in place.
  std::vector<Case> cases = {
      {ToBlob("[1,2]"), {3}, false, "[1,2,3]"}, {ToBlob("null"), {3, 4}, false, "[3,4]"},
      {SqlValue(), {5}, false, "[5]"},          {ToBlob("[7]"), {2}, true, "[7,2]"},
      {ToBlob("[7]"), {}, true, "[1]"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    // A case's SqlValue() is not a Blob, so Insert stores it as NULL.
    Insert(key, "x", 0, cases[i].stored);
    UpdateSpec u{"things"};
    if (cases[i].plain_set) u.set = {{"days", ToBlob("[1]")}};
    u.modifiers = {JsonAppend("days", cases[i].append)};
    u.predicate = [key](Selector& s) { s.Where(EQ(s.C("key"), Arg(key))); };
    auto n = UpdateNodes(kCtx, *drv_, u);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // The stored blob is cast to text so it can be compared with compact JSON.
    EXPECT_EQ(Raw("SELECT CAST(days AS TEXT) FROM things WHERE key = '" + key + "'"), cases[i].want)
        << "case " << i;
  }
}

}  // namespace
}  // namespace lumora::sqlx
