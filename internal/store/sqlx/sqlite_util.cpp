/*
 * Wraps the SQLite calls for preparing, binding and running a statement, turning failures into
 * Error values. Prepare chains PrepareText and Bind and finalises the statement when binding
 * fails, so a caller owns a statement only on success; ExecRaw prepares, steps to the end and
 * finalises whether or not the steps succeed. BindOne chooses the sqlite3_bind call by the
 * SqlValue alternative held.
 */
#include "internal/store/sqlx/sqlite_util.h"

#include <limits>
#include <variant>

#include "internal/store/sqlx/errors.h"

namespace lumora::sqlx::detail {

Error LastError(sqlite3* db) {
  // A null handle is reported as out of memory, the case in which SQLite's open leaves none.
  if (!db) return NewDbError("out of memory", SQLITE_NOMEM);
  return NewDbError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

namespace {
int BindOne(sqlite3_stmt* stmt, int i, const SqlValue& v) {
  struct {
    sqlite3_stmt* s;
    int i;
    int operator()(std::monostate) const { return sqlite3_bind_null(s, i); }
    int operator()(std::int64_t n) const { return sqlite3_bind_int64(s, i, n); }
    int operator()(double d) const { return sqlite3_bind_double(s, i, d); }
    int operator()(const std::string& t) const {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument may be freed once bound.
      return sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& b) const {
      // A zero-length blob stays a blob, not NULL.
      static const std::uint8_t kNone = 0;
      return sqlite3_bind_blob64(s, i, b.empty() ? &kNone : b.data(), b.size(), SQLITE_TRANSIENT);
    }
  } visit{stmt, i};
  return std::visit(visit, v);
}
}  // namespace

Error PrepareText(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** stmt) {
  *stmt = nullptr;
  // sqlite3_prepare_v3 takes an int length, which a longer text would overflow.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return Error("sqlx: statement too long");
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, stmt, nullptr) !=
      SQLITE_OK)
    return LastError(db);
  // Text of only spaces or comments prepares with SQLITE_OK and no statement.
  if (!*stmt) return Error("sqlx: empty statement");
  return {};
}

Error Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return Error("sqlx: statement takes " + std::to_string(want) + " arguments, " +
                 std::to_string(args.size()) + " given");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite parameters count from 1.
    if (BindOne(stmt, static_cast<int>(i + 1), args[i]) != SQLITE_OK) return LastError(db);
  }
  return {};
}

Error Prepare(sqlite3* db, std::string_view sql, const Args& args, sqlite3_stmt** stmt) {
  if (Error err = PrepareText(db, sql, 0, stmt)) return err;
  if (Error err = Bind(db, *stmt, args)) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    return err;
  }
  return {};
}

Error ExecRaw(sqlite3* db, std::string_view sql, const Args& args) {
  sqlite3_stmt* stmt = nullptr;
  if (Error err = Prepare(db, sql, args, &stmt)) return err;
  int rc;
  // Rows are stepped past and dropped; any code other than SQLITE_DONE afterwards is a failure.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  Error err = rc == SQLITE_DONE ? Error() : LastError(db);
  sqlite3_finalize(stmt);
  return err;
}

}  // namespace lumora::sqlx::detail
