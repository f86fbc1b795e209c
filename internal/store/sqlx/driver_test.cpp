#include "internal/store/sqlx/driver.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/store/sqlx/errors.h"
#include "internal/store/sqlx/testing_util_test.h"

namespace lumora::sqlx {
namespace {

using test::OpenFile;
using test::TempDir;

const Context kCtx = Context::Background();

// The one value of a one-row, one-column query.
template <class T>
T One(ExecQuerier& q, const std::string& sql, const Args& args = {}) {
  auto rows = q.Query(kCtx, sql, args);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
  std::vector<T> out;
  if (rows.ok()) {
    Error err = ScanList(*rows, out);
    EXPECT_FALSE(err) << sql << ": " << err.message();
  }
  // Checks that exactly one value came back. With none it returns a default T, so the test goes on
  // and reports through the EXPECTs instead of stopping.
  EXPECT_EQ(out.size(), 1u) << sql;
  return out.empty() ? T{} : out[0];
}

void MustExec(ExecQuerier& q, const std::string& sql, const Args& args = {}) {
  auto res = q.Exec(kCtx, sql, args);
  // ASSERT in a void helper returns only from the helper, so the calling test keeps running after
  // a failure.
  ASSERT_TRUE(res.ok()) << sql << ": " << res.error().message();
}

TEST(Open, UnknownDriverAndMalformedString) {
  auto db = Open("mysql", "x");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "unknown database driver \"mysql\"");
  EXPECT_FALSE(Open("sqlite3", "file:x.db?_pragma=busy_timeout(1);DROP").ok());
  EXPECT_FALSE(Open("sqlite3", "file:x.db?_pragma=nothing").ok());
}

TEST(Open, MissingDirectoryFailsTheFirstStatementNotOpen) {
  TempDir dir;
  // The test expects no failure until the first statement, which carries SQLITE_CANTOPEN as a
  // DbError.
  auto drv = OpenFile(dir.File("missing/x.db"));
  auto res = drv->Exec(kCtx, "CREATE TABLE t (a)");
  ASSERT_FALSE(res.ok());
  ASSERT_NE(res.error().As<DbError>(), nullptr);
  EXPECT_EQ(res.error().As<DbError>()->code, SQLITE_CANTOPEN);
}

TEST(Pool, EveryConnectionGetsThePragmasAndWalFilesAppear) {
  TempDir dir;
  const std::string path = dir.File("p.db");
  auto db = Open("sqlite3", "file:" + path + test::kPragmas);
  ASSERT_TRUE(db.ok());
  auto drv = OpenDB("sqlite3", *db);
  // Transactions held at once pin distinct connections.
  std::vector<std::shared_ptr<DriverTx>> held;
  for (int i = 0; i < 4; ++i) {
    auto tx = drv->Tx(kCtx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    held.push_back(*tx);
  }
  // Four open transactions need four connections, because each PoolTx keeps its lease until it
  // ends.
  EXPECT_EQ((*db)->OpenConnections(), 4u);
  for (auto& tx : held) {
    // Each connection is expected to carry the same settings: a busy timeout of 10000, foreign
    // keys on, WAL journaling and synchronous level 1.
    EXPECT_EQ(One<std::int64_t>(*tx, "PRAGMA busy_timeout"), 10000);
    EXPECT_EQ(One<std::int64_t>(*tx, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(One<std::string>(*tx, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(One<std::int64_t>(*tx, "PRAGMA synchronous"), 1);
  }
  MustExec(*held[0], "CREATE TABLE t (a)");
  // WAL mode creates the -wal and -shm files beside the database once it is written.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
  for (auto& tx : held) EXPECT_FALSE(tx->Commit());
  held.clear();
  // The commits return the connections to the pool, which keeps them idle; only Close brings the
  // count to 0.
  EXPECT_EQ((*db)->OpenConnections(), 4u);  // idle, kept for reuse

  EXPECT_FALSE(drv->Close());
  EXPECT_EQ((*db)->OpenConnections(), 0u);
  auto after = drv->Exec(kCtx, "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrDbClosed));
}

TEST(Tx, FinishedTransactionRefusesEverything) {
  TempDir dir;
  auto drv = OpenFile(dir.File("t.db"));
  MustExec(*drv, "CREATE TABLE t (a)");
  auto tx = drv->Tx(kCtx);
  ASSERT_TRUE(tx.ok());
  MustExec(**tx, "INSERT INTO t VALUES (1)");
  EXPECT_FALSE((*tx)->Commit());
  // Every call after the first Commit fails with ErrTxDone, and the count of 1 shows that the
  // second insert never ran.
  EXPECT_TRUE((*tx)->Commit().Is(ErrTxDone));
  EXPECT_TRUE((*tx)->Rollback().Is(ErrTxDone));
  EXPECT_TRUE((*tx)->Exec(kCtx, "INSERT INTO t VALUES (2)").error().Is(ErrTxDone));
  EXPECT_TRUE((*tx)->Query(kCtx, "SELECT 1").error().Is(ErrTxDone));
  EXPECT_EQ(One<std::int64_t>(*drv, "SELECT count(*) FROM t"), 1);
}

TEST(Tx, RollbackUndoesAndUnknownIsolationIsRefused) {
  TempDir dir;
  auto drv = OpenFile(dir.File("t.db"));
  MustExec(*drv, "CREATE TABLE t (a)");
  auto tx = drv->Tx(kCtx);
  ASSERT_TRUE(tx.ok());
  MustExec(**tx, "INSERT INTO t VALUES (1)");
  EXPECT_FALSE((*tx)->Rollback());
  // The rolled-back insert leaves the table empty. Read committed is then refused because only the
  // default and serializable levels are accepted.
  EXPECT_EQ(One<std::int64_t>(*drv, "SELECT count(*) FROM t"), 0);

  TxOptions opts;
  opts.isolation = TxOptions::Isolation::kReadCommitted;
  EXPECT_FALSE(drv->BeginTx(kCtx, opts).ok());
}

TEST(Tx, DroppedUnfinishedRollsBackAndReleasesTheLock) {
  TempDir dir;
  const std::string path = dir.File("t.db");
  auto drv = OpenFile(path);
  MustExec(*drv, "CREATE TABLE t (a)");
  {
    auto tx = drv->Tx(kCtx);
    ASSERT_TRUE(tx.ok());
    // Leaving the block drops the last owner of a transaction that holds a write, so its
    // destructor must roll back.
    MustExec(**tx, "INSERT INTO t VALUES (1)");
  }
  // Another connection, with no busy wait at all, gets the write lock at once.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT", nullptr, nullptr,
                         nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  // group_concat over the one remaining row gives 2, showing that the dropped transaction's row 1
  // was rolled back.
  EXPECT_EQ(One<std::int64_t>(*drv, "SELECT group_concat(a) FROM t"), 2);
}

TEST(Tx, OptionsHoldForTheTransactionOnlyAndAreRestoredOnEveryPath) {
  TempDir dir;
  auto db = Open("sqlite3", "file:" + dir.File("t.db") + test::kPragmas);
  ASSERT_TRUE(db.ok());
  auto drv = OpenDB("sqlite3", *db);
  MustExec(*drv, "CREATE TABLE t (a)");
  TxOptions opts;
  opts.foreign_keys_off = true;
  opts.read_only = true;
  // Each pass ends the transaction a different way: by commit, by rollback, or with no call at all
  // through the reassignment below.
  for (int path = 0; path < 3; ++path) {  // commit, rollback, dropped
    auto tx = drv->BeginTx(kCtx, opts);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    EXPECT_EQ(One<std::int64_t>(**tx, "PRAGMA foreign_keys"), 0);
    auto write = (*tx)->Exec(kCtx, "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write.ok());
    // query_only makes any write fail with SQLITE_READONLY while the transaction runs.
    EXPECT_EQ(write.error().As<DbError>()->code, SQLITE_READONLY);
    if (path == 0) {
      EXPECT_FALSE((*tx)->Commit());
    } else if (path == 1) {
      EXPECT_FALSE((*tx)->Rollback());
    }
    // Replacing the result releases the DriverTx; on the third pass this is what ends the
    // transaction, through the destructor's rollback.
    tx = Error("dropped");
    // The one pooled connection is the one the transaction used.
    EXPECT_EQ((*db)->OpenConnections(), 1u);
    // Foreign keys must be back on and query_only back off after every path.
    EXPECT_EQ(One<std::int64_t>(*drv, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(One<std::int64_t>(*drv, "PRAGMA query_only"), 0);
  }
}

TEST(Busy, AWriterWaitsForAnotherConnectionsWriteLock) {
  TempDir dir;
  const std::string path = dir.File("b.db");
  auto drv = OpenFile(path);
  MustExec(*drv, "CREATE TABLE t (a)");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    // The other connection keeps its write lock for about 300 ms. released is set just before its
    // COMMIT, so reading true after Exec returns shows that the insert waited for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto res = drv->Exec(kCtx, "INSERT INTO t VALUES (2)");
  bool was_released = released;
  holder.join();
  sqlite3_close(raw);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(was_released);  // it waited instead of failing at once
  EXPECT_EQ(One<std::int64_t>(*drv, "SELECT count(*) FROM t"), 2);
}

TEST(Concurrency, MixedReadsAndWritesThroughOnePool) {
  TempDir dir;
  auto drv = OpenFile(dir.File("c.db"));
  MustExec(*drv, "CREATE TABLE rows (thread INTEGER, n INTEGER)");
  MustExec(*drv, "CREATE TABLE counter (v INTEGER)");
  MustExec(*drv, "INSERT INTO counter VALUES (0)");
  constexpr int kThreads = 8, kRounds = 40;
  // Each thread has its own failure list, so the threads never share a vector.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto note = [&](const Error& e) {
        if (e) failures[t].push_back(e.message());
      };
      for (int n = 0; n < kRounds; ++n) {
        auto ins = drv->Exec(kCtx, "INSERT INTO rows VALUES (?, ?)", {Arg(t), Arg(n)});
        note(ins.error());
        auto rows = drv->Query(kCtx, "SELECT count(*) FROM rows WHERE thread = ?", {Arg(t)});
        note(rows.error());
        if (rows.ok()) {
          std::vector<std::int64_t> count;
          note(ScanList(*rows, count));
          // After its n-th insert a thread's row count must be exactly n + 1 (for example 1 after
          // round 0), since no other thread writes rows with its number.
          if (count.size() == 1 && count[0] != n + 1) note(Error("lost a row"));
        }
        // Read-modify-write: the immediate begin takes the write lock first.
        TxOptions opts;
        opts.immediate = true;
        auto tx = drv->BeginTx(kCtx, opts);
        note(tx.error());
        if (!tx.ok()) continue;
        auto cur = (*tx)->Query(kCtx, "SELECT v FROM counter");
        std::vector<std::int64_t> v;
        if (cur.ok()) note(ScanList(*cur, v));
        if (v.size() == 1)
          note((*tx)->Exec(kCtx, "UPDATE counter SET v = ?", {Arg(v[0] + 1)}).error());
        note((*tx)->Commit());
      }
    });
  }
  for (auto& th : threads) th.join();
  // failures[t][0] is only evaluated when the expectation fails, that is, when the list has an
  // entry.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << failures[t][0];
  EXPECT_EQ(One<std::int64_t>(*drv, "SELECT count(*) FROM rows"), kThreads * kRounds);
  // 8 threads times 40 rounds gives 320 rows and, with no lost updates, a counter of 320.
  EXPECT_EQ(One<std::int64_t>(*drv, "SELECT v FROM counter"), kThreads * kRounds);
}

TEST(DebugDriver, LogsStatementsArgumentsAndTransactionSteps) {
  TempDir dir;
  std::vector<std::string> lines;
  auto drv =
      DebugDriver(OpenFile(dir.File("d.db")), [&](const std::string& l) { lines.push_back(l); });
  MustExec(*drv, "CREATE TABLE t (a, b)");
  auto tx = drv->BeginTx(kCtx, {});
  ASSERT_TRUE(tx.ok());
  MustExec(**tx, "INSERT INTO t VALUES (?, ?)", {Arg("it's"), Arg(3)});
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_EQ(drv->Dialect(), "sqlite3");
  // The transaction is numbered 1 as the first begun on this driver, and the string argument
  // appears as a SQL literal with its quote doubled.
  std::vector<std::string> want = {
      "sqlx: Exec: query=CREATE TABLE t (a, b) args=[]", "sqlx: BeginTx(1): started",
      "sqlx: Tx(1).Exec: query=INSERT INTO t VALUES (?, ?) args=['it''s', 3]",
      "sqlx: Tx(1): committed"};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace lumora::sqlx
