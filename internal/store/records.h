// The store's two record types, the timed task Schedule and the push settings
// ServerChanConfig: plain values holding the fields of one row, the configuration of whatever
// produced them, and the values of extra columns a query returned. scanValues/assignValues take
// a row read by the SQL layer; the JSON form uses the column names as keys.
// Thread-safety: plain values; a record is owned by whoever received it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/uuid.h"
#include "internal/store/config.h"
#include "internal/store/schedule/schedule.h"
#include "internal/store/sqlx/rows.h"
#include "internal/store/sqlx/value.h"

namespace lumora::store {

class ScheduleUpdateOne;
class ServerChanConfigUpdateOne;
namespace detail {
template <class R>
struct Column;
}

struct Schedule {
  Config config;
  Uuid ID;
  std::string Name;
  std::string Creator;
  std::vector<std::int64_t> WeekDays;
  std::int64_t Hour = 0;
  std::int64_t Minute = 0;
  schedule::Operation Operation;
  bool Enabled = false;
  bool AllowEditByOthers = false;
  bool NotifyViaServerChan = false;
  // Columns a query returned beyond the record's own; absent until the first one arrives.
  std::optional<std::map<std::string, sqlx::SqlValue, std::less<>>> selectValues;

  // One empty holder per column name, of the kind the column needs.
  std::vector<sqlx::Holder> scanValues(const std::vector<std::string>& columns) const;
  // Takes the row read into values (made by scanValues for the same columns). The second form
  // moves the values out of the holders, which are scratch space of the reader.
  Error assignValues(const std::vector<std::string>& columns,
                     const std::vector<sqlx::Holder>& values);
  Error assignValues(const std::vector<std::string>& columns, std::vector<sqlx::Holder>& values);
  // The value of an extra column the record was read with.
  Result<sqlx::SqlValue> Value(std::string_view name) const;
  // An update-one builder for this record's row, with this record as its old values.
  ScheduleUpdateOne Update() const;
  // Inside a transaction: replaces the transaction's driver by the one under it. Aborts the
  // calling task when the record was not read inside a transaction.
  Schedule& Unwrap();
  std::string String() const;
};

struct ServerChanConfig {
  Config config;
  std::int64_t ID = 0;
  std::string SendKey;
  std::string OnTemplate;
  std::string OffTemplate;
  bool Enabled = false;
  std::optional<std::map<std::string, sqlx::SqlValue, std::less<>>> selectValues;

  std::vector<sqlx::Holder> scanValues(const std::vector<std::string>& columns) const;
  Error assignValues(const std::vector<std::string>& columns,
                     const std::vector<sqlx::Holder>& values);
  Error assignValues(const std::vector<std::string>& columns, std::vector<sqlx::Holder>& values);
  Result<sqlx::SqlValue> Value(std::string_view name) const;
  ServerChanConfigUpdateOne Update() const;
  ServerChanConfig& Unwrap();
  // The text form leaves the send key out.
  std::string String() const;
};

// The columns of one result matched to a record's fields once, for reading many rows with the
// same column names: scanValues and assignValues give what the record's own give for those
// names, without looking each name up again for every row.
template <class R>
class RowReader {
 public:
  explicit RowReader(const std::vector<std::string>& columns);
  std::vector<sqlx::Holder> scanValues() const;
  // columns: the names the reader was made for (other names are read by name).
  Error assignValues(R& r, const std::vector<std::string>& columns,
                     std::vector<sqlx::Holder>& values) const;

 private:
  std::vector<const detail::Column<R>*> fields_;  // null: a column the record does not know
};
extern template class RowReader<Schedule>;
extern template class RowReader<ServerChanConfig>;

// The JSON form: column names as keys (the key of ID is "id"), each left out when empty.
void to_json(nlohmann::ordered_json& j, const Schedule& s);
void to_json(nlohmann::ordered_json& j, const ServerChanConfig& c);

// The stored form of a week-day list: compact JSON, `null` for the empty list, bound as a
// blob.
sqlx::SqlValue WeekDaysArg(const std::vector<std::int64_t>& days);
std::string WeekDaysJson(const std::vector<std::int64_t>& days);
// The list read from its stored form; null gives the empty list.
Result<std::vector<std::int64_t>> ParseWeekDays(std::string_view json);

}  // namespace lumora::store
