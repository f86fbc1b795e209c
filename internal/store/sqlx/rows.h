// Reading result rows: Rows walks the rows of one statement; holders take one column each,
// converting from the column's storage class; ScanList reads every row into a list.
//
// Holder conversions (a NULL leaves valid false, the all-zero UUID for UuidHolder):
//   NullString  INTEGER/REAL as decimal text, TEXT as is, BLOB bytes as text
//   NullInt64   INTEGER; a REAL without fraction; a TEXT in strict decimal; else an error
//   NullBool    INTEGER 0/1; TEXT 1,t,T,TRUE,true,True / 0,f,F,FALSE,false,False; else an error
//   NullFloat64 INTEGER or REAL; a TEXT that parses whole as a number; else an error
//   Bytes       the column's bytes (numbers as their decimal text)
//   UuidHolder  TEXT in any form Uuid::Parse takes; BLOB of 16 raw bytes, or one holding text
//   AnyValue    whatever the column holds
// Thread-safety: a Rows belongs to one thread at a time. While it is open it keeps its
// connection (pooled or the transaction's); Close, or the destructor, lets it go.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/uuid.h"
#include "internal/store/sqlx/value.h"

struct sqlite3_stmt;

namespace lumora::sqlx {

namespace detail {
class Lease;
struct Lent;
}  // namespace detail

struct NullString {
  std::string value;
  bool valid = false;
};
struct NullInt64 {
  std::int64_t value = 0;
  bool valid = false;
};
struct NullBool {
  bool value = false;
  bool valid = false;
};
struct NullFloat64 {
  double value = 0;
  bool valid = false;
};
struct Bytes {
  Blob value;
  bool valid = false;  // false for NULL
};
struct UuidHolder {
  Uuid value;  // all zero for NULL
};
struct AnyValue {
  SqlValue value;
};
using Holder =
    std::variant<NullString, NullInt64, NullBool, NullFloat64, Bytes, UuidHolder, AnyValue>;

// The type name of the holder alternative in h, for "%T" in messages ("sqlx.NullString"...).
std::string TypeName(const Holder& h);

class Rows {
 public:
  Rows() = default;  // no rows: Next gives false
  // Takes stmt (prepared and bound, not stepped), lent by conn's statement cache, which gets
  // it back on Close; conn keeps its connection.
  Rows(std::shared_ptr<detail::Lease> conn, const detail::Lent& stmt);
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // The result's column names.
  const std::vector<std::string>& Columns() const;
  // Changes whenever Columns does (SQLite prepared the statement anew after a schema change),
  // so that a reader can keep what it made for one set of columns until then.
  int ColumnsVersion() const { return prepared_; }
  // How many rows the same statement gave when it last ran to its end on this connection;
  // 0 when that is not known. A guess for making room, never a promise.
  std::size_t ExpectedRows() const { return expected_rows_; }
  // Advances to the next row: true when there is one, false at the end (the rows are then
  // closed), or the error that stepping gave (the rows are then closed too).
  Result<bool> Next();
  // The current row's column i (0-based), or NULL when out of range.
  SqlValue Value(int i) const;
  // Reads the current row into holders[0..n) (n = number of columns). Fewer holders than
  // columns is an error; extra holders are left alone. Fails with
  // `sqlx: scan column <i> (<quoted name>): <reason>` on a conversion failure.
  Error Scan(std::vector<Holder>& holders) const;
  // Finalises the statement and lets the connection go. Idempotent.
  Error Close();

 private:
  std::shared_ptr<detail::Lease> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  int slot_ = -1;  // the statement's place in the cache
  // Shared with the cache; read again when SQLite prepares the statement anew.
  std::shared_ptr<const std::vector<std::string>> columns_;
  int prepared_ = 0;
  bool on_row_ = false;
  std::size_t expected_rows_ = 0;
  std::size_t rows_ = 0;  // stepped so far
  bool at_end_ = false;   // stepped to its end without a failure
};

// One row of any number of columns.
using Row = std::vector<SqlValue>;

// Reads every remaining row into dest (appended) and closes the rows on every path. A scalar
// destination needs exactly one column (`sqlx: list scan: <n> columns for a single-value
// destination`); a NULL into a scalar is an error; conversions follow the holders above.
Error ScanList(Rows& rows, std::vector<std::string>& dest);
Error ScanList(Rows& rows, std::vector<std::int64_t>& dest);
Error ScanList(Rows& rows, std::vector<double>& dest);
Error ScanList(Rows& rows, std::vector<bool>& dest);
Error ScanList(Rows& rows, std::vector<Uuid>& dest);
Error ScanList(Rows& rows, std::vector<Row>& dest);

}  // namespace lumora::sqlx
