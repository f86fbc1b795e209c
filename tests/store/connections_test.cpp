// What every pooled connection is set up with, and how store statements meet a lock that
// another connection holds.
#include <atomic>
#include <chrono>
#include <thread>

#include "internal/store/sqlx/errors.h"
#include "internal/store/tx.h"
#include "tests/store/files.h"

namespace lumora::store::files {
namespace {

using std::chrono_literals::operator""ms;

class Connections : public FilesTest {};

TEST_F(Connections, EveryPooledConnectionRunsTheDataSourcesPragmas) {
  struct Case {
    const char* what;
    std::vector<std::string> pragmas;
    // busy_timeout, foreign_keys, journal_mode, synchronous as PRAGMA reads them back
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the service's string",
       {"foreign_keys(1)", "journal_mode(WAL)", "synchronous(NORMAL)", "busy_timeout(10000)"},
       {"10000", "1", "wal", "1"}},
      {"other values",
       {"synchronous(FULL)", "journal_mode(DELETE)", "busy_timeout(250)", "foreign_keys(0)"},
       {"250", "0", "delete", "2"}},
  };
  const char* reads[] = {"PRAGMA busy_timeout", "PRAGMA foreign_keys", "PRAGMA journal_mode",
                         "PRAGMA synchronous"};
  for (const auto& c : cases) {
    Fresh();
    // Not migrated: the migration refuses a connection without foreign keys.
    auto opened = Open("sqlite3", WithPragmas(path_, c.pragmas));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Client store = std::move(opened).value();
    // Each open transaction pins a connection of its own; more than the pool keeps idle, twice,
    // so that reused and newly opened connections are both read.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::shared_ptr<Tx>> held;
      for (int i = 0; i < 6; ++i) {
        auto tx = store.Tx(ctx_);
        ASSERT_TRUE(tx.ok()) << tx.error().message();
        held.push_back(*tx);
      }
      for (auto& tx : held) {
        std::vector<std::string> got;
        for (const char* sql : reads) {
          auto rows = tx->Client().config().driver->Query(ctx_, sql);
          ASSERT_TRUE(rows.ok()) << rows.error().message();
          std::vector<std::string> v;
          ASSERT_FALSE(sqlx::ScanList(*rows, v));
          got.push_back(v.empty() ? "" : v[0]);
        }
        EXPECT_EQ(got, c.want) << c.what << ", round " << round;
        ASSERT_FALSE(tx->Rollback());
      }
    }
    ASSERT_FALSE(store.Close());
  }
}

TEST_F(Connections, AStoreWriteWaitsForAHeldLockAndAReadDoesNot) {
  struct Case {
    const char* what;
    int busy_ms;
    bool write_ok;  // the lock is released only after the write returned when false
  };
  const Case cases[] = {
      {"the wait outlasts the lock", 10000, true},
      {"the wait runs out first", 50, false},
  };
  for (const auto& c : cases) {
    Fresh();
    Client store =
        OpenStore(WithPragmas(path_, {"journal_mode(WAL)", "foreign_keys(1)",
                                      "busy_timeout(" + std::to_string(c.busy_ms) + ")"}));
    ASSERT_TRUE(Task(store.Schedule, "old").Save(ctx_).ok());

    Raw holder(path_);
    holder.Exec("BEGIN IMMEDIATE");
    holder.Exec("UPDATE schedules SET hour = 2");

    // Readers see the last committed state at once.
    auto read = store.Schedule.Query().Select("hour").Ints(ctx_);
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message();
    EXPECT_EQ(*read, std::vector<std::int64_t>{1}) << c.what;

    std::atomic<bool> done{false};
    Error write_err;
    std::thread writer([&] {
      write_err = Task(store.Schedule, "new").Save(ctx_).error();
      done = true;
    });
    if (c.write_ok) {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(done.load()) << c.what << ": the write waits";
      holder.Exec("COMMIT");
      writer.join();
      EXPECT_FALSE(write_err) << c.what << ": " << write_err.message();
    } else {
      writer.join();
      holder.Exec("COMMIT");
      ASSERT_TRUE(write_err) << c.what;
      EXPECT_EQ(write_err.message(), "database is locked") << c.what;
      ASSERT_NE(write_err.As<sqlx::DbError>(), nullptr);
      EXPECT_EQ(write_err.As<sqlx::DbError>()->code, SQLITE_BUSY);
    }
    EXPECT_EQ(store.Schedule.Query().CountX(ctx_), c.write_ok ? 2 : 1) << c.what;
    EXPECT_EQ(store.Schedule.Query().Aggregate(sqlx::Max("hour")).IntX(ctx_), 2) << c.what;
    ASSERT_FALSE(store.Close());
  }
}

}  // namespace
}  // namespace lumora::store::files
