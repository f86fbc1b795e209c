// Declarations of the store's two records: the single source of each column's kind, default,
// enumeration values, immutable flag and comment. The start-up copy of the defaults and the
// migration's table descriptions are read from here.
// Thread-safety: pure functions returning fresh lists, and constants.
#pragma once

#include <any>
#include <string>
#include <string_view>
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

// The push texts a settings row starts with; a notification falls back to them too when no row
// can be read.
inline constexpr std::string_view kDefaultOnTemplate = "{{.Name}} 任务执行成功，灯已开启";
inline constexpr std::string_view kDefaultOffTemplate = "{{.Name}} 任务执行成功，灯已关闭";

// The push-notification settings, table `server_chan_configs`; its integer key is added by
// the store and is not declared here.
struct ServerChanConfig {
  static std::vector<Field> Fields();
};

}  // namespace lumora::store::schema
