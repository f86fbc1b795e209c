// The prepared statements of one connection, kept by their SQL text so that the statements the
// store runs again and again are parsed once per connection instead of once per call (not part
// of the layer's API).
//
// A statement is lent to one user at a time: a second Take of a text whose statement is out
// gets a one-off statement, finalised when given back. Given back, a statement is reset (its
// read lock let go) and its bindings cleared. When every slot is taken, the least recently
// used statement that is not out is finalised to make room. A kept statement also remembers
// how many rows its last complete run gave, so that a reader can make room for that many
// before the first row instead of growing its list row by row. A schema change needs nothing
// here: SQLite prepares a statement again when it is stepped after one (the step gives the
// error when that fails), and the column names are read again after that.
// Thread-safety: safe for concurrent use (one mutex); a lent statement belongs to its taker.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/mutex.h"
#include "internal/store/sqlx/value.h"

namespace lumora::sqlx::detail {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// The result column names of stmt as it stands.
ColumnNames ReadColumns(sqlite3_stmt* stmt);

// A statement lent by a StmtCache: prepared and bound, not stepped.
struct Lent {
  sqlite3_stmt* stmt = nullptr;
  int slot = -1;  // its slot in the cache, or -1: one-off, finalised when given back
  // The rows the statement's last complete run gave; 0 when none is known (a one-off, a new
  // statement). A guess: the same text with other arguments may give any number.
  std::size_t last_rows = 0;
};

class StmtCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;

  explicit StmtCache(std::size_t capacity = kDefaultCapacity);
  ~StmtCache();  // finalises what it keeps; nothing may be lent by then
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // The statement for sql on db, prepared or reused, with args bound. Fails as preparing and
  // binding would; nothing is lent then.
  Error Take(sqlite3* db, std::string_view sql, const Args& args, Lent& out) LUMORA_EXCLUDES(mu_);
  // Resets and clears l's statement and takes it back (a one-off one is finalised). l is
  // emptied; an empty l is ignored. rows: how many rows the run gave when it was stepped to
  // its end; what the next taker of the text is told (a run given back early tells nothing).
  void Give(Lent& l, std::optional<std::size_t> rows = std::nullopt) LUMORA_EXCLUDES(mu_);
  // The result column names of l's statement, read again when SQLite has prepared it anew.
  ColumnNames Columns(const Lent& l) LUMORA_EXCLUDES(mu_);
  // Finalises every statement kept. Nothing may be lent.
  void Clear() LUMORA_EXCLUDES(mu_);

 private:
  struct Slot {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;  // null: free
    ColumnNames columns;           // null until asked for
    int prepared = 0;              // the statement's re-prepare count when columns were read
    std::uint64_t used = 0;        // for least-recently-used eviction
    std::size_t last_rows = 0;     // of the last run stepped to its end
    bool lent = false;
  };
  // A free slot, or the least recently used idle one emptied; -1 when every slot is lent.
  int Room() LUMORA_REQUIRES(mu_);

  Mutex mu_;
  std::vector<Slot> slots_ LUMORA_GUARDED_BY(mu_);
  std::uint64_t tick_ LUMORA_GUARDED_BY(mu_) = 0;
};

}  // namespace lumora::sqlx::detail
