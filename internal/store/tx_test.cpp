/*
 * Tests store transactions against a real SQLite file. Nesting is refused, and BeginTx options
 * reach the database. Writes stay hidden from other connections until commit and vanish on
 * rollback. Hook chains nest with the first added outermost, steps that want their own transaction
 * join the open one, and unwrapped records outlive it. An abandoned transaction rolls back when
 * its last owner goes. A second client from Other plays another process competing for the write
 * lock.
 */
#include "internal/store/tx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/store/sqlx/errors.h"
#include "internal/store/store_test_util.h"

namespace lumora::store {
namespace {

using std::chrono_literals::operator""ms;

class TxTest : public testing::StoreTest {
 protected:
  // A second client on the same file, as another process would see it; with busy_timeout 0
  // a write that meets a held lock fails at once instead of waiting.
  Client Other(int busy_ms = 0) {
    auto c = Open("sqlite3", "file:" + path_ + "?_pragma=busy_timeout(" + std::to_string(busy_ms) +
                                 ")&_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)");
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(c).value();
  }
  // Returns a create builder filled with fixed values except the name. It is left unsaved so the
  // caller chooses where and when it runs.
  static ScheduleCreate Task(const ScheduleClient& sc, std::string name) {
    auto b = sc.Create();
    b.SetName(std::move(name))
        .SetCreator("u")
        .SetWeekDays({1})
        .SetHour(1)
        .SetMinute(2)
        .SetAllowEditByOthers(false);
    return b;
  }
  std::shared_ptr<Tx> Begin(const sqlx::TxOptions& opts = {}) {
    auto tx = client().BeginTx(ctx_, opts);
    EXPECT_TRUE(tx.ok()) << tx.error().message();
    return tx.ok() ? *tx : nullptr;
  }
  static std::int64_t Count(const Client& c) {
    auto n = c.Schedule.Query().Count(Context::Background());
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.value_or(-1);
  }
};

TEST_F(TxTest, ATransactionCannotStartInsideATransaction) {
  auto tx = client().Tx(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  Client& inner = (*tx)->Client();
  EXPECT_EQ(&inner, &(*tx)->Client()) << "made once";

  auto nested = inner.Tx(ctx_);
  // Tx gives ErrTxStarted itself and BeginTx a fresh Error with the same text, so only the first
  // compares equal.
  EXPECT_TRUE(nested.error() == ErrTxStarted);
  auto begun = inner.BeginTx(ctx_, {});
  EXPECT_EQ(begun.error().message(), "ent: cannot start a transaction within a transaction");
  EXPECT_FALSE(begun.error() == ErrTxStarted) << "a new error of the same text";

  // The outer transaction is unaffected, and closing its client does not end it.
  ASSERT_TRUE(Task(inner.Schedule, "kept").Save(ctx_).ok());
  // The inner client's Close does nothing, so the next save still lands in the transaction, and
  // both rows count after commit.
  EXPECT_FALSE(inner.Close());
  ASSERT_TRUE(Task((*tx)->Schedule, "also").Save(ctx_).ok());
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_EQ(Count(client()), 2);
}

TEST_F(TxTest, BeginTxPassesItsOptionsToTheDatabaseLayer) {
  struct Case {
    const char* what;
    sqlx::TxOptions opts;
    std::string begin_error;  // empty: begins
    bool write_ok;
  };
  sqlx::TxOptions read_only, immediate, committed;
  read_only.read_only = true;
  immediate.immediate = true;
  committed.isolation = sqlx::TxOptions::Isolation::kReadCommitted;
  // An empty begin_error means the transaction should begin. write_ok says whether a save inside
  // it succeeds, which fails under read only.
  const Case cases[] = {
      {"default", {}, "", true},
      {"immediate", immediate, "", true},
      {"read only", read_only, "", false},
      {"unsupported isolation", committed,
       "ent: starting a transaction: sqlx: isolation level not supported by sqlite3", false},
  };
  for (const auto& c : cases) {
    // Through the debug driver too, which must pass the options on.
    for (Client from : {client(), debug()}) {
      auto tx = from.BeginTx(ctx_, c.opts);
      if (!c.begin_error.empty()) {
        EXPECT_EQ(tx.error().message(), c.begin_error) << c.what;
        continue;
      }
      ASSERT_TRUE(tx.ok()) << c.what << ": " << tx.error().message();
      auto saved = Task((*tx)->Schedule, c.what).Save(ctx_);
      EXPECT_EQ(saved.ok(), c.write_ok) << c.what;
      // Every case that begins is rolled back, which is why no row is counted at the end.
      ASSERT_FALSE((*tx)->Rollback()) << c.what;
    }
  }
  EXPECT_EQ(Count(client()), 0);
  // The read-only setting ended with its transaction: the connection writes again.
  EXPECT_TRUE(Task(client().Schedule, "after").Save(ctx_).ok());
}

TEST_F(TxTest, RowsStayAfterCommitAndGoAfterRollbackAndAreHiddenUntilThen) {
  // This client waits up to 10000 ms for locks, so the writer below blocks on the transaction
  // instead of failing.
  Client other = Other(10000);
  for (bool commit : {true, false}) {
    // Counted per round, because after the first round the committed row and one waited row are
    // already there.
    const std::int64_t before = Count(other);
    auto tx = Begin();
    ASSERT_TRUE(tx);
    auto saved = Task(tx->Schedule, commit ? "committed" : "rolled back").Save(ctx_);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(tx->Schedule.Query().CountX(ctx_), before + 1) << "the transaction sees its row";
    EXPECT_EQ(Count(other), before) << "another connection does not";

    // A writer on another connection waits for the lock instead of failing.
    std::atomic<bool> written{false};
    Error writer_err;
    std::thread writer([&] {
      writer_err = Task(other.Schedule, "waited").Save(ctx_).error();
      written = true;
    });
    // Gives the writer time to reach the lock; had it not blocked, written would already be true.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(written.load()) << "the transaction holds the write lock";
    ASSERT_FALSE(commit ? tx->Commit() : tx->Rollback());
    writer.join();
    EXPECT_FALSE(writer_err) << writer_err.message();
  }
  auto names = client().Schedule.Query().Select("name").StringsX(ctx_);
  std::sort(names.begin(), names.end());
  // Round one commits, leaving committed and waited. Round two rolls back its own row but keeps
  // its waited row, which ran after the rollback.
  EXPECT_EQ(names, (std::vector<std::string>{"committed", "waited", "waited"}));
}

TEST_F(TxTest, HookChainsRunFirstAddedOutermostAroundTheDriver) {
  auto tx = Begin();
  ASSERT_TRUE(tx);
  std::vector<std::string> trace;
  auto hook = [&trace](std::string name) -> CommitHook {
    return [&trace, name](Committer next) -> Committer {
      return [&trace, name, next](const Context& ctx, Tx& t) {
        trace.push_back(name + " before");
        Error err = next(ctx, t);
        trace.push_back(name + " after: " + (err ? err.message() : "ok"));
        return err;
      };
    };
  };
  // Hooks are added in the order A, a hook that adds C, then B. The adder writes no trace, so the
  // first run shows only A around B.
  tx->OnCommit(hook("A"));
  // A hook may add hooks while the chain runs (no lock is held then); they join the next run.
  tx->OnCommit([&](Committer next) -> Committer {
    return [&, next](const Context& ctx, Tx& t) {
      t.OnCommit(hook("C"));
      return next(ctx, t);
    };
  });
  tx->OnCommit(hook("B"));
  ASSERT_TRUE(Task(tx->Schedule, "x").Save(ctx_).ok());
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(trace,
            (std::vector<std::string>{"A before", "B before", "B after: ok", "A after: ok"}));
  EXPECT_EQ(Count(client()), 1);

  // A second commit runs the chain again and fails at the driver.
  trace.clear();
  // The chain is now A, adder, B, C. C, added last, runs innermost, and the driver's error passes
  // back up through every after step.
  Error again = tx->Commit();
  EXPECT_TRUE(again.Is(sqlx::ErrTxDone)) << again.message();
  const std::string done = "sqlx: transaction has already been committed or rolled back";
  EXPECT_EQ(trace, (std::vector<std::string>{"A before", "B before", "C before", "C after: " + done,
                                             "B after: " + done, "A after: " + done}));
  // Statements on the finished transaction fail with the same error.
  EXPECT_TRUE(Task(tx->Schedule, "late").Save(ctx_).error().Is(sqlx::ErrTxDone));
}

TEST_F(TxTest, AHookThatSkipsTheCommitLeavesTheTransactionOpenForRollback) {
  auto tx = Begin();
  ASSERT_TRUE(tx);
  int rollbacks = 0;
  // This hook never calls next, so the driver commit is skipped and the transaction stays open
  // with its lock.
  tx->OnCommit([](Committer) -> Committer {
    return [](const Context&, Tx&) { return Error("refused by hook"); };
  });
  tx->OnRollback([&rollbacks](Rollbacker next) -> Rollbacker {
    return [&rollbacks, next](const Context& ctx, Tx& t) {
      ++rollbacks;
      return next(ctx, t);
    };
  });
  ASSERT_TRUE(Task(tx->Schedule, "x").Save(ctx_).ok());
  EXPECT_EQ(tx->Commit().message(), "refused by hook");
  // busy_timeout is 0 here, so the save after the rollback would fail at once if the lock were
  // still held.
  Client other = Other();
  EXPECT_EQ(Count(other), 0);
  EXPECT_EQ(tx->Schedule.Query().CountX(ctx_), 1) << "still open";
  ASSERT_FALSE(tx->Rollback());
  // The rollback chain ran once even though the commit never happened.
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(Count(other), 0);
  EXPECT_TRUE(Task(other.Schedule, "free").Save(ctx_).ok()) << "the lock is gone";
}

TEST_F(TxTest, UpdateOneJoinsTheTransactionAndUnwrappedRecordsOutliveIt) {
  auto made = Task(client().Schedule, "before").Save(ctx_);
  ASSERT_TRUE(made.ok());
  // Update-one asks its driver for a transaction of its own: it joins, and rollback undoes it.
  auto tx = Begin();
  ASSERT_TRUE(tx);
  // The TxDriver hands itself back as that transaction, so the rename is part of tx.
  auto renamed = tx->Schedule.UpdateOneID(made->ID).SetName("inside").Save(ctx_);
  ASSERT_TRUE(renamed.ok()) << renamed.error().message();
  EXPECT_EQ(renamed->Name, "inside");
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(client().Schedule.GetX(ctx_, made->ID).Name, "before");

  tx = Begin();
  auto read = tx->Schedule.Get(ctx_, made->ID);
  ASSERT_TRUE(read.ok());
  // Both copies carry the transaction's driver in their config.
  Schedule kept = *read;
  Schedule wrapped = *read;
  ASSERT_FALSE(tx->Commit());
  // wrapped still points at the committed transaction, so its update fails with ErrTxDone.
  EXPECT_TRUE(wrapped.Update().SetName("late").Save(ctx_).error().Is(sqlx::ErrTxDone));
  // Unwrap swaps kept's driver for the one that began the transaction, so the update runs on the
  // client's own connection.
  auto after = kept.Unwrap().Update().SetName("after").Save(ctx_);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(client().Schedule.GetX(ctx_, made->ID).Name, "after");

  // Outside a transaction Unwrap is a programming error.
  try {
    client().Schedule.GetX(ctx_, made->ID).Unwrap();
    ADD_FAILURE() << "no abort";
  } catch (const Abort& a) {
    EXPECT_EQ(a.error().message(), "ent: Schedule is not a transactional entity");
  }
  // This record's config holds the plain driver, not a TxDriver, so Unwrap throws.
  ServerChanConfig cfg;
  cfg.config = client().config();
  EXPECT_THROW(cfg.Unwrap(), Abort);
}

TEST_F(TxTest, AChangeSetInsideATransactionReachesIt) {
  std::vector<std::string> errors;
  // A hook on every Schedule mutation. Outside a transaction it only records the error; inside
  // one, it saves an extra row through the change set's own Tx.
  client().Schedule.Use({[&](Mutator next) -> Mutator {
    return [&, next](const Context& ctx, Mutation& m) -> Result<Value> {
      auto& sm = dynamic_cast<ScheduleMutation&>(m);
      auto tx = sm.Tx();
      if (!tx.ok()) {
        errors.push_back(tx.error().message());
        return next(ctx, m);
      }
      // A second row through the change set's own transaction.
      auto name = sm.Name();
      // Skips the save of "extra" itself, which passes through this hook too, so the hook does not
      // recurse.
      if (name.second && name.first != "extra") {
        auto extra = Task((*tx)->Schedule, "extra").Save(ctx);
        if (!extra.ok()) return extra.error();
      }
      return next(ctx, m);
    };
  }});
  ASSERT_TRUE(Task(client().Schedule, "plain").Save(ctx_).ok());
  EXPECT_EQ(errors, (std::vector<std::string>{"ent: mutation is not running in a transaction"}));
  auto tx = Begin();
  ASSERT_TRUE(Task(tx->Schedule, "in tx").Save(ctx_).ok());
  EXPECT_EQ(tx->Schedule.Query().CountX(ctx_), 3);
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(Count(client()), 1) << "both rows of the transaction are gone";
}

TEST_F(TxTest, AnUnfinishedTransactionRollsBackWhenItsLastHandleGoes) {
  Client other = Other();
  auto tx = Begin();
  ASSERT_TRUE(tx);
  auto record = Task(tx->Schedule, "forgotten").Save(ctx_);
  ASSERT_TRUE(record.ok());
  // The copy of the record keeps the transaction's driver, and through it the driver transaction.
  std::optional<Schedule> held = *record;
  record = Error("dropped");
  // After this, neither the Result nor the Tx holds the transaction; only held does.
  tx.reset();
  // The record still carries the transaction: its lock is held.
  EXPECT_NE(Task(other.Schedule, "blocked").Save(ctx_).error().message().find("locked"),
            std::string::npos);
  // Dropping the last owner rolls the transaction back, so the forgotten row is gone and the lock
  // is freed.
  held.reset();
  auto free = Task(other.Schedule, "free").Save(ctx_);
  EXPECT_TRUE(free.ok()) << free.error().message();
  EXPECT_EQ(other.Schedule.Query().Select("name").StringsX(ctx_), std::vector<std::string>{"free"});
}

TEST_F(TxTest, ClientOfATransactionIsMadeOnceAcrossThreads) {
  auto tx = Begin();
  ASSERT_TRUE(tx);
  std::vector<Client*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &tx->Client(); });
  for (auto& t : threads) t.join();
  // All four threads got the one client, made by the first call through call_once.
  for (Client* c : seen) EXPECT_EQ(c, seen[0]);
  ASSERT_FALSE(tx->Rollback());
}

}  // namespace
}  // namespace lumora::store
