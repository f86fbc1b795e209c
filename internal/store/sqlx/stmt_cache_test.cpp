#include "internal/store/sqlx/stmt_cache.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/store/sqlx/db.h"
#include "internal/store/sqlx/driver.h"
#include "internal/store/sqlx/schema.h"
#include "internal/store/sqlx/sqlite_util.h"
#include "internal/store/sqlx/testing_util_test.h"

namespace lumora::sqlx {
namespace {

using detail::Lent;
using detail::StmtCache;
using test::TempDir;

const Context kCtx = Context::Background();

// Statements open on db, cached or not.
int OpenStatements(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

// Times the statement was stepped from its start since it was prepared.
int Runs(sqlite3_stmt* s) { return sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0); }

class StmtCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(dir_.File("c.db").c_str(), &db_), SQLITE_OK);
    ASSERT_FALSE(detail::ExecRaw(db_, "CREATE TABLE t (a)"));
    ASSERT_FALSE(detail::ExecRaw(db_, "INSERT INTO t VALUES (1), (2)"));
  }
  void TearDown() override {
    cache_.reset();
    EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);  // nothing left unfinalised
  }

  // Takes sql, steps it once and gives it back; the statement it ran.
  sqlite3_stmt* Use(const std::string& sql, const Args& args = {}) {
    Lent l;
    Error err = cache_->Take(db_, sql, args, l);
    EXPECT_FALSE(err) << sql << ": " << err.message();
    sqlite3_stmt* s = l.stmt;
    if (s) sqlite3_step(s);
    cache_->Give(l);
    return s;
  }
  std::vector<std::string> Names(const Lent& l) { return *cache_->Columns(l); }

  TempDir dir_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StmtCache> cache_ = std::make_unique<StmtCache>(2);
};

