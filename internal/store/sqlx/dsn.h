// The data-source string: "file:<path>?<params>" as SQLite's URI filenames read it, plus our
// own "_pragma=name(value)" parameters (SQLite ignores them), which are run as
// "PRAGMA name(value)" on every new connection: busy_timeout first, the rest in alphabetical
// order of their names. "_fk=1" is accepted as a short form of "_pragma=foreign_keys(1)".
//
// A file database gets a private cache per connection even when the string asks for
// cache=shared: with a shared cache, pooled connections that meet a lock fail at once with
// "database table is locked" instead of waiting for the busy timeout. Only in-memory
// databases keep cache=shared, without which pooled connections would not see one database.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/error.h"

namespace lumora::sqlx {

struct Pragma {
  std::string name;
  std::string value;
  friend bool operator==(const Pragma&, const Pragma&) = default;
};

struct Dsn {
  std::string uri;              // what sqlite3_open_v2 gets (with SQLITE_OPEN_URI)
  std::vector<Pragma> pragmas;  // in the order they run
  bool memory = false;          // an in-memory database
};

Result<Dsn> ParseDsn(std::string_view dsn);

}  // namespace lumora::sqlx
