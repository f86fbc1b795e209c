#include "internal/store/sqlx/schema.h"

#include <cctype>

#include "internal/pkg/quote.h"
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

// The statements that rebuild t as described, keeping the columns it has beyond the
// description, its rows in their order, its indexes and its AUTOINCREMENT counter.
Result<std::vector<Statement>> Rebuild(const Context& ctx, Driver& drv, const Table& t,
                                       const std::vector<Existing>& have) {
  const std::string tmp = t.name + "_lumora_new";
  Table next = t;
  next.name = tmp;
  std::vector<std::string> extra_sql, copied;
  for (const auto& h : have) {
    bool described = false;
    for (const auto& c : t.columns) described = described || c.name == h.name;
    if (!described) extra_sql.push_back(ExistingSQL(h));
    copied.push_back(QuoteIdent(h.name));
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
  std::string list;
  for (size_t i = 0; i < copied.size(); ++i) list += (i ? ", " : "") + copied[i];
  std::vector<Statement> out;
  out.push_back({create, {}});
  out.push_back({"INSERT INTO " + QuoteIdent(tmp) + " (" + list + ") SELECT " + list + " FROM " +
                     QuoteIdent(t.name) + " ORDER BY rowid",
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
      auto read =
          ReadAll(ctx, drv, "SELECT seq FROM sqlite_sequence WHERE name = ?", {Arg(t.name)});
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
  auto indexes = ReadAll(ctx, drv,
                         "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
                         "AND sql IS NOT NULL ORDER BY rowid",
                         {Arg(t.name)});
  if (!indexes) return indexes.error();
  out.push_back({"DROP TABLE " + QuoteIdent(t.name), {}});
  out.push_back({"ALTER TABLE " + QuoteIdent(tmp) + " RENAME TO " + QuoteIdent(t.name), {}});
  for (const auto& row : *indexes) out.push_back({Text(row[0]), {}});
  return out;
}

// The statements that bring the described tables to their descriptions.
Result<std::vector<Statement>> Plan(const Context& ctx, Driver& drv,
                                    const std::vector<Table>& tables) {
  std::vector<Statement> plan;
  if (tables.empty()) return plan;
  std::string in;
  Args names;
  for (const auto& t : tables) {
    in += names.empty() ? "?" : ", ?";
    names.push_back(Arg(t.name));
  }
  auto found = ReadAll(
      ctx, drv, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN (" + in + ")",
      names);
  if (!found) return found.error();
  for (const auto& t : tables) {
    bool exists = false;
    for (const auto& row : *found) exists = exists || Text(row[0]) == t.name;
    if (!exists) {
      plan.push_back({CreateTableSQL(t), {}});
      continue;
    }
    auto info = ReadAll(ctx, drv, "PRAGMA table_info(" + QuoteIdent(t.name) + ")");
    if (!info) return info.error();
    std::vector<Existing> have;
    for (const auto& r : *info) {
      if (r.size() < 6) return Error("unexpected table_info result for " + Quote(t.name));
      Existing e{Text(r[1]), Text(r[2]), Text(r[3]) == "1", std::nullopt, Text(r[5]) != "0"};
      if (!IsNull(r[4])) e.dflt = Text(r[4]);
      have.push_back(std::move(e));
    }
    bool rebuild = false;
    std::vector<Statement> adds;
    for (const auto& c : t.columns) {
      const Existing* cur = nullptr;
      for (const auto& h : have)
        if (h.name == c.name) cur = &h;
      if (cur) {
        rebuild = rebuild || Differs(c, *cur);
      } else if (c.increment || (!c.nullable && !c.default_value)) {
        // SQLite cannot add a key, nor a NOT NULL column without a default.
        rebuild = true;
      } else {
        adds.push_back(
            {"ALTER TABLE " + QuoteIdent(t.name) + " ADD COLUMN " + ColumnSQL(t, c), {}});
      }
    }
    if (rebuild) {
      auto steps = Rebuild(ctx, drv, t, have);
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
    if (Error rb = (*tx)->Rollback()) return Error(err.message() + ": " + rb.message(), err);
    return err;
  }
  if (Error err = (*tx)->Commit()) return Wrap("sql/schema: ", err);
  return {};
}

}  // namespace lumora::sqlx