TEST_F(StmtCacheTest, ReusesTheStatementResetWithItsBindingsCleared) {
  sqlite3_stmt* first = Use("SELECT a FROM t WHERE a > ?", {Arg(0)});
  // Given back mid-result: reset, so it holds no read lock, and no argument stays bound.
  EXPECT_FALSE(sqlite3_stmt_busy(first));
  char* expanded = sqlite3_expanded_sql(first);
  EXPECT_STREQ(expanded, "SELECT a FROM t WHERE a > NULL");
  sqlite3_free(expanded);

  Lent again;
  ASSERT_FALSE(cache_->Take(db_, "SELECT a FROM t WHERE a > ?", {Arg(1)}, again));
  EXPECT_EQ(again.stmt, first);
  EXPECT_EQ(Runs(again.stmt), 1);
  ASSERT_EQ(sqlite3_step(again.stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(again.stmt, 0), 2);  // the new argument
  cache_->Give(again);
  EXPECT_EQ(again.stmt, nullptr);
  EXPECT_EQ(OpenStatements(db_), 1);
}

TEST_F(StmtCacheTest, AStatementOutGivesASecondTakerAOneOff) {
  Lent a, b;
  ASSERT_FALSE(cache_->Take(db_, "SELECT a FROM t ORDER BY a", {}, a));
  ASSERT_FALSE(cache_->Take(db_, "SELECT a FROM t ORDER BY a", {}, b));
  ASSERT_NE(a.stmt, b.stmt);
  EXPECT_GE(a.slot, 0);
  EXPECT_EQ(b.slot, -1);
  // Each walks its own result.
  ASSERT_EQ(sqlite3_step(a.stmt), SQLITE_ROW);
  ASSERT_EQ(sqlite3_step(b.stmt), SQLITE_ROW);
  ASSERT_EQ(sqlite3_step(b.stmt), SQLITE_ROW);
  ASSERT_EQ(sqlite3_step(a.stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(a.stmt, 0), 2);
  EXPECT_EQ(sqlite3_column_int64(b.stmt, 0), 2);
  sqlite3_stmt* kept = a.stmt;
  cache_->Give(b);
  cache_->Give(a);
  EXPECT_EQ(OpenStatements(db_), 1);  // the one-off is finalised
  EXPECT_EQ(Use("SELECT a FROM t ORDER BY a"), kept);
}

TEST_F(StmtCacheTest, EvictsTheLeastRecentlyUsedIdleStatement) {
  sqlite3_stmt* a = Use("SELECT 1");
  Use("SELECT 2");
  EXPECT_EQ(Use("SELECT 1"), a);  // now the most recent
  Use("SELECT 3");                // takes the place of SELECT 2
  EXPECT_EQ(OpenStatements(db_), 2);
  EXPECT_EQ(Use("SELECT 1"), a);
  EXPECT_EQ(Runs(a), 3);

  // With every slot out, a new text gets a one-off and nothing is evicted.
  Lent x, y, z;
  ASSERT_FALSE(cache_->Take(db_, "SELECT 1", {}, x));
  ASSERT_FALSE(cache_->Take(db_, "SELECT 3", {}, y));
  ASSERT_FALSE(cache_->Take(db_, "SELECT 4", {}, z));
  EXPECT_EQ(z.slot, -1);
  EXPECT_EQ(x.stmt, a);
  for (Lent* l : {&x, &y, &z}) cache_->Give(*l);
  EXPECT_EQ(OpenStatements(db_), 2);
}

TEST_F(StmtCacheTest, AKeptStatementTellsTheRowsOfItsLastCompleteRun) {
  const std::string sql = "SELECT a FROM t WHERE a >= ?";
  struct Step {
    std::optional<std::size_t> given_back;  // the run's rows, when it ran to its end
    std::size_t told_next;
  } steps[] = {
      {2, 2}, {std::nullopt, 2},  // a run given back early tells nothing
      {1, 1},                     // fewer rows: the guess follows them down
      {0, 0}, {5, 5},
  };
  Lent l;
  ASSERT_FALSE(cache_->Take(db_, sql, {Arg(0)}, l));
  EXPECT_EQ(l.last_rows, 0u);  // new
  for (const auto& step : steps) {
    cache_->Give(l, step.given_back);
    ASSERT_FALSE(cache_->Take(db_, sql, {Arg(0)}, l));
    EXPECT_EQ(l.last_rows, step.told_next);
  }
  // A second taker of the text while it is out gets a one-off, which knows nothing.
  Lent other;
  ASSERT_FALSE(cache_->Take(db_, sql, {Arg(0)}, other));
  EXPECT_EQ(other.slot, -1);
  EXPECT_EQ(other.last_rows, 0u);
  cache_->Give(other, 7);
  cache_->Give(l);
  ASSERT_FALSE(cache_->Take(db_, sql, {Arg(0)}, l));
  EXPECT_EQ(l.last_rows, 5u);
  cache_->Give(l);
}

TEST_F(StmtCacheTest, FailuresLendAndKeepNothing) {
  struct Case {
    std::string sql;
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM nope", {}, "no such table: nope"},
      {"SELECT ?", {}, "sqlx: statement takes 1 arguments, 0 given"},
      {"SELECT 1", {Arg(1)}, "sqlx: statement takes 0 arguments, 1 given"},
      {"  -- nothing", {}, "sqlx: empty statement"},
  };
  for (const auto& c : cases) {
    Lent l;
    Error err = cache_->Take(db_, c.sql, c.args, l);
    EXPECT_EQ(err.message(), c.message) << c.sql;
    EXPECT_EQ(l.stmt, nullptr) << c.sql;
  }
  // A well-formed statement given the wrong arguments stays cached, idle and unbound.
  EXPECT_EQ(OpenStatements(db_), 2);
  EXPECT_EQ(Use("SELECT ?", {Arg(5)}), Use("SELECT ?", {Arg(6)}));
}

TEST_F(StmtCacheTest, ColumnNamesAreReadAgainAfterSQLitePreparesTheStatementAnew) {
  Use("SELECT * FROM t");
  ASSERT_FALSE(detail::ExecRaw(db_, "ALTER TABLE t ADD COLUMN b DEFAULT 'x'"));
  Lent l;
  ASSERT_FALSE(cache_->Take(db_, "SELECT * FROM t", {}, l));
  ASSERT_EQ(sqlite3_step(l.stmt), SQLITE_ROW);
  EXPECT_EQ(Names(l), (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(l.stmt, 1)), "x");
  cache_->Give(l);
}

// Through the driver: a pool of one connection whose statements can be counted.
class CachedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open("sqlite3", "file:" + dir_.File("d.db") + test::kPragmas);
    ASSERT_TRUE(db.ok());
    db_ = *db;
    drv_ = OpenDB("sqlite3", db_);
    Exec("CREATE TABLE t (a INTEGER)");
    Exec("INSERT INTO t VALUES (1), (2), (3)");
  }
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = drv_->Exec(kCtx, sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  std::vector<Row> All(ExecQuerier& q, const std::string& sql, const Args& args = {}) {
    auto rows = q.Query(kCtx, sql, args);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    std::vector<Row> out;
    if (rows.ok()) {
      EXPECT_FALSE(ScanList(*rows, out));
    }
    return out;
  }
  // Statements on the pool's idle connection.
  int PooledStatements() {
    auto lease = db_->Acquire();
    EXPECT_TRUE(lease.ok());
    return lease.ok() ? OpenStatements((*lease)->handle()) : -1;
  }

  TempDir dir_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Driver> drv_;
};

TEST_F(CachedDriverTest, RepeatedStatementsArePreparedOncePerConnection) {
  const int before = PooledStatements();
  for (int i = 0; i < 5; ++i) {
    Exec("UPDATE t SET a = a + ? WHERE a = ?", {Arg(10), Arg(100)});
    EXPECT_EQ(All(*drv_, "SELECT a FROM t WHERE a >= ?", {Arg(3)}).size(), 1u);
    auto tx = drv_->Tx(kCtx);  // BEGIN and COMMIT are kept too
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE((*tx)->Commit());
  }
  EXPECT_EQ(PooledStatements(), before + 4);
  EXPECT_EQ(db_->OpenConnections(), 1u);
  EXPECT_FALSE(drv_->Close());  // the cached statements do not keep it open
  EXPECT_EQ(db_->OpenConnections(), 0u);
}

TEST_F(CachedDriverTest, RowsTellHowManyRowsTheirStatementGaveWhenItLastRanToItsEnd) {
  const std::string sql = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  auto expected = [&](const Args& args) {
    auto rows = drv_->Query(kCtx, sql, args);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->ExpectedRows() : 99;
  };
  EXPECT_EQ(expected({Arg(1)}), 0u);
  EXPECT_EQ(All(*drv_, sql, {Arg(1)}).size(), 3u);
  EXPECT_EQ(expected({Arg(1)}), 3u);
  {
    // Closed after one row: the count stays that of the last complete run.
    auto rows = drv_->Query(kCtx, sql, {Arg(3)});
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(*rows->Next());
  }
  EXPECT_EQ(expected({Arg(9)}), 3u);
  EXPECT_EQ(All(*drv_, sql, {Arg(3)}).size(), 1u);
  EXPECT_EQ(expected({Arg(1)}), 1u);
  // Inside a transaction the statements of its connection are told the same.
  auto tx = drv_->Tx(kCtx);
  ASSERT_TRUE(tx.ok());
  auto in_tx = (*tx)->Query(kCtx, sql, {Arg(1)});
  ASSERT_TRUE(in_tx.ok());
  EXPECT_EQ(in_tx->ExpectedRows(), 1u);
  in_tx->Close();
  EXPECT_FALSE((*tx)->Commit());
}

TEST_F(CachedDriverTest, TwoOpenRowsOfOneTextInATransactionWalkApart) {
  auto tx = drv_->Tx(kCtx);
  ASSERT_TRUE(tx.ok());
  const std::string sql = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  auto outer = (*tx)->Query(kCtx, sql, {Arg(1)});
  ASSERT_TRUE(outer.ok());
  std::vector<std::string> pairs;
  while (*outer->Next()) {
    const auto a = std::get<std::int64_t>(outer->Value(0));
    auto inner = (*tx)->Query(kCtx, sql, {Arg(a)});
    ASSERT_TRUE(inner.ok());
    while (*inner->Next()) pairs.push_back(std::to_string(a) + Plain(inner->Value(0)));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"11", "12", "13", "22", "23", "33"}));
  // A write in the same transaction while the outer rows are still open.
  auto again = (*tx)->Query(kCtx, sql, {Arg(3)});
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(*again->Next());
  ASSERT_TRUE((*tx)->Exec(kCtx, "INSERT INTO t VALUES (4)").ok());
  EXPECT_EQ(Plain(again->Value(0)), "3");
  again->Close();
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_EQ(All(*drv_, sql, {Arg(4)}).size(), 1u);
}

