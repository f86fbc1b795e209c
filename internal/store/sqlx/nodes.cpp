/*
 * Turns record operations described by specs into SQL and runs them through an ExecQuerier:
 * queries and counts are built on a Selector, inserts and deletes as plain text, and updates
 * through an UpdateBuilder whose SET list modifiers can rewrite. Every statement is produced as
 * text plus an ordered argument list, and the placeholders in the text appear in the same order as
 * the arguments. Query results flow from the driver's rows into holders made by the spec's
 * scan_values and then into the spec's assign. UpdateNode wraps an update and its read-back of the
 * row in one transaction. The only state kept across calls is a per-thread cache of the last
 * quoted column list.
 */
#include "internal/store/sqlx/nodes.h"

#include <algorithm>
#include <map>

#include "internal/pkg/quote.h"
#include "internal/store/sqlx/errors.h"

namespace lumora::sqlx {

namespace {

// The selector of a query spec, before columns are chosen.
Selector SpecSelector(const QuerySpec& spec) {
  // Errors raised by the source or the predicate stay in the selector; callers check s.Err() only
  // after the remaining clauses have been added.
  Selector s(spec.table);
  if (spec.from) s.From(*spec.from);
  if (spec.predicate) spec.predicate(s);
  return s;
}

// The condition the predicate function puts on the table, if any.
Result<std::optional<P>> PredicateOf(const std::string& table, const PredicateFunc& pred) {
  // An empty predicate gives no condition, so the caller's statement has no WHERE and applies to
  // every row.
  if (!pred) return std::optional<P>();
  Selector s(table);
  pred(s);
  if (Error err = s.Err()) return err;
  return s.WhereP();
}

// "`t`.`c1`, `t`.`c2`, ..." as one select expression: the same statement text as one
// expression per column, without a string for each.
std::string MakeColumnList(const Selector& s, const std::vector<std::string>& columns) {
  size_t size = 0;
  // Only an estimate for reserve: per column, the table and column names plus seven characters for
  // two quote pairs, the dot and the ", " separator.
  for (const auto& c : columns) size += s.Table().size() + c.size() + 7;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    s.AppendC(out, columns[i]);
  }
  return out;
}

// The same for a selector over its own table (not a sub-select). A thread's queries mostly ask
// for one record's columns again and again, so the last list it made is kept: comparing the
// names costs a fraction of quoting them anew.
const std::string& ColumnList(const Selector& s, const std::vector<std::string>& columns) {
  struct Last {
    std::string table;
    std::vector<std::string> columns;
    std::string text;
  };
  thread_local Last last;
  // An empty cached text marks a thread's first call, which builds the list even when the table
  // and column set would compare equal to the empty cache.
  if (last.text.empty() || s.Table() != last.table || columns != last.columns) {
    last.text = MakeColumnList(s, columns);
    last.table = s.Table();
    last.columns = columns;
  }
  // The reference stays valid only until the same thread's next call, so callers copy it into
  // their own select list.
  return last.text;
}

}  // namespace

Error QueryNodes(const Context& ctx, ExecQuerier& drv, QuerySpec& spec) {
  Selector s = SpecSelector(spec);
  if (!spec.columns.empty()) {
    std::vector<std::string> select(1);
    // A sub-select source gets a fresh list and never touches the per-thread cache.
    select[0] = spec.from ? MakeColumnList(s, spec.columns) : ColumnList(s, spec.columns);
    s.Select(std::move(select));
  }
  if (spec.unique) s.Distinct();
  if (spec.order) spec.order(s);
  if (spec.limit > 0) s.Limit(spec.limit);
  if (spec.offset > 0) s.Offset(spec.offset);
  if (Error err = s.Err()) return err;
  auto [sql, args] = std::move(s).Query();
  auto rows = drv.Query(ctx, sql, args);
  if (!rows) return rows.error();
  // Called once, before the first Next, with the driver's expected row count capped at
  // kMaxReserve.
  if (spec.reserve) spec.reserve(std::min(rows->ExpectedRows(), QuerySpec::kMaxReserve));
  Error err;
  // Scan sets every holder whole, so one set serves every row until the columns change.
  std::vector<Holder> holders;
  // Starts empty so the first row always asks scan_values for holders; after that it asks again
  // only when the driver reports new result columns.
  std::optional<int> holders_version;
  while (true) {
    auto more = rows->Next();
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
    if (holders_version != rows->ColumnsVersion()) {
      holders = spec.scan_values(rows->Columns());
      holders_version = rows->ColumnsVersion();
    }
    if ((err = rows->Scan(holders))) break;
    if ((err = spec.assign(rows->Columns(), holders))) break;
  }
  // Reached on every exit from the loop, including errors from Next, Scan and assign, so the rows
  // are closed before err is returned.
  rows->Close();
  return err;
}

