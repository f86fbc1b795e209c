// Store transactions: the statements of any builders of both records grouped into one database
// transaction, with hook chains around its commit and its rollback. A Tx is started by
// Client::Tx or Client::BeginTx; everything made from its sub-clients, its Client() or the
// client of one of its change sets runs on the one driver transaction (steps that ask for a
// transaction of their own join it). The driver transaction, and the pooled connection it is
// pinned to, live as long as anything made inside the transaction does; one left unfinished is
// rolled back by the SQL layer when its last owner goes.
// Thread-safety: OnCommit, OnRollback and Client may be called from several threads. The
// statements of one transaction run on one connection in the order they arrive; the store adds
// no lock around them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/mutex.h"
#include "internal/store/client.h"
#include "internal/store/sqlx/driver.h"

namespace lumora::store {

class Tx;

// Ends a transaction; a hook wraps the next one and decides whether and when it runs.
using Committer = std::function<Error(const Context&, Tx&)>;
using CommitFunc = Committer;
using CommitHook = std::function<Committer(Committer)>;
using Rollbacker = std::function<Error(const Context&, Tx&)>;
using RollbackFunc = Rollbacker;
using RollbackHook = std::function<Rollbacker(Rollbacker)>;

// What Client::Tx gives on a client that belongs to a transaction (compare by identity).
extern const Error ErrTxStarted;

// The driver of a transaction's configuration: at once a driver and a driver transaction. Its
// statements go to the driver transaction; asked for a transaction it gives itself, and its
// own Commit, Rollback and Close do nothing, so only the Tx ends the transaction.
class TxDriver final : public sqlx::Driver,
                       public sqlx::DriverTx,
                       public std::enable_shared_from_this<TxDriver> {
 public:
  TxDriver(std::shared_ptr<sqlx::Driver> drv, std::shared_ptr<sqlx::DriverTx> tx)
      : drv_(std::move(drv)), tx_(std::move(tx)) {}

  Error Close() override { return {}; }
  std::string Dialect() const override { return drv_->Dialect(); }
  Result<sqlx::ExecResult> Exec(const Context& ctx, std::string_view query,
                                const sqlx::Args& args) override {
    return tx_->Exec(ctx, query, args);
  }
  Result<sqlx::Rows> Query(const Context& ctx, std::string_view query,
                           const sqlx::Args& args) override {
    return tx_->Query(ctx, query, args);
  }
  Result<std::shared_ptr<sqlx::DriverTx>> Tx(const Context&) override {
    return std::shared_ptr<sqlx::DriverTx>(shared_from_this());
  }
  Error Commit() override { return {}; }
  Error Rollback() override { return {}; }

  // The driver that started the transaction, and the driver transaction it began.
  const std::shared_ptr<sqlx::Driver>& drv() const { return drv_; }
  const std::shared_ptr<sqlx::DriverTx>& tx() const { return tx_; }

 private:
  friend class store::Tx;

  // Copies of the hook lists, for a chain to run without the lock.
  std::vector<CommitHook> CommitHooks() LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return onCommit_;
  }
  std::vector<RollbackHook> RollbackHooks() LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return onRollback_;
  }

  const std::shared_ptr<sqlx::Driver> drv_;
  const std::shared_ptr<sqlx::DriverTx> tx_;
  Mutex mu_;
  std::vector<CommitHook> onCommit_ LUMORA_GUARDED_BY(mu_);
  std::vector<RollbackHook> onRollback_ LUMORA_GUARDED_BY(mu_);
};

class Tx {
 public:
  // config's driver is the transaction's TxDriver (std::invalid_argument otherwise); ctx is
  // handed to the hook chains.
  Tx(Config config, std::optional<Context> ctx);

 private:
  Config config_;

 public:
  ScheduleClient Schedule;
  ServerChanConfigClient ServerChanConfig;

  // Runs the commit hooks (the first added outermost) around the commit of the driver
  // transaction, with the transaction's context.
  Error Commit();
  Error Rollback();
  // Hooks added while a chain runs take part from the next run on.
  void OnCommit(CommitHook hook);
  void OnRollback(RollbackHook hook);
  // A client over the transaction, made on the first call; its Close does nothing and its Tx
  // and BeginTx fail.
  store::Client& Client();

 private:
  TxDriver& driver() const { return *txd_; }

  std::shared_ptr<TxDriver> txd_;
  std::optional<store::Client> client_;
  std::once_flag clientOnce_;
  std::optional<Context> ctx_;  // none for a Tx made by a change set
};

}  // namespace lumora::store
