/*
 * Rows steps one SQLite statement lent by a connection's statement cache and turns each column of
 * the current row into a SqlValue or into a caller's holder. Next drives sqlite3_step and reads
 * the column names again when SQLite reports a new preparation. Value and Scan read only while
 * Next has left on_row_ set. Scan reads the common holder and storage-class pairs straight from
 * SQLite and sends every other pair to Fill, a visitor over Holder. Close gives the statement back
 * to the cache, with the row count if it ran to its end, and drops the connection lease; ScanList
 * loops Next and Scan and closes on every path.
 */
#include "internal/store/sqlx/rows.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/pkg/quote.h"
#include "internal/store/sqlx/db.h"
#include "internal/store/sqlx/sqlite_util.h"

namespace lumora::sqlx {

// Indexed by the alternative's position, so these names must stay in the order of Holder's
// alternatives.
std::string TypeName(const Holder& h) {
  static constexpr const char* kNames[] = {"sqlx.NullString",  "sqlx.NullInt64", "sqlx.NullBool",
                                           "sqlx.NullFloat64", "sqlx.Bytes",     "sqlx.UuidHolder",
                                           "sqlx.AnyValue"};
  return kNames[h.index()];
}

// prepared_ starts at the statement's current reprepare count, the baseline that Next compares
// against to notice a new preparation.
Rows::Rows(std::shared_ptr<detail::Lease> conn, const detail::Lent& stmt)
    : conn_(std::move(conn)), stmt_(stmt.stmt), slot_(stmt.slot), expected_rows_(stmt.last_rows) {
  columns_ = conn_->conn().statements().Columns(stmt);
  prepared_ = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
}

Rows::~Rows() { Close(); }

// The moved-from Rows is left with a null statement and lease, so its destructor's Close gives
// nothing back and the statement returns to the cache once.
Rows::Rows(Rows&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(other.slot_),
      columns_(std::move(other.columns_)),
      prepared_(other.prepared_),
      on_row_(std::exchange(other.on_row_, false)),
      expected_rows_(other.expected_rows_),
      rows_(other.rows_),
      at_end_(other.at_end_) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // Gives back this object's own statement before taking the other's; otherwise nothing would be
    // left to return it to the cache.
    Close();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = other.slot_;
    columns_ = std::move(other.columns_);
    prepared_ = other.prepared_;
    on_row_ = std::exchange(other.on_row_, false);
    expected_rows_ = other.expected_rows_;
    rows_ = other.rows_;
    at_end_ = other.at_end_;
  }
  return *this;
}

const std::vector<std::string>& Rows::Columns() const {
  // A default-constructed Rows has no column list; the static empty vector lets callers take a
  // reference either way.
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

Result<bool> Rows::Next() {
  // Cleared first so that Value and Scan refuse to read after a step that gave no row, including
  // one that failed.
  on_row_ = false;
  // A closed or default-constructed Rows has no statement, so Next keeps answering false after the
  // end instead of stepping again.
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  // A schema change made SQLite prepare the statement again: its columns may differ now.
  if (int prepared = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
      prepared != prepared_) {
    prepared_ = prepared;
    columns_ = detail::ReadColumns(stmt_);
  }
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    ++rows_;
    return true;
  }
  // Only SQLITE_DONE counts as a clean end; Close uses at_end_ to decide whether the cache learns
  // the row count.
  at_end_ = rc == SQLITE_DONE;
  // The error is read while the statement is still held, before Close gives it back.
  Error err = at_end_ ? Error() : detail::LastError(sqlite3_db_handle(stmt_));
  Close();
  if (err) return err;
  return false;
}

SqlValue Rows::Value(int i) const {
  // No statement, no current row or an index out of range all read as NULL, the same as a NULL
  // column.
  if (!stmt_ || !on_row_ || i < 0 || i >= static_cast<int>(Columns().size())) return {};
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      // The byte count is taken after the text pointer, the order SQLite documents, and keeps any
      // embedded zero bytes.
      return std::string(p, sqlite3_column_bytes(stmt_, i));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      return Blob(p, p + sqlite3_column_bytes(stmt_, i));
    }
    default:
      // SQLITE_NULL becomes the empty SqlValue, which is NULL.
      return {};
  }
}