Result<std::int64_t> CountNodes(const Context& ctx, ExecQuerier& drv, QuerySpec& spec) {
  Selector s = SpecSelector(spec);
  std::string inner;
  if (spec.columns.empty()) {
    // With no columns the count is over the id column; with unique set, a list such as {"name"}
    // gives "COUNT(DISTINCT " + the qualified name + ")".
    inner = s.C(spec.id.column);
  } else {
    for (size_t i = 0; i < spec.columns.size(); ++i) {
      if (i) inner += ", ";
      inner += s.C(spec.columns[i]);
    }
  }
  s.Select({"COUNT(" + std::string(spec.unique ? "DISTINCT " : "") + inner + ")"});
  if (Error err = s.Err()) return err;
  auto [sql, args] = std::move(s).Query();
  auto rows = drv.Query(ctx, sql, args);
  if (!rows) return rows.error();
  std::vector<std::int64_t> n;
  if (Error err = ScanList(*rows, n)) return err;
  // A COUNT without GROUP BY must give exactly one row; any other number is reported as an error.
  if (n.size() != 1)
    return Error("sqlx: count query returned " + std::to_string(n.size()) + " rows");
  return n[0];
}

namespace {

// Runs an INSERT ... RETURNING key; the keys in the order the rows were given.
Result<std::vector<std::int64_t>> InsertReturning(const Context& ctx, ExecQuerier& drv,
                                                  const std::string& sql, const Args& args) {
  auto rows = drv.Query(ctx, sql, args);
  if (!rows) return rows.error();
  std::vector<std::int64_t> keys;
  if (Error err = ScanList(*rows, keys)) return err;
  // The rows of one multi-row INSERT take ascending keys in the order of their VALUES; the
  // order RETURNING gives them in is not promised.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Example: n = 3 gives "(?, ?, ?)"; n = 0 gives "()".
std::string Placeholders(size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out + ")";
}

}  // namespace

Error CreateNode(const Context& ctx, ExecQuerier& drv, CreateSpec& spec) {
  std::vector<const FieldSpec*> fields;
  // A NULL key means the database assigns it; a given key is written as the last column after the
  // fields.
  bool auto_id = IsNull(spec.id.value);
  for (const auto& f : spec.fields) fields.push_back(&f);
  if (!auto_id) fields.push_back(&spec.id);
  std::string sql = "INSERT INTO " + QuoteIdent(spec.table);
  Args args;
  // Possible only with an auto key and no fields.
  if (fields.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    sql += " (";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) sql += ", ";
      sql += QuoteIdent(fields[i]->column);
      args.push_back(fields[i]->value);
    }
    sql += ") VALUES " + Placeholders(fields.size());
  }
  if (!auto_id) {
    auto res = drv.Exec(ctx, sql, args);
    return res ? Error() : res.error();
  }
  sql += " RETURNING " + QuoteIdent(spec.id.column);
  auto keys = InsertReturning(ctx, drv, sql, args);
  if (!keys) return keys.error();
  // Both zero keys and more than one key give this error.
  if (keys->size() != 1) return Error("sqlx: insert returned no key");
  spec.id.value = (*keys)[0];
  return {};
}

Error BatchCreate(const Context& ctx, ExecQuerier& drv, std::vector<CreateSpec>& specs) {
  if (specs.empty()) return {};
  const std::string& table = specs[0].table;
  // The first spec sets the mode for the whole batch; the table and key column are also taken from
  // specs[0].
  bool auto_id = IsNull(specs[0].id.value);
  std::vector<std::string> columns;  // sorted, unique
  for (const auto& s : specs) {
    if (IsNull(s.id.value) != auto_id) return Error("inconsistent id values for batch insert");
    if (!auto_id) columns.push_back(s.id.column);
    for (const auto& f : s.fields) columns.push_back(f.column);
  }
  std::sort(columns.begin(), columns.end());
  // Sorting, then unique, leaves each column once in byte order, so every row's values line up
  // with one shared column list.
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());

  std::string sql = "INSERT INTO " + QuoteIdent(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + QuoteIdent(columns[i]);
  sql += ") VALUES ";
  Args args;
  for (size_t r = 0; r < specs.size(); ++r) {
    // Keys view column names owned by specs, which outlive the map; a column named twice in one
    // spec keeps its later value.
    std::map<std::string_view, const SqlValue*> row;
    if (!auto_id) row[specs[r].id.column] = &specs[r].id.value;
    for (const auto& f : specs[r].fields) row[f.column] = &f.value;
    for (const auto& c : columns) {
      auto it = row.find(c);
      // A column this spec lacks is bound as NULL, so the database's NOT NULL rules apply to that
      // gap.
      args.push_back(it == row.end() ? SqlValue() : *it->second);
    }
    sql += (r ? ", " : "") + Placeholders(columns.size());
  }
  const std::string prefix = "insert nodes to table " + Quote(table) + ": ";
  // Only an auto-key batch whose specs have no fields reaches this check; the error is raised
  // before anything is sent to the driver.
  if (columns.empty()) return Error(prefix + "no columns to insert");
  sql += " RETURNING " + QuoteIdent(specs[0].id.column);
  // With given keys the statement only runs; the RETURNING rows are not read and the specs keep
  // their keys.
  if (!auto_id) {
    auto res = drv.Exec(ctx, sql, args);
    return res ? Error() : Wrap(prefix, res.error());
  }
  auto keys = InsertReturning(ctx, drv, sql, args);
  if (!keys) return Wrap(prefix, keys.error());
  if (keys->size() != specs.size())
    return Error(prefix + std::to_string(keys->size()) + " keys for " +
                 std::to_string(specs.size()) + " rows");
  // The keys are sorted ascending and matched to specs by position, so the first spec receives the
  // smallest new key.
  for (size_t i = 0; i < specs.size(); ++i) specs[i].id.value = (*keys)[i];
  return {};
}

