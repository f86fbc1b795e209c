#include "internal/store/sqlx/schema.h"

#include "internal/pkg/quote.h"
#include "internal/store/sqlx/selector.h"

namespace lumora::sqlx {

namespace {

const char* DeclaredType(ColumnType t) {
  switch (t) {
    case ColumnType::kBool:
      return "bool";
    case ColumnType::kTime:
      return "datetime";
    case ColumnType::kJson:
      return "json";
    case ColumnType::kUuid:
      return "uuid";
    case ColumnType::kBytes:
      return "blob";
    case ColumnType::kEnum:
    case ColumnType::kString:
      return "text";
    case ColumnType::kFloat:
      return "real";
    case ColumnType::kInt:
      return "integer";
  }
  return "text";
}

std::string DefaultText(const Column& c) {
  const SqlValue& v = *c.default_value;
  if (c.type == ColumnType::kBool) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i ? "true" : "false";
  }
  return Literal(v);
}

bool SingleKey(const Table& t, const Column& c) {
  return t.primary_key.size() == 1 && t.primary_key[0] == c.name;
}

}  // namespace

// `name` type [NOT NULL] [PRIMARY KEY AUTOINCREMENT] [DEFAULT (x)]
std::string ColumnSQL(const Table& t, const Column& c) {
  std::string sql = QuoteIdent(c.name) + " " + DeclaredType(c.type);
  if (!c.nullable) sql += " NOT NULL";
  if (c.increment && SingleKey(t, c)) sql += " PRIMARY KEY AUTOINCREMENT";
  if (c.default_value) sql += " DEFAULT (" + DefaultText(c) + ")";
  return sql;
}

std::string CreateTableSQL(const Table& t) {
  std::string sql = "CREATE TABLE " + QuoteIdent(t.name) + " (";
  bool key_on_column = false;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += ColumnSQL(t, t.columns[i]);
    key_on_column = key_on_column || (t.columns[i].increment && SingleKey(t, t.columns[i]));
  }
  if (!t.primary_key.empty() && !key_on_column) {
    sql += ", PRIMARY KEY (";
    for (size_t i = 0; i < t.primary_key.size(); ++i)
      sql += (i ? ", " : "") + QuoteIdent(t.primary_key[i]);
    sql += ")";
  }
  return sql + ")";
}

Result<Migrator> Migrator::New(std::shared_ptr<Driver> drv, MigrateOptions) {
  if (!drv) return Error("sql/schema: no driver");
  if (drv->Dialect() != "sqlite3")
    return Error("sql/schema: unsupported dialect " + Quote(drv->Dialect()));
  return Migrator(std::move(drv));
}

Error Migrator::Create(const Context&, const std::vector<Table>&) {
  return Error("sql/schema: migration not available yet");
}

}  // namespace lumora::sqlx