TEST_F(CachedDriverTest, StatementsFollowSchemaChangesOfTheirOwnConnection) {
  const std::string star = "SELECT * FROM t ORDER BY a";
  ASSERT_EQ(All(*drv_, star).size(), 3u);
  Exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'new'");
  auto rows = drv_->Query(kCtx, star);
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Plain(rows->Value(1)), "new");
  rows->Close();

  // A single-value list sees the second column even though the statement predates it.
  rows = drv_->Query(kCtx, star);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> one;
  EXPECT_EQ(ScanList(*rows, one).message(),
            "sqlx: list scan: 2 columns for a single-value destination");

  // Dropped, the table's statement fails; made again, it runs.
  Exec("DROP TABLE t");
  auto failure = [&] {
    auto gone = drv_->Query(kCtx, star);
    return gone.ok() ? gone->Next().error().message() : gone.error().message();
  };
  EXPECT_EQ(failure(), "no such table: t");
  Exec("CREATE TABLE t (c)");
  Exec("INSERT INTO t VALUES (7)");
  EXPECT_EQ(failure(), "no such column: a");
  auto c = All(*drv_, "SELECT * FROM t");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(Plain(c[0][0]), "7");
}

TEST_F(CachedDriverTest, StatementsFollowSchemaChangesOfOtherConnectionsAndTheMigrator) {
  const std::string star = "SELECT * FROM t ORDER BY a";
  ASSERT_EQ(All(*drv_, star).size(), 3u);
  {
    // Held open so that the change runs on a second pooled connection.
    auto held = drv_->Query(kCtx, star);
    ASSERT_TRUE(held.ok());
    Exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'new'");
  }
  auto rows = drv_->Query(kCtx, star);  // on the first connection again
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Plain(rows->Value(1)), "new");
  rows->Close();

  // The migrator rebuilds t with a changed column type, on a connection of its choosing.
  auto m = Migrator::New(drv_);
  ASSERT_TRUE(m.ok());
  Table t{"t", {{"a", ColumnType::kString}, {"b", ColumnType::kString}}, {}};
  for (int round = 0; round < 2; ++round) {
    auto all = All(*drv_, "SELECT `t`.`a`, typeof(`t`.`a`), `t`.`b` FROM `t` ORDER BY 1");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(Plain(all[0][1]), round == 0 ? "integer" : "text");
    if (round == 0) {
      ASSERT_FALSE(m->Create(kCtx, {t}));
    }
  }
}

}  // namespace
}  // namespace lumora::sqlx
