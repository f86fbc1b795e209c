/*
 * Builds SELECT statements as SQL text plus an ordered argument list. A condition P keeps its text
 * and the values for its ? placeholders together, and And, Or and Not combine conditions while
 * keeping both in step. Selector collects clause pieces through chained calls; Text lays them out
 * in SQL clause order. Query pairs that text with the sub-select's arguments followed by the WHERE
 * arguments, the order their placeholders appear in. The aggregate helpers return functions that
 * qualify their column through the selector they are given.
 */
#include "internal/store/sqlx/selector.h"

namespace lumora::sqlx {

namespace {
// Appends `name` to out (a backquote inside doubled).
void AppendIdent(std::string& out, std::string_view name) {
  out += '`';
  // Copies up to and including the backquote, then writes the second one.
  for (size_t q; (q = name.find('`')) != std::string_view::npos; name.remove_prefix(q + 1)) {
    out.append(name.data(), q + 1);
    out += '`';
  }
  out.append(name);
  out += '`';
}
}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendIdent(out, name);
  return out;
}

P EQ(std::string expr, SqlValue value) {
  P p{std::move(expr) + " = ?", {}};
  // Not from a braced list, whose elements can only be copied.
  p.args.push_back(std::move(value));
  return p;
}

namespace {
// A single condition is returned without parentheses. Arguments are appended in the same order as
// their text, so the placeholders and values stay matched.
P Join(std::vector<P> ps, const char* op, const char* empty) {
  if (ps.empty()) return P{empty, {}};
  if (ps.size() == 1) return std::move(ps[0]);
  P out;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out.sql += op;
    // The parentheses keep an OR nested inside an AND grouped as it was built.
    out.sql += "(" + ps[i].sql + ")";
    for (auto& a : ps[i].args) out.args.push_back(std::move(a));
  }
  return out;
}
}  // namespace

P And(std::vector<P> ps) { return Join(std::move(ps), " AND ", "TRUE"); }
P Or(std::vector<P> ps) { return Join(std::move(ps), " OR ", "FALSE"); }
P Not(P p) { return P{"NOT (" + p.sql + ")", std::move(p.args)}; }

Selector::Selector(std::string table) : table_(std::move(table)) {}

std::string Selector::C(std::string_view column) const {
  std::string out;
  // Room for the comparison a condition usually appends (" = ?").
  out.reserve(table_.size() + column.size() + 5 + 8);
  AppendC(out, column);
  return out;
}

void Selector::AppendC(std::string& out, std::string_view column) const {
  // With a sub-select and no table name there is nothing to qualify with, so the bare column is
  // written; otherwise the result is `table`.`column`.
  if (!(from_ && table_.empty())) {
    AppendIdent(out, table_);
    out += '.';
  }
  AppendIdent(out, column);
}

Selector& Selector::Select(std::vector<std::string> exprs) {
  columns_ = std::move(exprs);
  return *this;
}

Selector& Selector::AppendSelect(std::vector<std::string> exprs) {
  for (auto& e : exprs) columns_.push_back(std::move(e));
  return *this;
}

Selector& Selector::Distinct(bool on) {
  distinct_ = on;
  return *this;
}

// A second call nests both conditions through And: Where(a) then Where(b) gives "(a) AND (b)",
// with a's arguments first.
Selector& Selector::Where(P p) {
  if (!where_)
    where_ = std::move(p);
  else
    where_ = And({std::move(*where_), std::move(p)});
  return *this;
}

Selector& Selector::OrderBy(std::vector<std::string> terms) {
  for (auto& t : terms) order_.push_back(std::move(t));
  return *this;
}

Selector& Selector::GroupBy(std::vector<std::string> exprs) {
  group_ = std::move(exprs);
  return *this;
}

// Any negative n clears the limit, matching Offset.
Selector& Selector::Limit(int n) {
  if (n < 0)
    limit_.reset();
  else
    limit_ = n;
  return *this;
}

