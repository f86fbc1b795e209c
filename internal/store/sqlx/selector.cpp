#include "internal/store/sqlx/selector.h"

namespace lumora::sqlx {

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

P EQ(std::string expr, SqlValue value) { return P{std::move(expr) + " = ?", {std::move(value)}}; }

namespace {
P Join(std::vector<P> ps, const char* op, const char* empty) {
  if (ps.empty()) return P{empty, {}};
  if (ps.size() == 1) return std::move(ps[0]);
  P out;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out.sql += op;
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
  if (from_ && table_.empty()) return QuoteIdent(column);
  return QuoteIdent(table_) + "." + QuoteIdent(column);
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

Selector& Selector::From(const Selector& sub) {
  if (Error err = sub.Err()) AddError(err);
  from_ = sub.Query();
  return *this;
}

void Selector::AddError(Error err) {
  if (err) errors_.push_back(std::move(err));
}

Error Selector::Err() const { return errors_.empty() ? Error() : errors_.front(); }

std::pair<std::string, Args> Selector::Query() const {
  std::string sql = "SELECT ";
  Args args;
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
    sql += "(" + from_->first + ")";
    if (!table_.empty()) sql += " AS " + QuoteIdent(table_);
    args = from_->second;
  } else {
    sql += QuoteIdent(table_);
  }
  if (where_) {
    sql += " WHERE " + where_->sql;
    args.insert(args.end(), where_->args.begin(), where_->args.end());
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
    sql += " LIMIT " + std::to_string(*limit_);
  } else if (offset_) {
    sql += " LIMIT 2147483647";
  }
  if (offset_) sql += " OFFSET " + std::to_string(*offset_);
  return {std::move(sql), std::move(args)};
}

AggregateFunc Count() {
  return [](Selector&) { return std::string("COUNT(*)"); };
}

namespace {
AggregateFunc Over(const char* fn, std::string column) {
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
