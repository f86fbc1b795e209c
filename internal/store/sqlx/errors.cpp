/*
 * Defines the layer's fixed errors and builds the typed DbError and NotFoundError values.
 * IsConstraintError tries the error's kind, then SQLite's extended codes, then the message text.
 */
#include "internal/store/sqlx/errors.h"

#include <sqlite3.h>

#include <array>
#include <string_view>

namespace lumora::sqlx {

const Error ErrDbClosed("sqlx: database is closed");
const Error ErrTxDone("sqlx: transaction has already been committed or rolled back");

Error NewDbError(std::string message, int extended_code) {
  DbError kind;
  // The primary code is the low byte of the extended one, so SQLITE_CONSTRAINT_UNIQUE (2067) gives
  // SQLITE_CONSTRAINT (19).
  kind.code = extended_code & 0xff;
  kind.extended_code = extended_code;
  return Error::Typed(std::move(message), kind);
}

Error NewNotFoundError(std::string id, std::string table) {
  std::string message = "record with id " + id + " not found in table " + table;
  NotFoundError kind;
  kind.id = std::move(id);
  kind.table = std::move(table);
  return Error::Typed(std::move(message), std::move(kind));
}

bool IsConstraintError(const Error& err) {
  if (!err) return false;
  if (err.As<ConstraintError>()) return true;
  if (const DbError* db = err.As<DbError>()) {
    switch (db->extended_code) {
      case SQLITE_CONSTRAINT_UNIQUE:
      case SQLITE_CONSTRAINT_PRIMARYKEY:
      case SQLITE_CONSTRAINT_FOREIGNKEY:
      case SQLITE_CONSTRAINT_CHECK:
        return true;
    }
  }
  // The text fallback catches errors that carry SQLite's wording without a DbError kind, such as a
  // plain or wrapped message.
  static constexpr std::array<std::string_view, 3> kTexts = {
      "UNIQUE constraint failed", "FOREIGN KEY constraint failed", "CHECK constraint failed"};
  const std::string& m = err.message();
  for (std::string_view t : kTexts)
    if (m.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace lumora::sqlx
