// Declarations of the store's two records: the single source of each column's kind, default,
// enumeration values, immutable flag and comment. The start-up copy of the defaults and the
// migration's table descriptions are read from here.
// Thread-safety: pure functions returning fresh lists.
#pragma once

#include <any>
#include <string>
#include <vector>

namespace lumora::store::schema {

enum class Kind { Uuid, String, Json, Int64, Enum, Bool };

struct Field {
  std::string name;
  Kind kind = Kind::String;
  // The column that holds the field; empty when it is the field's name.
  std::string storage_key;
  // Empty for no default; otherwise a value of the field's type (bool, std::string), or for a
  // UUID field the generator (a Uuid (*)() function).
  std::any default_value;
  std::vector<std::string> enum_values;
  bool immutable = false;
  std::string comment;

  const std::string& Column() const { return storage_key.empty() ? name : storage_key; }
};

// The timed task, table `schedules`.
struct Schedule {
  static std::vector<Field> Fields();
};

// The push-notification settings, table `server_chan_configs`; its integer key is added by
// the store and is not declared here.
struct ServerChanConfig {
  static std::vector<Field> Fields();
};

}  // namespace lumora::store::schema
