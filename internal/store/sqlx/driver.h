// The driver interface the store runs its statements through: Exec and Query with `?`
// placeholders and bound arguments, transactions pinned to one connection, Close and the
// dialect name. OpenDB makes the driver over a connection pool; DebugDriver logs what another
// driver runs.
//
// Contexts are taken for the shape of the calls (interceptors and hooks read their values);
// they do not cancel a running statement.
// Thread-safety: a Driver from OpenDB or DebugDriver is safe for concurrent use. A DriverTx
// runs its statements on its one connection in the order they arrive; it is meant to be used by
// one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/store/sqlx/db.h"
#include "internal/store/sqlx/rows.h"
#include "internal/store/sqlx/value.h"

namespace lumora::sqlx {

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class ExecQuerier {
 public:
  virtual ~ExecQuerier() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                  const Args& args = {}) = 0;
  // The rows keep their connection until they are closed (or destroyed).
  virtual Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args = {}) = 0;
};

// A transaction on one connection. Commit or Rollback ends it; after that every call fails
// with ErrTxDone. One dropped unfinished (its last owner gone) is rolled back.
class DriverTx : public virtual ExecQuerier {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

struct TxOptions {
  // SQLite transactions are serializable; other levels are refused.
  enum class Isolation {
    kDefault,
    kReadUncommitted,
    kReadCommitted,
    kRepeatableRead,
    kSerializable
  };
  Isolation isolation = Isolation::kDefault;
  // The transaction may not write (PRAGMA query_only for its life).
  bool read_only = false;
  // BEGIN IMMEDIATE takes the write lock at the start (waiting up to the busy timeout), so a
  // read-then-write transaction cannot fail half-way on a lock upgrade.
  bool immediate = false;
  // Foreign-key enforcement switched off before BEGIN and on again after the transaction
  // ends, on every path (a no-op inside a transaction, so it cannot be done by a statement).
  bool foreign_keys_off = false;
};

class Driver : public virtual ExecQuerier {
 public:
  virtual Result<std::shared_ptr<DriverTx>> Tx(const Context& ctx) = 0;
  // Fails with `sqlx: driver does not support transaction options` unless overridden.
  virtual Result<std::shared_ptr<DriverTx>> BeginTx(const Context& ctx, const TxOptions& opts);
  virtual Error Close() = 0;
  virtual std::string Dialect() const = 0;
};

// The driver over a pool; Dialect gives dialect. Close closes the pool.
std::shared_ptr<Driver> OpenDB(std::string dialect, std::shared_ptr<DB> db);

// Logs each statement with its arguments, and each transaction begin, commit and rollback,
// through log before passing it on to drv. Arguments are logged as they are.
std::shared_ptr<Driver> DebugDriver(std::shared_ptr<Driver> drv,
                                    std::function<void(const std::string&)> log);

}  // namespace lumora::sqlx