namespace {

// Indexed by position, so these names must stay in the order of SqlValue's alternatives.
const char* ClassName(const SqlValue& v) {
  static constexpr const char* kNames[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return kNames[v.index()];
}

// fmt's shortest round-trip text, e.g. 2.5 gives "2.5"; every holder that turns a REAL into text
// goes through here.
std::string RealText(double d) { return fmt::format("{}", d); }

// Strict decimal: an optional sign and digits, within the int64 range.
bool ParseInt(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  // The digit check refuses what strtoll would skip or stop at, such as leading spaces, "0x10",
  // "12a" or "1.0".
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // ERANGE refuses values past the int64 range, e.g. "9223372036854775808".
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

bool ParseReal(const std::string& s, double& out) {
  // strtod skips leading whitespace, so it is refused here; the end check refuses trailing text
  // such as "1.5x".
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

// Fills h from v, moving a text or blob out of v; returns the reason of a failure, empty on
// success.
struct Fill {
  // The text and blob alternatives move out of v, so each Fill is given a fresh copy from Value.
  SqlValue& v;

  std::string Refuse(const char* to) const {
    // Only TEXT, INTEGER and REAL append the value itself, e.g. "converting INTEGER to bool (2)";
    // a BLOB is named by its class alone.
    std::string r = std::string("converting ") + ClassName(v) + " to " + to;
    if (auto* s = std::get_if<std::string>(&v)) r += " (" + Quote(*s) + ")";
    if (auto* i = std::get_if<std::int64_t>(&v)) r += " (" + std::to_string(*i) + ")";
    if (auto* d = std::get_if<double>(&v)) r += " (" + RealText(*d) + ")";
    return r;
  }

  std::string operator()(NullString& h) const {
    // Each alternative resets its holder first, so a NULL or a failed conversion never leaves the
    // previous row's value behind.
    h = {};
    if (IsNull(v)) return {};
    h.valid = true;
    if (auto* d = std::get_if<double>(&v))
      h.value = RealText(*d);
    else if (auto* s = std::get_if<std::string>(&v))
      h.value = std::move(*s);
    else
      h.value = Plain(v);
    return {};
  }
  std::string operator()(NullInt64& h) const {
    h = {};
    if (IsNull(v)) return {};
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      h.value = *i;
    } else if (auto* d = std::get_if<double>(&v)) {
      // 9.2233720368547758e18 is 2^63; a REAL converts only with no fractional part and a
      // magnitude below it, where the cast is defined: 3.0 gives 3, 2.5 is refused.
      if (std::trunc(*d) != *d || std::fabs(*d) >= 9.2233720368547758e18) return Refuse("int64");
      h.value = static_cast<std::int64_t>(*d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      if (!ParseInt(*s, h.value)) return Refuse("int64");
    } else {
      return Refuse("int64");
    }
    h.valid = true;
    return {};
  }
  std::string operator()(NullBool& h) const {
    h = {};
    if (IsNull(v)) return {};
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      // Only 0 and 1 are booleans; 2 is refused rather than read as true.
      if (*i != 0 && *i != 1) return Refuse("bool");
      h.value = *i == 1;
    } else if (auto* s = std::get_if<std::string>(&v)) {
      if (*s == "1" || *s == "t" || *s == "T" || *s == "TRUE" || *s == "true" || *s == "True")
        h.value = true;
      else if (*s == "0" || *s == "f" || *s == "F" || *s == "FALSE" || *s == "false" ||
               *s == "False")
        h.value = false;
      else
        return Refuse("bool");
    } else {
      return Refuse("bool");
    }
    h.valid = true;
    return {};
  }
  std::string operator()(NullFloat64& h) const {
    h = {};
    if (IsNull(v)) return {};
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      h.value = static_cast<double>(*i);
    } else if (auto* d = std::get_if<double>(&v)) {
      h.value = *d;
    } else if (auto* s = std::get_if<std::string>(&v)) {
      if (!ParseReal(*s, h.value)) return Refuse("float64");
    } else {
      return Refuse("float64");
    }
    h.valid = true;
    return {};
  }
  std::string operator()(Bytes& h) const {
    h = {};
    if (IsNull(v)) return {};
    h.valid = true;
    if (auto* b = std::get_if<Blob>(&v)) {
      h.value = std::move(*b);
    } else {
      // Values that are not blobs are stored as their text bytes, so a REAL 2.5 becomes the three
      // bytes "2.5".
      std::string s = std::holds_alternative<double>(v) ? RealText(std::get<double>(v)) : Plain(v);
      h.value = ToBlob(s);
    }
    return {};
  }
  std::string operator()(UuidHolder& h) const {
    h = {};
    if (IsNull(v)) return {};
    std::string_view text;
    if (auto* b = std::get_if<Blob>(&v)) {
      std::string_view raw(reinterpret_cast<const char*>(b->data()), b->size());
      // Exactly 16 bytes are read as a raw UUID; a blob of any other length is parsed as text,
      // which covers a textual UUID cast to BLOB.
      if (b->size() == 16) {
        auto u = Uuid::FromBytes(raw);
        if (!u) return "converting BLOB to UUID: " + u.error().message();
        h.value = *u;
        return {};
      }
      text = raw;
    } else if (auto* s = std::get_if<std::string>(&v)) {
      text = *s;
    } else {
      return Refuse("UUID");
    }
    auto u = Uuid::Parse(text);
    if (!u) return std::string("converting ") + ClassName(v) + " to UUID: " + u.error().message();
    h.value = *u;
    return {};
  }
  std::string operator()(AnyValue& h) const {
    // The value moves in as it is, NULL included, so the holder's earlier content is always
    // replaced.
    h.value = std::move(v);
    return {};
  }
};

}  // namespace

Error Rows::Scan(std::vector<Holder>& holders) const {
  if (!on_row_) return Error("sqlx: scan without a current row");
  // One hold of the connection's mutex for the row instead of one per SQLite call (the calls
  // inside take it again at the cost of a counter).
  sqlite3_mutex* mu = sqlite3_db_mutex(sqlite3_db_handle(stmt_));
  sqlite3_mutex_enter(mu);
  struct Unlock {
    sqlite3_mutex* mu;
    // Releases the mutex on every return below, the conversion failures included.
    ~Unlock() { sqlite3_mutex_leave(mu); }
  } unlock{mu};
  const std::vector<std::string>& columns = Columns();
  // Too few holders fails before any holder is touched; holders past the column count are never
  // visited.
  if (holders.size() < columns.size())
    return Error("sqlx: scan: " + std::to_string(holders.size()) + " holders for " +
                 std::to_string(columns.size()) + " columns");
  auto failed = [&](size_t i, const std::string& reason) {
    return Error("sqlx: scan column " + std::to_string(i) + " (" + Quote(columns[i]) +
                 "): " + reason);
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    const int col = static_cast<int>(i);
    // The column's value object, read with the value functions: one call into the statement
    // per column instead of one for the type and one for the value. The object is the
    // "unprotected" kind, safe to read while the connection's mutex is held, as it is here.
    sqlite3_value* value = sqlite3_column_value(stmt_, col);
    const int type = sqlite3_value_type(value);
    // The usual pairs are read where SQLite holds the value, without a copy of their own.
    if (type == SQLITE_INTEGER) {
      const std::int64_t n = sqlite3_value_int64(value);
      if (auto* h = std::get_if<NullInt64>(&holders[i])) {
        *h = {n, true};
        continue;
      }
      // An INTEGER other than 0 or 1 falls through to Fill, which refuses it with the value in the
      // message.
      if (auto* h = std::get_if<NullBool>(&holders[i]); h && (n == 0 || n == 1)) {
        *h = {n == 1, true};
        continue;
      }
    } else if (type == SQLITE_BLOB) {
      if (auto* h = std::get_if<Bytes>(&holders[i])) {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
        h->value.assign(p, p + sqlite3_value_bytes(value));
        h->valid = true;
        continue;
      }
    } else if (type == SQLITE_TEXT) {
      std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                            sqlite3_value_bytes(value));
      if (auto* h = std::get_if<NullString>(&holders[i])) {
        // Copies out of SQLite's buffer, which is valid only until the next step.
        h->value.assign(text);
        h->valid = true;
        continue;
      }
      if (auto* h = std::get_if<UuidHolder>(&holders[i])) {
        *h = {};
        auto u = Uuid::Parse(text);
        if (!u) return failed(i, "converting TEXT to UUID: " + u.error().message());
        h->value = *u;
        continue;
      }
    }
    // Every other pair, and fast-path pairs whose condition failed, go through a copy from Value,
    // which Fill may move from.
    SqlValue v = Value(col);
    std::string reason = std::visit(Fill{v}, holders[i]);
    if (!reason.empty()) return failed(i, reason);
  }
  return {};
}

