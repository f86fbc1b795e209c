// Small helpers over the SQLite C API shared by the layer's sources (not part of its API).
// Thread-safety: as the connection they are given (serialized mode).
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "internal/pkg/error.h"
#include "internal/store/sqlx/stmt_cache.h"
#include "internal/store/sqlx/value.h"

namespace lumora::sqlx::detail {

// The connection's last failure as a DbError.
Error LastError(sqlite3* db);
// Prepares the first statement of sql with sqlite3_prepare_v3's flags; the caller finalises
// *stmt. Text holding no statement fails.
Error PrepareText(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** stmt);
// Binds args to stmt's parameters, which must be as many.
Error Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args);
// Prepares one statement and binds args; the caller finalises *stmt.
Error Prepare(sqlite3* db, std::string_view sql, const Args& args, sqlite3_stmt** stmt);
// Runs one statement to its end, dropping any rows it gives.
Error ExecRaw(sqlite3* db, std::string_view sql, const Args& args = {});

// One open connection and the statements prepared on it.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    statements_.Clear();
    if (db_) sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  sqlite3* handle() const { return db_; }
  StmtCache& statements() { return statements_; }
  // sqlite3_close's code; on success the connection is gone.
  int Close() {
    statements_.Clear();
    int rc = sqlite3_close(db_);
    if (rc == SQLITE_OK) db_ = nullptr;
    return rc;
  }

 private:
  sqlite3* db_;
  StmtCache statements_;
};

}  // namespace lumora::sqlx::detail