std::string UpdateBuilder::C(std::string_view column) const {
  return QuoteIdent(table_) + "." + QuoteIdent(column);
}

UpdateBuilder& UpdateBuilder::Set(std::string column, SqlValue value) {
  // Marked plain so a later SetExpr of the same column can take its place; a second Set of the
  // same column is appended rather than merged.
  sets_.push_back({std::move(column), "?", {std::move(value)}, true});
  return *this;
}

UpdateBuilder& UpdateBuilder::Add(std::string column, std::int64_t value) {
  // COALESCE makes a NULL column count as 0, so Add(n, 10) on NULL stores 10.
  std::string expr = "COALESCE(" + C(column) + ", 0) + ?";
  sets_.push_back({std::move(column), std::move(expr), {SqlValue(value)}, false});
  return *this;
}

UpdateBuilder& UpdateBuilder::SetExpr(std::string column, std::string expr, Args args) {
  for (auto& a : sets_) {
    // Only the first plain assignment of the column is replaced, and it keeps its position in the
    // list; an Add of the column is never replaced.
    if (a.plain && a.column == column) {
      a = {std::move(column), std::move(expr), std::move(args), false};
      return *this;
    }
  }
  sets_.push_back({std::move(column), std::move(expr), std::move(args), false});
  return *this;
}

std::pair<std::string, Args> UpdateBuilder::SetClause() const {
  std::string sql;
  Args args;
  for (size_t i = 0; i < sets_.size(); ++i) {
    if (i) sql += ", ";
    sql += QuoteIdent(sets_[i].column) + " = " + sets_[i].expr;
    // Arguments are concatenated in assignment order, matching the order of their placeholders in
    // the text.
    args.insert(args.end(), sets_[i].args.begin(), sets_[i].args.end());
  }
  return {std::move(sql), std::move(args)};
}

