/*
 * Keeps up to a fixed number of prepared statements for one connection, found by their exact SQL
 * text. Take reuses an idle slot's statement, prepares one into a free or evicted slot, or hands
 * out an unkept one-off, then binds; Give resets the statement and marks its slot idle, recording
 * the rows of a complete run. Every slot read or write happens under mu_, while preparing a
 * one-off for a busy text and binding happen outside it.
 */
#include "internal/store/sqlx/stmt_cache.h"

#include <limits>

#include "internal/store/sqlx/sqlite_util.h"

namespace lumora::sqlx::detail {

ColumnNames ReadColumns(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt);
  names->reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

namespace {

int Reprepared(sqlite3_stmt* stmt) {
  return sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
}

}  // namespace

// All slots start free; with capacity 0, Room always gives -1 and every Take is a one-off.
StmtCache::StmtCache(std::size_t capacity) : slots_(capacity) {}

StmtCache::~StmtCache() { Clear(); }

void StmtCache::Clear() {
  MutexLock lock(mu_);
  for (Slot& s : slots_) {
    if (s.stmt) sqlite3_finalize(s.stmt);
    s = Slot{};
  }
}

int StmtCache::Room() {
  int best = -1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (!s.stmt) return static_cast<int>(i);
    // Only an idle slot may be evicted; among them the lowest used tick wins, so with ticks 3 and
    // 5 the slot stamped 3 goes.
    if (!s.lent && (best < 0 || s.used < slots_[best].used)) best = static_cast<int>(i);
  }
  if (best >= 0) {
    sqlite3_finalize(slots_[best].stmt);
    slots_[best] = Slot{};
  }
  return best;
}

Error StmtCache::Take(sqlite3* db, std::string_view sql, const Args& args, Lent& out) {
  out = Lent{};
  {
    MutexLock lock(mu_);
    int slot = -1;
    bool busy = false;
    // A scan of a few dozen lengths is cheaper than hashing a statement's text.
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (s.stmt && s.sql.size() == sql.size() && s.sql == sql) {
        slot = static_cast<int>(i);
        busy = s.lent;
        break;
      }
    }
    // A matching slot that is lent leaves out empty, so a one-off is prepared below, after the
    // lock is let go.
    if (slot >= 0 && !busy) out = {slots_[slot].stmt, slot, slots_[slot].last_rows};
    if (slot < 0) {
      // Prepared before a slot is emptied for it, so that a failure evicts nothing.
      sqlite3_stmt* stmt = nullptr;
      if (Error err = PrepareText(db, sql, SQLITE_PREPARE_PERSISTENT, &stmt)) return err;
      slot = Room();
      if (slot >= 0) {
        Slot& s = slots_[slot];
        s.sql.assign(sql);
        s.stmt = stmt;
        out = {stmt, slot};
      } else {
        // Every slot is lent: the new statement goes out as a one-off and is finalised when given
        // back.
        out = {stmt, -1};
      }
    }
    if (out.slot >= 0) {
      slots_[slot].lent = true;
      slots_[slot].used = ++tick_;
    }
  }
  if (!out.stmt) {
    // The text's statement is out: a one-off for this taker.
    if (Error err = PrepareText(db, sql, 0, &out.stmt)) return err;
  }
  // A failed bind gives the statement straight back: a kept one stays cached and idle, a one-off
  // is finalised.
  if (Error err = Bind(db, out.stmt, args)) {
    Give(out);
    return err;
  }
  return {};
}

void StmtCache::Give(Lent& l, std::optional<std::size_t> rows) {
  if (!l.stmt) return;
  sqlite3_reset(l.stmt);  // its code repeats the last step's failure, reported there
  sqlite3_clear_bindings(l.stmt);
  if (l.slot < 0) {
    sqlite3_finalize(l.stmt);
  } else {
    MutexLock lock(mu_);
    slots_[l.slot].lent = false;
    if (rows) slots_[l.slot].last_rows = *rows;
  }
  l = Lent{};
}

ColumnNames StmtCache::Columns(const Lent& l) {
  if (l.slot < 0) return ReadColumns(l.stmt);
  MutexLock lock(mu_);
  Slot& s = slots_[l.slot];
  const int prepared = Reprepared(s.stmt);
  if (!s.columns || s.prepared != prepared) {
    s.columns = ReadColumns(s.stmt);
    s.prepared = prepared;
  }
  return s.columns;
}

}  // namespace lumora::sqlx::detail
