/*
 * Declares each record's fields with kind, storage column, default, enumeration values, immutable
 * flag and comment. Fields that need more than a name and kind are built first and then placed in
 * the returned list. The list's order, not the order of building, gives the column order.
 */
#include "internal/store/schema/schema.h"

#include "internal/store/schedule/schedule.h"

namespace lumora::store::schema {

std::vector<Field> Schedule::Fields() {
  // The field is named id but stored in the uuid column, and its default is the generator
  // function, not a value.
  Field id{.name = "id", .kind = Kind::Uuid, .storage_key = "uuid"};
  id.default_value = &schedule::NewID;
  Field operation{.name = "operation", .kind = Kind::Enum};
  operation.default_value = std::string("on");
  operation.enum_values = {"on", "off", "shutdown", "reboot"};
  Field enabled{.name = "enabled", .kind = Kind::Bool};
  enabled.default_value = true;
  Field notify{.name = "notify_via_server_chan", .kind = Kind::Bool};
  notify.default_value = false;
  notify.comment = "是否通过Server酱通知";
  return {
      id,
      {.name = "name", .kind = Kind::String},
      {.name = "creator", .kind = Kind::String, .immutable = true},
      {.name = "week_days", .kind = Kind::Json},
      {.name = "hour", .kind = Kind::Int64},
      {.name = "minute", .kind = Kind::Int64},
      operation,
      enabled,
      {.name = "allow_edit_by_others", .kind = Kind::Bool},
      notify,
  };
}

// The integer key is not listed. The templates default to the shared constants that a notification
// also falls back to.
std::vector<Field> ServerChanConfig::Fields() {
  Field on{.name = "on_template", .kind = Kind::String, .comment = "开灯通知模板"};
  on.default_value = std::string(kDefaultOnTemplate);
  Field off{.name = "off_template", .kind = Kind::String, .comment = "关灯通知模板"};
  off.default_value = std::string(kDefaultOffTemplate);
  Field enabled{.name = "enabled", .kind = Kind::Bool, .comment = "是否启用Server酱通知"};
  enabled.default_value = false;
  return {
      {.name = "send_key", .kind = Kind::String, .comment = "Server酱的SendKey"},
      on,
      off,
      enabled,
  };
}

}  // namespace lumora::store::schema
