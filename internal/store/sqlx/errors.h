// The error kinds of the SQL layer: what SQLite reported (with its result codes), a record that
// is not there, a constraint violation, and the layer's own fixed failures. The store tells
// constraint violations from other failures with IsConstraintError.
// Thread-safety: immutable values and pure functions.
#pragma once

#include <string>

#include "internal/pkg/error.h"

namespace lumora::sqlx {

// A failure reported by SQLite; the message is sqlite3_errmsg's text unchanged.
struct DbError : ErrorKind {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE...)
};
Error NewDbError(std::string message, int extended_code);

// A row that update-one did not find: "record with id %v not found in table %s".
struct NotFoundError : ErrorKind {
  std::string id;
  std::string table;
};
Error NewNotFoundError(std::string id, std::string table);

// The layer's own constraint kind; the store recognises it beside SQLite's texts.
struct ConstraintError : ErrorKind {};

// True when err (anywhere in its chain) is a ConstraintError, is a DbError with one of
// SQLite's unique, primary-key, foreign-key or check codes, or when its text contains SQLite's
// wording of those violations. A NOT NULL violation is not counted.
bool IsConstraintError(const Error& err);

// A statement after Close of the database, or on a closed transaction.
extern const Error ErrDbClosed;  // "sqlx: database is closed"
extern const Error ErrTxDone;    // "sqlx: transaction has already been committed or rolled back"

}  // namespace lumora::sqlx
