#include "internal/store/sqlx/schema.h"

#include <cctype>

#include "internal/pkg/quote.h"
#include "internal/pkg/text.h"
#include "internal/store/sqlx/rows.h"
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

namespace {
// `name` type [NOT NULL] [PRIMARY KEY AUTOINCREMENT] [DEFAULT (x)]
std::string ColumnSQL(const Table& t, const Column& c) {
  std::string sql = QuoteIdent(c.name) + " " + DeclaredType(c.type);
  if (!c.nullable) sql += " NOT NULL";
  if (c.increment && SingleKey(t, c)) sql += " PRIMARY KEY AUTOINCREMENT";
  if (c.default_value) sql += " DEFAULT (" + DefaultText(c) + ")";
  return sql;
}

}  // namespace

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

namespace {

// A column as PRAGMA table_info reports it.
struct Existing {
  std::string name;
  std::string type;
  bool notnull = false;
  std::optional<std::string> dflt;  // the default's SQL text
  bool pk = false;
};

Result<std::vector<Row>> ReadAll(const Context& ctx, Driver& drv, const std::string& sql,
                                 const Args& args = {}) {
  auto rows = drv.Query(ctx, sql, args);
  if (!rows) return rows.error();
  std::vector<Row> out;
  if (Error err = ScanList(*rows, out)) return err;
  return out;
}

std::string Text(const SqlValue& v) { return IsNull(v) ? "" : Plain(v); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A default's SQL as SQLite reports it and as we write it, made comparable: outer parentheses
// and surrounding spaces dropped, true/false case-folded and equal to 1/0.
std::string NormalDefault(std::string d) {
  auto trim = [](std::string& s) {
    size_t b = s.find_first_not_of(" \t\n\r");
    size_t e = s.find_last_not_of(" \t\n\r");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  };
  trim(d);
  while (d.size() >= 2 && d.front() == '(' && d.back() == ')') {
    d = d.substr(1, d.size() - 2);
    trim(d);
  }
  std::string l = Lower(d);
  if (l == "true" || l == "1") return "1";
  if (l == "false" || l == "0") return "0";
  if (!d.empty() && d.front() != '\'') return l;  // keywords and numbers
  return d;
}

bool Differs(const Column& want, const Existing& have) {
  if (Lower(DeclaredType(want.type)) != Lower(have.type)) return true;
  if (want.nullable == have.notnull) return true;
  std::optional<std::string> dflt;
  if (want.default_value) dflt = NormalDefault(DefaultText(want));
  std::optional<std::string> cur;
  if (have.dflt) cur = NormalDefault(*have.dflt);
  return dflt != cur;
}

// A column the description lacks, declared again as SQLite reports it.
std::string ExistingSQL(const Existing& c) {
  std::string sql = QuoteIdent(c.name);
  if (!c.type.empty()) sql += " " + c.type;
  if (c.notnull) sql += " NOT NULL";
  if (c.dflt) sql += " DEFAULT (" + *c.dflt + ")";
  return sql;
}

struct Statement {
  std::string sql;
  Args args;
};

// A rebuild renames the new table into place in legacy mode (see Rebuild); the mode is the
// connection's, so it is switched off again on every path.
constexpr std::string_view kLegacyRenameOn = "PRAGMA legacy_alter_table = ON";
constexpr std::string_view kLegacyRenameOff = "PRAGMA legacy_alter_table = OFF";

// The CREATE statements of the triggers (kind "trigger") or indexes (kind "index") of a table,
// in the order they were made. Automatic indexes have no statement.
Result<std::vector<Statement>> SchemaOf(const Context& ctx, Driver& drv, const std::string& kind,
                                        const std::string& table) {
  auto rows = ReadAll(ctx, drv,
                      "SELECT sql FROM sqlite_master WHERE type = ? AND tbl_name = ? COLLATE "
                      "NOCASE AND sql IS NOT NULL ORDER BY rowid",
                      {Arg(kind), Arg(table)});
  if (!rows) return rows.error();
  std::vector<Statement> out;
  for (const auto& row : *rows) out.push_back({Text(row[0]), {}});
  return out;
}

// What a column of the old table becomes in the new one: its value, or for a described
// NOT NULL column with a default, that default in place of NULL (the old column may have
// allowed NULL, and one NULL would fail the whole migration).
std::string CopiedValue(const Existing& have, const Column* want) {
  if (!want || want->nullable || !want->default_value) return QuoteIdent(have.name);
  return "COALESCE(" + QuoteIdent(have.name) + ", " + DefaultText(*want) + ")";
}

// The statements that rebuild the table `name` (t's table under the name it has in the file)
// as t describes it, keeping the columns it has beyond the description, its rows in their
// order, its indexes and triggers and its AUTOINCREMENT counter. Views that read the table
// stay as they are: the rename runs in legacy mode, which neither checks nor rewrites them.
Result<std::vector<Statement>> Rebuild(const Context& ctx, Driver& drv, const Table& t,
                                       const std::string& name, const std::vector<Existing>& have) {
  const std::string tmp = t.name + "_lumora_new";
  Table next = t;
  next.name = tmp;
  std::vector<std::string> extra_sql;
  std::string targets, values;
  for (const auto& h : have) {
    const Column* described = nullptr;
    for (const auto& c : t.columns)
      if (EqualsIgnoreCase(c.name, h.name)) described = &c;
    if (!described) extra_sql.push_back(ExistingSQL(h));
    targets += (targets.empty() ? "" : ", ") + QuoteIdent(described ? described->name : h.name);
    values += (values.empty() ? "" : ", ") + CopiedValue(h, described);
  }
  std::string create = CreateTableSQL(next);
  if (!extra_sql.empty()) {
    // Into the column list, before the table constraints (or the closing parenthesis).
    size_t at = create.rfind(", PRIMARY KEY (");
    if (at == std::string::npos) at = create.size() - 1;
    std::string cols;
    for (const auto& e : extra_sql) cols += ", " + e;
    create.insert(at, cols);
  }
  std::vector<Statement> out;
  out.push_back({create, {}});
  out.push_back({"INSERT INTO " + QuoteIdent(tmp) + " (" + targets + ") SELECT " + values +
                     " FROM " + QuoteIdent(name) + " ORDER BY rowid",
                 {}});
  bool autoinc = false;
  for (const auto& c : t.columns) autoinc = autoinc || c.increment;
  if (autoinc) {
    auto has_seq = ReadAll(ctx, drv,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                           "name = 'sqlite_sequence'");
    if (!has_seq) return has_seq.error();
    std::vector<Row> seq;
    if (!has_seq->empty()) {
      auto read = ReadAll(ctx, drv, "SELECT seq FROM sqlite_sequence WHERE name = ? COLLATE NOCASE",
                          {Arg(name)});
      if (!read) return read.error();
      seq = std::move(*read);
    }
    // The counter goes on from where it was, so that the ids of deleted rows are not reused.
    if (!seq.empty()) {
      out.push_back({"DELETE FROM sqlite_sequence WHERE name = ?", {Arg(tmp)}});
      out.push_back(
          {"INSERT INTO sqlite_sequence (name, seq) VALUES (?, max(?, (SELECT "
           "coalesce(max(rowid), 0) FROM " +
               QuoteIdent(tmp) + ")))",
           {Arg(tmp), seq[0][0]}});
    }
  }
  // Dropping the table drops its indexes and triggers; they are made again on the new one.
  auto indexes = SchemaOf(ctx, drv, "index", name);
  if (!indexes) return indexes.error();
  auto triggers = SchemaOf(ctx, drv, "trigger", name);
  if (!triggers) return triggers.error();
  out.push_back({"DROP TABLE " + QuoteIdent(name), {}});
  out.push_back({std::string(kLegacyRenameOn), {}});
  out.push_back({"ALTER TABLE " + QuoteIdent(tmp) + " RENAME TO " + QuoteIdent(t.name), {}});
  out.push_back({std::string(kLegacyRenameOff), {}});
  out.insert(out.end(), indexes->begin(), indexes->end());
  out.insert(out.end(), triggers->begin(), triggers->end());
  return out;
}

// The statements that bring the described tables to their descriptions. SQLite's names of
// tables and columns are not case-sensitive, and neither is the comparison.
Result<std::vector<Statement>> Plan(const Context& ctx, Driver& drv,
                                    const std::vector<Table>& tables) {
  std::vector<Statement> plan;
  if (tables.empty()) return plan;
  std::string in;
  Args names;
  for (const auto& t : tables) {
    in += names.empty() ? "?" : ", ?";
    names.push_back(Arg(Lower(t.name)));
  }
  auto found = ReadAll(
      ctx, drv,
      "SELECT name FROM sqlite_master WHERE type = 'table' AND lower(name) IN (" + in + ")", names);
  if (!found) return found.error();
  for (const auto& t : tables) {
    std::optional<std::string> name;  // as the file has it
    for (const auto& row : *found)
      if (EqualsIgnoreCase(Text(row[0]), t.name)) name = Text(row[0]);
    if (!name) {
      plan.push_back({CreateTableSQL(t), {}});
      continue;
    }
    auto info = ReadAll(ctx, drv, "PRAGMA table_info(" + QuoteIdent(*name) + ")");
    if (!info) return info.error();
    std::vector<Existing> have;
    for (const auto& r : *info) {
      if (r.size() < 6) return Error("unexpected table_info result for " + Quote(*name));
      Existing e{Text(r[1]), Text(r[2]), Text(r[3]) == "1", std::nullopt, Text(r[5]) != "0"};
      if (!IsNull(r[4])) e.dflt = Text(r[4]);
      have.push_back(std::move(e));
    }
    bool rebuild = false;
    std::vector<Statement> adds;
    for (const auto& c : t.columns) {
      const Existing* cur = nullptr;
      for (const auto& h : have)
        if (EqualsIgnoreCase(h.name, c.name)) cur = &h;
      if (cur) {
        rebuild = rebuild || Differs(c, *cur);
      } else if (c.increment || (!c.nullable && !c.default_value)) {
        // SQLite cannot add a key, nor a NOT NULL column without a default.
        rebuild = true;
      } else {
        adds.push_back({"ALTER TABLE " + QuoteIdent(*name) + " ADD COLUMN " + ColumnSQL(t, c), {}});
      }
    }
    if (rebuild) {
      auto steps = Rebuild(ctx, drv, t, *name, have);
      if (!steps) return steps.error();
      plan.insert(plan.end(), steps->begin(), steps->end());
    } else {
      plan.insert(plan.end(), adds.begin(), adds.end());
    }
  }
  return plan;
}

}  // namespace

Error Migrator::Create(const Context& ctx, const std::vector<Table>& tables) {
  auto fk = ReadAll(ctx, *drv_, "PRAGMA foreign_keys");
  if (!fk) return Wrap("sqlite: check foreign_keys pragma: ", fk.error());
  if (fk->empty() || fk->front().empty() || Text(fk->front()[0]) != "1")
    return Error("sqlite: foreign_keys pragma is off: missing " + Quote("_fk=1") +
                 " in the connection string");

  auto plan = Plan(ctx, *drv_, tables);
  if (!plan) return Wrap("sql/schema: ", plan.error());
  if (plan->empty()) return {};

  TxOptions opts;
  opts.foreign_keys_off = true;
  auto tx = drv_->BeginTx(ctx, opts);
  if (!tx) return Wrap("sql/schema: ", tx.error());
  for (const auto& st : *plan) {
    auto res = (*tx)->Exec(ctx, st.sql, st.args);
    if (res) continue;
    Error err = Wrap("sql/schema: ", res.error());
    (*tx)->Exec(ctx, kLegacyRenameOff);
    if (Error rb = (*tx)->Rollback()) return Error(err.message() + ": " + rb.message(), err);
    return err;
  }
  if (Error err = (*tx)->Commit()) return Wrap("sql/schema: ", err);
  return {};
}

}  // namespace lumora::sqlx