Selector& Selector::Offset(int n) {
  if (n < 0)
    offset_.reset();
  else
    offset_ = n;
  return *this;
}

// Copies the sub-select's text and arguments as they are now, so later changes to sub are not
// seen. Its error is carried over so Err reports it.
Selector& Selector::From(const Selector& sub) {
  if (Error err = sub.Err()) AddError(err);
  from_ = sub.Query();
  return *this;
}

void Selector::AddError(Error err) {
  if (err) errors_.push_back(std::move(err));
}

Error Selector::Err() const { return errors_.empty() ? Error() : errors_.front(); }

std::string Selector::Text() const {
  // One allocation for the usual statement: the pieces' lengths and room for the keywords.
  size_t size =
      64 + table_.size() + (from_ ? from_->first.size() : 0) + (where_ ? where_->sql.size() : 0);
  for (const auto* items : {&columns_, &group_, &order_})
    for (const auto& item : *items) size += item.size() + 2;
  std::string sql;
  sql.reserve(size);
  sql += "SELECT ";
  if (distinct_) sql += "DISTINCT ";
  if (columns_.empty()) {
    sql += "*";
  } else {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i) sql += ", ";
      sql += columns_[i];
    }
  }
  sql += " FROM ";
  if (from_) {
    sql += '(';
    sql += from_->first;
    sql += ')';
    // The alias lets C() qualify columns against the sub-select under the table name.
    if (!table_.empty()) {
      sql += " AS ";
      AppendIdent(sql, table_);
    }
  } else {
    AppendIdent(sql, table_);
  }
  if (where_) {
    sql += " WHERE ";
    sql += where_->sql;
  }
  auto list = [&sql](const char* head, const std::vector<std::string>& items) {
    if (items.empty()) return;
    sql += head;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) sql += ", ";
      sql += items[i];
    }
  };
  list(" GROUP BY ", group_);
  list(" ORDER BY ", order_);
  if (limit_) {
    sql += " LIMIT ";
    sql += std::to_string(*limit_);
  } else if (offset_) {
    sql += " LIMIT 2147483647";
  }
  if (offset_) {
    sql += " OFFSET ";
    sql += std::to_string(*offset_);
  }
  return sql;
}

std::pair<std::string, Args> Selector::Query() const& {
  Args args;
  // Sub-select arguments come first because its placeholders sit in FROM, before any in WHERE.
  args.reserve((from_ ? from_->second.size() : 0) + (where_ ? where_->args.size() : 0));
  if (from_) args = from_->second;
  if (where_) args.insert(args.end(), where_->args.begin(), where_->args.end());
  return {Text(), std::move(args)};
}

std::pair<std::string, Args> Selector::Query() && {
  std::string sql = Text();
  Args args;
  if (from_) args = std::move(from_->second);
  if (where_) {
    // With no sub-select, the WHERE arguments are moved over as a whole vector.
    if (args.empty())
      args = std::move(where_->args);
    else
      args.insert(args.end(), std::make_move_iterator(where_->args.begin()),
                  std::make_move_iterator(where_->args.end()));
  }
  return {std::move(sql), std::move(args)};
}

AggregateFunc Count() {
  // Ignores the selector, since COUNT(*) names no column.
  return [](Selector&) { return std::string("COUNT(*)"); };
}

namespace {
AggregateFunc Over(const char* fn, std::string column) {
  // Captures the column by value. The returned function qualifies it with whichever selector it is
  // called on, so Sum("hour") on Selector("tasks") gives SUM(`tasks`.`hour`).
  return [fn, column = std::move(column)](Selector& s) {
    return std::string(fn) + "(" + s.C(column) + ")";
  };
}
}  // namespace

AggregateFunc Sum(std::string column) { return Over("SUM", std::move(column)); }
AggregateFunc Min(std::string column) { return Over("MIN", std::move(column)); }
AggregateFunc Max(std::string column) { return Over("MAX", std::move(column)); }
AggregateFunc Mean(std::string column) { return Over("AVG", std::move(column)); }

}  // namespace lumora::sqlx
