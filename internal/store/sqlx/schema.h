// The schema migrator: brings the described tables of a database to their descriptions
// without dropping anything. It checks that foreign keys are on, reads only the described
// tables, creates missing tables, adds missing columns, and rebuilds a table whose existing
// column differs in type, NOT NULL or default (keeping the columns the description lacks, the
// data and the row order). All changes run in one transaction on one connection with foreign
// keys off, switched on again on every path; with nothing to change no statement runs.
// WriteDriver makes a driver that writes the changes out instead of running them.
// Thread-safety: a Migrator is used by one task; run it before the database is shared.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/store/sqlx/driver.h"
#include "internal/store/sqlx/value.h"

namespace lumora::sqlx {

// Declared types: bool, datetime, json, uuid, blob, text (enum and string), real, integer.
enum class ColumnType { kBool, kTime, kJson, kUuid, kBytes, kEnum, kString, kFloat, kInt };

struct Column {
  std::string name;
  ColumnType type = ColumnType::kString;
  std::vector<std::string> enum_values;
  bool nullable = false;
  // A text default is written in single quotes; an integer default of a bool column as
  // true/false; other numbers as they are.
  std::optional<SqlValue> default_value;
  bool increment = false;  // INTEGER PRIMARY KEY AUTOINCREMENT (the one key column)
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
};

struct MigrateOptions {};

class Migrator {
 public:
  // Fails for a dialect other than "sqlite3" or a null driver.
  static Result<Migrator> New(std::shared_ptr<Driver> drv, MigrateOptions opts = {});
  Error Create(const Context& ctx, const std::vector<Table>& tables);

 private:
  explicit Migrator(std::shared_ptr<Driver> drv) : drv_(std::move(drv)) {}
  std::shared_ptr<Driver> drv_;
};

// The CREATE TABLE statement of a description.
std::string CreateTableSQL(const Table& t);

// Exec writes the statement, with its arguments put in place of the placeholders as literals,
// followed by ";\n", to out instead of running it; Query runs on live; its transactions do
// nothing (and write nothing). Close does not close live.
std::shared_ptr<Driver> WriteDriver(std::ostream& out, std::shared_ptr<Driver> live);

}  // namespace lumora::sqlx
