// Node operations: the statements the store's builders run for records, described by specs
// (table, columns, key, conditions and the record's scan and assign functions) rather than by
// SQL text. Query and count nodes, create one or many, update many, update one with its
// read-back in one transaction, delete many, and the JSON append of numbers to an array column.
// Thread-safety: the functions share no state between threads (each keeps the last column list
// it quoted); a spec belongs to the task that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/store/sqlx/driver.h"
#include "internal/store/sqlx/rows.h"
#include "internal/store/sqlx/selector.h"
#include "internal/store/sqlx/value.h"

namespace lumora::sqlx {

enum class FieldType { kBool, kTime, kJson, kUuid, kBytes, kEnum, kString, kFloat, kInt64 };

struct FieldSpec {
  std::string column;
  FieldType type = FieldType::kString;
  SqlValue value;  // NULL: not given (an auto-increment key on create)
};

using ScanValuesFunc = std::function<std::vector<Holder>(const std::vector<std::string>&)>;
using AssignFunc = std::function<Error(const std::vector<std::string>&, std::vector<Holder>&)>;
using PredicateFunc = std::function<void(Selector&)>;
using ReserveFunc = std::function<void(std::size_t)>;

struct QuerySpec {
  std::string table;
  std::vector<std::string> columns;  // unqualified names
  FieldSpec id;
  std::optional<Selector> from;  // a source selector instead of the table (unused here)
  bool unique = false;           // SELECT DISTINCT / COUNT(DISTINCT ...)
  PredicateFunc predicate;       // empty: no WHERE
  PredicateFunc order;           // empty: no ORDER BY
  int limit = 0;                 // 0: none
  int offset = 0;                // 0: none; an offset without limit gives LIMIT 2147483647
  ScanValuesFunc scan_values;    // holders for the result's column names
  AssignFunc assign;             // called once per row
  // Told before the first row how many rows to make room for: what the statement gave the
  // last time, at most kMaxReserve. Empty: not told.
  ReserveFunc reserve;
  static constexpr std::size_t kMaxReserve = 4096;
};

// SELECT [DISTINCT] `t`.`c`, ... FROM `t` [WHERE] [ORDER BY] [LIMIT] [OFFSET]; per row:
// Scan into holders from scan_values(result columns), then assign. The holders are asked for
// once per set of result columns and filled anew by each row's Scan. Errors of the statement,
// scan, iteration and assign are returned unchanged; the rows are closed on every path.
Error QueryNodes(const Context& ctx, ExecQuerier& drv, QuerySpec& spec);
// SELECT COUNT([DISTINCT] columns) FROM `t` [WHERE]; with no columns the id column.
Result<std::int64_t> CountNodes(const Context& ctx, ExecQuerier& drv, QuerySpec& spec);

struct CreateSpec {
  std::string table;
  FieldSpec id;                   // value NULL: the database assigns an integer key
  std::vector<FieldSpec> fields;  // in the order they are written
};

// INSERT INTO `t` (fields..., key) VALUES (...): a given key follows the fields; an auto key
// is left out and read back with RETURNING into spec.id.value. Failures are returned unchanged.
Error CreateNode(const Context& ctx, ExecQuerier& drv, CreateSpec& spec);
// One INSERT of every spec (same table): columns = the union of the specs' columns in
// ascending byte order, NULL where a spec lacks one; keys come back in row order. A failure
// is wrapped as `insert nodes to table "<t>": `; mixing given and auto keys fails with
// `inconsistent id values for batch insert`.
Error BatchCreate(const Context& ctx, ExecQuerier& drv, std::vector<CreateSpec>& specs);

// The SET list of one UPDATE, for modifiers.
class UpdateBuilder {
 public:
  explicit UpdateBuilder(std::string table) : table_(std::move(table)) {}
  const std::string& Table() const { return table_; }
  std::string C(std::string_view column) const;  // `t`.`column`
  // column = value, appended.
  UpdateBuilder& Set(std::string column, SqlValue value);
  // column = COALESCE(`t`.`column`, 0) + value, appended.
  UpdateBuilder& Add(std::string column, std::int64_t value);
  // column = expr (SQL text with `?` for args). Takes the place of an earlier plain Set of
  // the same column; appended otherwise.
  UpdateBuilder& SetExpr(std::string column, std::string expr, Args args);
  bool Empty() const { return sets_.empty(); }
  // "`c1` = ?, `c2` = ..." and its arguments.
  std::pair<std::string, Args> SetClause() const;

 private:
  struct Assignment {
    std::string column;
    std::string expr;
    Args args;
    bool plain = false;
  };
  std::string table_;
  std::vector<Assignment> sets_;
};

using Modifier = std::function<void(UpdateBuilder&)>;

struct UpdateSpec {
  std::string table;
  FieldSpec key;                                          // UpdateNode only
  std::vector<std::string> columns;                       // read-back columns (UpdateNode)
  PredicateFunc predicate;                                // empty: none
  std::vector<std::pair<std::string, SqlValue>> set;      // in schema order
  std::vector<std::pair<std::string, std::int64_t>> add;  // increments, after the sets
  std::vector<Modifier> modifiers;                        // last
  ScanValuesFunc scan_values;                             // UpdateNode
  AssignFunc assign;                                      // UpdateNode
};

// UPDATE `t` SET ... [WHERE predicates]; the number of rows changed. Nothing to assign: no
// statement and 0. No transaction of its own.
Result<std::int64_t> UpdateNodes(const Context& ctx, ExecQuerier& drv, UpdateSpec& spec);
// In one transaction from drv.Tx: the UPDATE of the row with the key (and the predicates;
// skipped when there is nothing to assign; no row changed and no such row -> NotFoundError),
// then the read-back of spec.columns by the key alone (no row -> NotFoundError; a scan failure
// -> "failed scanning rows: ..."; assign's failure unchanged). Success commits, failure rolls
// back; a failed rollback gives "<first error>: <rollback error>" with neither as its cause.
Error UpdateNode(const Context& ctx, Driver& drv, UpdateSpec& spec);

struct DeleteSpec {
  std::string table;
  PredicateFunc predicate;  // empty: every row
};
// DELETE FROM `t` [WHERE ...]; the number of rows deleted (0 with the error on failure).
Result<std::int64_t> DeleteNodes(const Context& ctx, ExecQuerier& drv, DeleteSpec& spec);

// A modifier appending values to the JSON array in column: a NULL or JSON null column becomes
// the values' compact JSON text, otherwise each value is added at the array's end. Takes the
// place of a plain assignment of the column. No values: no assignment.
Modifier JsonAppend(std::string column, std::vector<std::int64_t> values);

}  // namespace lumora::sqlx
