#include "internal/store/sqlx/driver.h"

#include "internal/pkg/mutex.h"
#include "internal/store/sqlx/errors.h"
#include "internal/store/sqlx/sqlite_util.h"

namespace lumora::sqlx {

Result<std::shared_ptr<DriverTx>> Driver::BeginTx(const Context&, const TxOptions&) {
  return Error("sqlx: driver does not support transaction options");
}

namespace {

// Steps the statement to the end and discards any rows. SQLITE_DONE is success; any other code
// becomes the connection's last error. The change count and rowid are read from the handle before
// Give returns the statement to the cache.
Result<ExecResult> ExecOn(detail::Conn& conn, std::string_view sql, const Args& args) {
  sqlite3* db = conn.handle();
  detail::Lent stmt;
  if (Error err = conn.statements().Take(db, sql, args, stmt)) return err;
  int rc;
  while ((rc = sqlite3_step(stmt.stmt)) == SQLITE_ROW) {
  }
  Error err = rc == SQLITE_DONE ? Error() : detail::LastError(db);
  ExecResult res{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
  conn.statements().Give(stmt);
  if (err) return err;
  return res;
}

Error RunOn(detail::Conn& conn, std::string_view sql) {
  auto res = ExecOn(conn, sql, {});
  return res ? Error() : res.error();
}

// The Rows take the shared lease, so the connection stays leased after this returns, until the
// rows are closed, even once the caller's own lease is gone.
Result<Rows> QueryOn(const std::shared_ptr<detail::Lease>& lease, std::string_view sql,
                     const Args& args) {
  detail::Lent stmt;
  if (Error err = lease->conn().statements().Take(lease->handle(), sql, args, stmt)) return err;
  return Rows(lease, stmt);
}

// A transaction pinned to one pooled connection, which it holds until it ends.
class PoolTx final : public DriverTx {
 public:
  PoolTx(std::shared_ptr<detail::Lease> lease, TxOptions opts)
      : lease_(std::move(lease)), opts_(opts) {}
  ~PoolTx() override {
    // Unfinished: roll back, or the connection would hold its locks for ever.
    if (lease_) Finish("ROLLBACK");
  }

  // Runs the settings and BEGIN; on failure the connection's settings are restored.
  Error Begin() LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    detail::Conn& conn = lease_->conn();
    Error err;
    if (opts_.foreign_keys_off) err = RunOn(conn, "PRAGMA foreign_keys = off");
    if (!err && opts_.read_only) err = RunOn(conn, "PRAGMA query_only = 1");
    if (!err) err = RunOn(conn, opts_.immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (err) {
      Restore();
      lease_.reset();
    }
    return err;
  }

  Result<ExecResult> Exec(const Context&, std::string_view query, const Args& args) override
      LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // A finished transaction (lease_ null) refuses every call, and so does one whose Begin failed.
    if (!lease_) return ErrTxDone;
    return ExecOn(lease_->conn(), query, args);
  }
  Result<Rows> Query(const Context&, std::string_view query, const Args& args) override
      LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!lease_) return ErrTxDone;
    return QueryOn(lease_, query, args);
  }
  Error Commit() override LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!lease_) return ErrTxDone;
    return Finish("COMMIT");
  }
  Error Rollback() override LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!lease_) return ErrTxDone;
    return Finish("ROLLBACK");
  }

 private:
  Error Finish(const char* verb) LUMORA_REQUIRES(mu_) {
    detail::Conn& conn = lease_->conn();
    Error err = RunOn(conn, verb);
    // A failed COMMIT may leave the transaction open (a busy lock); end it here so that the
    // connection goes back clean. The pool closes one that is still in a transaction.
    if (!sqlite3_get_autocommit(conn.handle())) RunOn(conn, "ROLLBACK");
    Restore();
    lease_.reset();
    return err;
  }

  void Restore() LUMORA_REQUIRES(mu_) {
    detail::Conn& conn = lease_->conn();
    bool ok = true;
    if (opts_.read_only) ok = !RunOn(conn, "PRAGMA query_only = 0") && ok;
    if (opts_.foreign_keys_off) ok = !RunOn(conn, "PRAGMA foreign_keys = on") && ok;
    if (!ok) lease_->MarkBroken();
  }

  Mutex mu_;
  std::shared_ptr<detail::Lease> lease_ LUMORA_GUARDED_BY(mu_);  // null once finished
  const TxOptions opts_;
};

class PoolDriver final : public Driver {
 public:
  PoolDriver(std::string dialect, std::shared_ptr<DB> db)
      : dialect_(std::move(dialect)), db_(std::move(db)) {}

  Result<ExecResult> Exec(const Context&, std::string_view query, const Args& args) override {
    // The lease lives only for this call, so the connection is held just while the statement runs
    // to completion.
    auto lease = db_->Acquire();
    if (!lease) return lease.error();
    return ExecOn((*lease)->conn(), query, args);
  }
  Result<Rows> Query(const Context&, std::string_view query, const Args& args) override {
    auto lease = db_->Acquire();
    if (!lease) return lease.error();
    return QueryOn(*lease, query, args);
  }
  Result<std::shared_ptr<DriverTx>> Tx(const Context& ctx) override { return BeginTx(ctx, {}); }
  Result<std::shared_ptr<DriverTx>> BeginTx(const Context&, const TxOptions& opts) override {
    // Checked before Acquire, so a refused isolation level does not take a connection.
    if (opts.isolation != TxOptions::Isolation::kDefault &&
        opts.isolation != TxOptions::Isolation::kSerializable)
      return Error("sqlx: isolation level not supported by sqlite3");
    auto lease = db_->Acquire();
    if (!lease) return lease.error();
    auto tx = std::make_shared<PoolTx>(std::move(*lease), opts);
    // A failed Begin has already restored the connection and dropped its lease before tx is
    // destroyed here.
    if (Error err = tx->Begin()) return err;
    return std::shared_ptr<DriverTx>(std::move(tx));
  }
  Error Close() override { return db_->Close(); }
  std::string Dialect() const override { return dialect_; }

 private:
  const std::string dialect_;
  std::shared_ptr<DB> db_;
};

}  // namespace

std::shared_ptr<Driver> OpenDB(std::string dialect, std::shared_ptr<DB> db) {
  return std::make_shared<PoolDriver>(std::move(dialect), std::move(db));
}

}  // namespace lumora::sqlx