Error Rows::Close() {
  on_row_ = false;
  if (stmt_) {
    detail::Lent lent{std::exchange(stmt_, nullptr), slot_};
    // The row count goes back only after SQLITE_DONE; a statement closed early or after an error
    // passes nullopt, so a partial count is never recorded.
    conn_->conn().statements().Give(lent, at_end_ ? std::optional(rows_) : std::nullopt);
  }
  // Released on every call, including when Next already gave the statement back.
  conn_.reset();
  return {};
}

namespace {

template <class H, class T>
Error ScanScalars(Rows& rows, std::vector<T>& dest) {
  auto width = [&] {
    return rows.Columns().size() == 1
               ? Error()
               : Error("sqlx: list scan: " + std::to_string(rows.Columns().size()) +
                       " columns for a single-value destination");
  };
  Error err = width();
  // One holder serves every row, since each Scan resets it.
  std::vector<Holder> holders(1, H{});
  while (!err) {
    auto more = rows.Next();
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
    // A schema change since the statement was prepared shows in its columns only now.
    if ((err = width())) break;
    // Checked before Scan because a holder takes NULL as valid false, and its default value, such
    // as 0, would then be appended.
    if (IsNull(rows.Value(0))) {
      err = Error("sqlx: list scan: NULL in column " + Quote(rows.Columns()[0]));
      break;
    }
    if ((err = rows.Scan(holders))) break;
    dest.push_back(std::get<H>(holders[0]).value);
  }
  // Runs on every exit, including a width failure before the first step; after a normal end Next
  // has already closed and this call only clears.
  rows.Close();
  return err;
}

}  // namespace

// Each overload picks the holder whose value type matches the element, so a TEXT '12' read into an
// int64 list gives 12.
Error ScanList(Rows& rows, std::vector<std::string>& dest) {
  return ScanScalars<NullString>(rows, dest);
}
Error ScanList(Rows& rows, std::vector<std::int64_t>& dest) {
  return ScanScalars<NullInt64>(rows, dest);
}
Error ScanList(Rows& rows, std::vector<double>& dest) {
  return ScanScalars<NullFloat64>(rows, dest);
}
Error ScanList(Rows& rows, std::vector<bool>& dest) { return ScanScalars<NullBool>(rows, dest); }
Error ScanList(Rows& rows, std::vector<Uuid>& dest) { return ScanScalars<UuidHolder>(rows, dest); }

// No width or NULL check: each column of each row is copied through Value, with NULL kept as the
// empty SqlValue.
Error ScanList(Rows& rows, std::vector<Row>& dest) {
  Error err;
  while (true) {
    auto more = rows.Next();
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
    Row row;
    for (size_t i = 0; i < rows.Columns().size(); ++i) row.push_back(rows.Value(int(i)));
    dest.push_back(std::move(row));
  }
  rows.Close();
  return err;
}

}  // namespace lumora::sqlx
