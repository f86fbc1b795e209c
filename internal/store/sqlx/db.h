// DB: a pool of SQLite connections to one database, opened by a registered driver name and a
// data-source string (see dsn.h). Open makes no connection; connections are opened on demand,
// each configured with the string's pragmas before first use, and idle ones are kept for
// reuse. Statements run through the Driver (driver.h) made over a DB.
// Thread-safety: safe for concurrent use; Close may be called from any thread, once or more.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/mutex.h"
#include "internal/store/sqlx/dsn.h"

struct sqlite3;

namespace lumora::sqlx {

class DB;

namespace detail {
// One open connection, owned by the pool while idle and by a Lease while in use.
class Conn;
// Use of one pooled connection; gives it back to the pool (or closes it when the pool is
// closed or the connection was marked broken) when the last holder lets go.
class Lease {
 public:
  Lease(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  sqlite3* handle() const;
  Conn& conn() const { return *conn_; }
  // The connection will be closed instead of going back to the pool.
  void MarkBroken() { broken_ = true; }

 private:
  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;
  bool broken_ = false;
};
}  // namespace detail

class DB : public std::enable_shared_from_this<DB> {
 public:
  explicit DB(Dsn dsn);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // An idle connection, or a new one (with its pragmas run). Fails with ErrDbClosed after
  // Close, or with the error that opening or configuring the connection gave.
  Result<std::shared_ptr<detail::Lease>> Acquire() LUMORA_EXCLUDES(mu_);

  // Closes the idle connections at once and the others when they are given back; every later
  // Acquire fails with ErrDbClosed. Returns the first close failure, if any.
  Error Close() LUMORA_EXCLUDES(mu_);

  const Dsn& dsn() const { return dsn_; }
  // Connections open now, idle or in use.
  std::size_t OpenConnections() const LUMORA_EXCLUDES(mu_);

 private:
  friend class detail::Lease;
  void Release(std::unique_ptr<detail::Conn> conn, bool broken) LUMORA_EXCLUDES(mu_);

  static constexpr std::size_t kMaxIdle = 4;
  const Dsn dsn_;
  mutable Mutex mu_;
  bool closed_ LUMORA_GUARDED_BY(mu_) = false;
  std::size_t open_ LUMORA_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<detail::Conn>> idle_ LUMORA_GUARDED_BY(mu_);
};

// Opens a DB with a registered driver; only "sqlite3" is registered. An unknown name fails
// with `unknown database driver "<name>"`; a malformed data-source string fails too. No
// connection is made here: a file that cannot be opened fails the first statement.
Result<std::shared_ptr<DB>> Open(std::string_view driver_name, std::string_view dsn);

}  // namespace lumora::sqlx