namespace {

UpdateBuilder Assignments(const UpdateSpec& spec) {
  UpdateBuilder u(spec.table);
  for (const auto& [c, v] : spec.set) u.Set(c, v);
  for (const auto& [c, n] : spec.add) u.Add(c, n);
  // Modifiers run after the sets and adds, so they can replace any plain Set made from spec.set.
  for (const auto& m : spec.modifiers) m(u);
  return u;
}

// UPDATE `t` SET ... [WHERE cond].
Result<std::int64_t> RunUpdate(const Context& ctx, ExecQuerier& drv, const UpdateSpec& spec,
                               const UpdateBuilder& u, const std::optional<P>& cond) {
  auto [set, args] = u.SetClause();
  std::string sql = "UPDATE " + QuoteIdent(spec.table) + " SET " + set;
  if (cond) {
    sql += " WHERE " + cond->sql;
    // WHERE arguments follow the SET arguments because their placeholders come later in the text.
    args.insert(args.end(), cond->args.begin(), cond->args.end());
  }
  auto res = drv.Exec(ctx, sql, args);
  if (!res) return res.error();
  return res->rows_affected;
}

Error UpdateOneSteps(const Context& ctx, ExecQuerier& tx, UpdateSpec& spec) {
  const std::string key_col = QuoteIdent(spec.table) + "." + QuoteIdent(spec.key.column);
  P by_key = EQ(key_col, spec.key.value);
  auto not_found = [&] { return NewNotFoundError(Plain(spec.key.value), spec.table); };

  UpdateBuilder u = Assignments(spec);
  // With nothing to assign the update and the predicate are skipped, and only the read-back by key
  // follows.
  if (!u.Empty()) {
    auto pred = PredicateOf(spec.table, spec.predicate);
    if (!pred) return pred.error();
    P cond = *pred ? And({by_key, **pred}) : by_key;
    auto changed = RunUpdate(ctx, tx, spec, u, cond);
    if (!changed) return changed.error();
    // A zero count with a predicate is checked with EXISTS on the same condition; only a missing
    // row is reported as not found. Without a predicate, the read-back by key decides.
    if (*changed == 0 && *pred) {
      std::string sql =
          "SELECT EXISTS (SELECT * FROM " + QuoteIdent(spec.table) + " WHERE " + cond.sql + ")";
      auto rows = tx.Query(ctx, sql, cond.args);
      if (!rows) return rows.error();
      std::vector<bool> exists;
      if (Error err = ScanList(*rows, exists)) return err;
      if (exists.empty() || !exists[0]) return not_found();
    }
  }

  Selector s(spec.table);
  if (!spec.columns.empty()) s.Select(std::vector<std::string>(1, ColumnList(s, spec.columns)));
  // The read-back is by key alone; the predicate has already been applied by the update.
  s.Where(by_key);
  auto [sql, args] = std::move(s).Query();
  auto rows = tx.Query(ctx, sql, args);
  if (!rows) return rows.error();
  auto more = rows->Next();
  if (!more) return more.error();
  if (!*more) return not_found();
  std::vector<Holder> holders = spec.scan_values(rows->Columns());
  if (Error err = rows->Scan(holders)) return Wrap("failed scanning rows: ", err);
  // The names are taken into a local vector before Close, so assign still has them after the rows
  // are closed.
  std::vector<std::string> names = rows->Columns();
  rows->Close();
  return spec.assign(names, holders);
}

}  // namespace

Result<std::int64_t> UpdateNodes(const Context& ctx, ExecQuerier& drv, UpdateSpec& spec) {
  UpdateBuilder u = Assignments(spec);
  // No statement is sent to the driver when there is nothing to assign.
  if (u.Empty()) return std::int64_t{0};
  auto pred = PredicateOf(spec.table, spec.predicate);
  if (!pred) return pred.error();
  return RunUpdate(ctx, drv, spec, u, *pred);
}

Error UpdateNode(const Context& ctx, Driver& drv, UpdateSpec& spec) {
  auto tx = drv.Tx(ctx);
  if (!tx) return tx.error();
  Error err = UpdateOneSteps(ctx, **tx, spec);
  // A failing Commit is returned as the result.
  if (!err) return (*tx)->Commit();
  if (Error rb = (*tx)->Rollback()) return Error(err.message() + ": " + rb.message());
  return err;
}

Result<std::int64_t> DeleteNodes(const Context& ctx, ExecQuerier& drv, DeleteSpec& spec) {
  auto pred = PredicateOf(spec.table, spec.predicate);
  if (!pred) return pred.error();
  std::string sql = "DELETE FROM " + QuoteIdent(spec.table);
  Args args;
  // Without a predicate the statement deletes every row of the table.
  if (*pred) {
    sql += " WHERE " + (*pred)->sql;
    args = (*pred)->args;
  }
  auto res = drv.Exec(ctx, sql, args);
  if (!res) return res.error();
  return res->rows_affected;
}

Modifier JsonAppend(std::string column, std::vector<std::int64_t> values) {
  return [column = std::move(column), values = std::move(values)](UpdateBuilder& u) {
    // With no values nothing is added, so a plain Set of the column stays in place.
    if (values.empty()) return;
    std::string json = "[";
    for (size_t i = 0; i < values.size(); ++i) json += (i ? "," : "") + std::to_string(values[i]);
    json += "]";
    // CAST: the stored value is a blob holding JSON text; read it as that text.
    const std::string col = "CAST(" + u.C(column) + " AS TEXT)";
    std::string expr = "CASE WHEN " + u.C(column) + " IS NULL OR JSON_TYPE(" + col +
                       ") = 'null' THEN ? ELSE JSON_INSERT(" + col;
    Args args{json};
    for (std::int64_t v : values) {
      // '$[#]' is SQLite's path for one past the array's end. Example: values {3, 4} give args
      // ["[3,4]", 3, 4] and JSON_INSERT(col, '$[#]', ?, '$[#]', ?).
      expr += ", '$[#]', ?";
      args.emplace_back(v);
    }
    expr += ") END";
    u.SetExpr(column, std::move(expr), std::move(args));
  };
}

}  // namespace lumora::sqlx
