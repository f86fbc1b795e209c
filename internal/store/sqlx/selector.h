// Selector: the builder of one SELECT statement over one table. Every value goes in as a bound
// `?` parameter; identifiers are quoted in backquotes (a backquote inside doubled). Column
// lists, order terms and aggregate expressions are SQL text made by code (C() and the helpers
// below), never from outside input.
//
// A builder step that cannot do its work records an error (AddError); Err returns the first
// one, and callers do not run a statement whose builder holds one.
// Thread-safety: a value type; one Selector belongs to one task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/store/sqlx/value.h"

namespace lumora::sqlx {

// `name`, with backquotes inside doubled.
std::string QuoteIdent(std::string_view name);

// A condition: SQL text with `?` placeholders and the arguments they stand for, in order.
struct P {
  std::string sql;
  Args args;
};
// expr = ? (expr is SQL text, usually Selector::C of a column).
P EQ(std::string expr, SqlValue value);
// Conditions joined with AND / OR, each in parentheses; an empty list gives TRUE / FALSE.
P And(std::vector<P> ps);
P Or(std::vector<P> ps);
P Not(P p);

class Selector {
 public:
  explicit Selector(std::string table = {});

  const std::string& Table() const { return table_; }
  // The column qualified with the table: `table`.`column`.
  std::string C(std::string_view column) const;
  // Appends C(column) to out.
  void AppendC(std::string& out, std::string_view column) const;

  // Replaces the selected expressions (none selects *).
  Selector& Select(std::vector<std::string> exprs);
  Selector& AppendSelect(std::vector<std::string> exprs);
  const std::vector<std::string>& SelectedColumns() const { return columns_; }
  Selector& Distinct(bool on = true);
  // ANDs p with the conditions already given.
  Selector& Where(P p);
  // The conditions given so far (joined with AND), if any.
  const std::optional<P>& WhereP() const { return where_; }
  // Appends order terms (SQL text, e.g. C("name") + " DESC").
  Selector& OrderBy(std::vector<std::string> terms);
  // Replaces the GROUP BY expressions.
  Selector& GroupBy(std::vector<std::string> exprs);
  // LIMIT n (0 and above; a negative n removes the limit).
  Selector& Limit(int n);
  // OFFSET n; with no limit the statement says LIMIT 2147483647 OFFSET n.
  Selector& Offset(int n);
  // Selects from a sub-select instead of the table; its arguments come first.
  Selector& From(const Selector& sub);

  Selector Clone() const { return *this; }

  void AddError(Error err);
  // The first recorded error, or success.
  Error Err() const;

  // The statement text and its arguments.
  std::pair<std::string, Args> Query() const&;
  // The same from a selector that is done with: its arguments are moved, not copied.
  std::pair<std::string, Args> Query() &&;

 private:
  std::string table_;
  std::optional<std::pair<std::string, Args>> from_;
  std::vector<std::string> columns_;
  bool distinct_ = false;
  std::optional<P> where_;
  std::vector<std::string> order_;
  std::vector<std::string> group_;
  std::optional<int> limit_;
  std::optional<int> offset_;
  std::vector<Error> errors_;

  std::string Text() const;
};

// Aggregate expressions over a selector's table, for the select and group-by builders.
using AggregateFunc = std::function<std::string(Selector&)>;
AggregateFunc Count();                  // COUNT(*)
AggregateFunc Sum(std::string column);  // SUM(`t`.`column`)
AggregateFunc Min(std::string column);
AggregateFunc Max(std::string column);
AggregateFunc Mean(std::string column);  // AVG(...)

}  // namespace lumora::sqlx
