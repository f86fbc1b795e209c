#include "internal/store/sqlx/db.h"

#include <mutex>

#include "internal/pkg/quote.h"
#include "internal/store/sqlx/errors.h"
#include "internal/store/sqlx/sqlite_util.h"

namespace lumora::sqlx {

namespace detail {

Lease::Lease(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Lease::~Lease() { db_->Release(std::move(conn_), broken_); }

sqlite3* Lease::handle() const { return conn_->handle(); }

}  // namespace detail

namespace {

// SQLite's process-wide settings, which only take before SQLite is first used (afterwards the
// calls are refused and change nothing):
// - SQLite keeps statistics of its memory use unless told not to, under one process-wide mutex
//   taken by every allocation and free of every connection: with many requests reading at once
//   that mutex is where their threads wait. Nothing here reads the statistics.
// - Every connection's page cache would take room for 20 pages at its first read (about 88 kB,
//   most of a connection's memory); it takes each page as it needs it instead. Under 64
//   concurrent task lists, each on a connection of its own, a connection held 24 kB instead
//   of 101 kB.
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  });
}

// A new connection with the data-source string's pragmas run on it.
Result<std::unique_ptr<detail::Conn>> Connect(const Dsn& dsn) {
  ConfigureSqlite();
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  if (!dsn.memory) flags |= SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(dsn.uri.c_str(), &raw, flags, nullptr);
  auto conn = std::make_unique<detail::Conn>(raw);  // closes raw on every failure path
  if (rc != SQLITE_OK) {
    if (!raw) return detail::LastError(nullptr);
    return NewDbError(sqlite3_errmsg(raw), sqlite3_extended_errcode(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  for (const Pragma& p : dsn.pragmas) {
    if (Error err = detail::ExecRaw(raw, "PRAGMA " + p.name + "(" + p.value + ")")) return err;
  }
  return conn;
}

}  // namespace

DB::DB(Dsn dsn) : dsn_(std::move(dsn)) {}

DB::~DB() = default;

Result<std::shared_ptr<detail::Lease>> DB::Acquire() {
  std::unique_ptr<detail::Conn> conn;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrDbClosed;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (!conn) {
    auto made = Connect(dsn_);
    if (!made) {
      MutexLock lock(mu_);
      --open_;
      return made.error();
    }
    conn = std::move(*made);
  }
  return std::make_shared<detail::Lease>(shared_from_this(), std::move(conn));
}

void DB::Release(std::unique_ptr<detail::Conn> conn, bool broken) {
  // A connection left inside a transaction must not serve the next caller.
  if (!sqlite3_get_autocommit(conn->handle())) broken = true;
  {
    MutexLock lock(mu_);
    if (!closed_ && !broken && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
    --open_;
  }
  conn.reset();
}

Error DB::Close() {
  std::vector<std::unique_ptr<detail::Conn>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  Error first;
  for (auto& c : idle) {
    if (c->Close() != SQLITE_OK && !first) first = detail::LastError(c->handle());
  }
  return first;
}

std::size_t DB::OpenConnections() const {
  MutexLock lock(mu_);
  return open_;
}

Result<std::shared_ptr<DB>> Open(std::string_view driver_name, std::string_view dsn) {
  if (driver_name != "sqlite3") return Error("unknown database driver " + Quote(driver_name));
  auto parsed = ParseDsn(dsn);
  if (!parsed) return parsed.error();
  return std::make_shared<DB>(std::move(*parsed));
}

}  // namespace lumora::sqlx
