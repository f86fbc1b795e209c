// The timed task's directory: table and column names, the column list and its test, the
// defaults (filled by the store's start-up copy from the schema), the operation type with its
// check, the condition constructors and the ordering type.
// Thread-safety: the defaults are written once before any store operation and only read
// afterwards; everything else is constant or pure.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/uuid.h"
#include "internal/store/predicate/predicate.h"

namespace lumora::store::schedule {

inline constexpr std::string_view Label = "schedule";
inline constexpr std::string_view Table = "schedules";
inline constexpr std::string_view FieldID = "uuid";
inline constexpr std::string_view FieldName = "name";
inline constexpr std::string_view FieldCreator = "creator";
inline constexpr std::string_view FieldWeekDays = "week_days";
inline constexpr std::string_view FieldHour = "hour";
inline constexpr std::string_view FieldMinute = "minute";
inline constexpr std::string_view FieldOperation = "operation";
inline constexpr std::string_view FieldEnabled = "enabled";
inline constexpr std::string_view FieldAllowEditByOthers = "allow_edit_by_others";
inline constexpr std::string_view FieldNotifyViaServerChan = "notify_via_server_chan";

// The ten columns in schema order.
const std::vector<std::string>& Columns();
// Whether name is one of Columns exactly (case-sensitive).
bool ValidColumn(std::string_view name);

// Filled by the start-up copy of the declared defaults.
extern constinit bool DefaultEnabled;
extern constinit bool DefaultNotifyViaServerChan;
using IdGenerator = Uuid (*)();
extern constinit IdGenerator DefaultID;

// The generator declared for new ids: a version-4 UUID from a secure random source. A
// failing random source aborts the calling task rather than hand out a guessable id.
Uuid NewID();

// The action of a task.
class Operation {
 public:
  Operation() = default;
  explicit Operation(std::string value) : value_(std::move(value)) {}
  const std::string& String() const { return value_; }
  friend bool operator==(const Operation&, const Operation&) = default;

 private:
  std::string value_;
};

inline const Operation OperationOn{"on"};
inline const Operation OperationOff{"off"};
inline const Operation OperationShutdown{"shutdown"};
inline const Operation OperationReboot{"reboot"};
inline const Operation DefaultOperation = OperationOn;

// Accepts exactly "on", "off", "shutdown" and "reboot".
Error OperationValidator(const Operation& op);

// Conditions: the key column, the creator column equal to a bound value.
predicate::Schedule ID(const Uuid& id);
predicate::Schedule Creator(std::string creator);

// An ordering instruction for queries; the system defines none.
using OrderOption = std::function<void(sqlx::Selector&)>;

}  // namespace lumora::store::schedule
