/*
 * Reads SQL result rows into Schedule and ServerChanConfig records, and writes week-day lists to
 * and from their stored JSON text. Each record has a static table of columns, where each column
 * names the holder kind it scans into, how the record takes the value, and an optional decoding
 * step. ScanValues builds one holder per result column. AssignValues then moves each holder's
 * value into the record, and any column the record does not know goes into selectValues. RowReader
 * resolves the column names against the table once per result, so that each row after that skips
 * the name lookup.
 */
#include "internal/store/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/store/errors.h"
#include "internal/store/serverchanconfig/serverchanconfig.h"

namespace lumora::store {

namespace detail {

// How one column of a record is read: the holder it needs and how the record takes it. Plain
// function pointers: they run for every column of every row.
template <class R>
struct Column {
  // The column's name as it appears in the result set; Find matches result columns against it.
  std::string_view name;
  // The name the wrong-holder message gives the column (the key is always "id").
  std::string_view field;
  // Makes a fresh, empty holder of this column's kind, one for each column of each row.
  sqlx::Holder (*holder)();
  // Moves the holder's value in; false: wrong kind of holder.
  bool (*take)(R&, sqlx::Holder&);
  // A second step for a value that is decoded after it was taken, with a failure of its own.
  Error (*decode)(R&, const sqlx::Holder&) = nullptr;
};

}  // namespace detail

namespace {

using detail::Column;

template <class H>
sqlx::Holder Empty() {
  return H{};
}

// The field takes a nullable holder's value; a NULL leaves it as it was.
template <class R, class H, auto Field>
bool TakeNullable(R& r, sqlx::Holder& h) {
  // Returns true whenever the holder is of kind H, including a NULL one, so a NULL never counts as
  // a type error; only a different holder kind does.
  auto* v = std::get_if<H>(&h);
  if (v && v->valid) r.*Field = std::move(v->value);
  return v != nullptr;
}

template <class R, auto Field>
Column<R> Text(std::string_view name) {
  return {name, name, &Empty<sqlx::NullString>, &TakeNullable<R, sqlx::NullString, Field>};
}

template <class R, auto Field>
Column<R> Int(std::string_view name, std::string_view label) {
  return {name, label, &Empty<sqlx::NullInt64>, &TakeNullable<R, sqlx::NullInt64, Field>};
}

template <class R, auto Field>
Column<R> Flag(std::string_view name) {
  return {name, name, &Empty<sqlx::NullBool>, &TakeNullable<R, sqlx::NullBool, Field>};
}

bool TakeId(Schedule& r, sqlx::Holder& h) {
  auto* v = std::get_if<sqlx::UuidHolder>(&h);
  if (v) r.ID = v->value;
  return v != nullptr;
}

bool TakeOperation(Schedule& r, sqlx::Holder& h) {
  auto* v = std::get_if<sqlx::NullString>(&h);
  // The raw string is wrapped as a schedule::Operation; a NULL leaves the record's operation as it
  // was.
  if (v && v->valid) r.Operation = schedule::Operation(std::move(v->value));
  return v != nullptr;
}

// Only checks the holder kind and leaves the bytes in place, because DecodeWeekDays reads them
// from the same holder right after take succeeds.
bool TakeWeekDays(Schedule&, sqlx::Holder& h) { return std::holds_alternative<sqlx::Bytes>(h); }

Error DecodeWeekDays(Schedule& r, const sqlx::Holder& h) {
  const auto& b = std::get<sqlx::Bytes>(h);
  // A NULL or zero-length value leaves WeekDays unchanged rather than cleared, and it is not an
  // error.
  if (!b.valid || b.value.empty()) return {};
  auto days = ParseWeekDays(
      std::string_view(reinterpret_cast<const char*>(b.value.data()), b.value.size()));
  if (!days.ok()) return Wrap("unmarshal field week_days: ", days.error());
  r.WeekDays = std::move(days).value();
  return {};
}

const std::vector<Column<Schedule>>& ScheduleColumns() {
  // Entries follow schema order, because Find tries position i first. The static table is built on
  // the first call and shared after that. The id column scans into a UUID holder, and its error
  // label is "id".
  static const std::vector<Column<Schedule>> columns = {
      {schedule::FieldID, "id", &Empty<sqlx::UuidHolder>, &TakeId},
      Text<Schedule, &Schedule::Name>(schedule::FieldName),
      Text<Schedule, &Schedule::Creator>(schedule::FieldCreator),
      {schedule::FieldWeekDays, schedule::FieldWeekDays, &Empty<sqlx::Bytes>, &TakeWeekDays,
       &DecodeWeekDays},
      Int<Schedule, &Schedule::Hour>(schedule::FieldHour, schedule::FieldHour),
      Int<Schedule, &Schedule::Minute>(schedule::FieldMinute, schedule::FieldMinute),
      {schedule::FieldOperation, schedule::FieldOperation, &Empty<sqlx::NullString>,
       &TakeOperation},
      Flag<Schedule, &Schedule::Enabled>(schedule::FieldEnabled),
      Flag<Schedule, &Schedule::AllowEditByOthers>(schedule::FieldAllowEditByOthers),
      Flag<Schedule, &Schedule::NotifyViaServerChan>(schedule::FieldNotifyViaServerChan),
  };
  return columns;
}

const std::vector<Column<ServerChanConfig>>& ServerChanConfigColumns() {
  namespace scc = serverchanconfig;
  static const std::vector<Column<ServerChanConfig>> columns = {
      Int<ServerChanConfig, &ServerChanConfig::ID>(scc::FieldID, "id"),
      Text<ServerChanConfig, &ServerChanConfig::SendKey>(scc::FieldSendKey),
      Text<ServerChanConfig, &ServerChanConfig::OnTemplate>(scc::FieldOnTemplate),
      Text<ServerChanConfig, &ServerChanConfig::OffTemplate>(scc::FieldOffTemplate),
      Flag<ServerChanConfig, &ServerChanConfig::Enabled>(scc::FieldEnabled),
  };
  return columns;
}

template <class R>
const std::vector<Column<R>>& ColumnsOf();
template <>
const std::vector<Column<Schedule>>& ColumnsOf() {
  return ScheduleColumns();
}
template <>
const std::vector<Column<ServerChanConfig>>& ColumnsOf() {
  return ServerChanConfigColumns();
}

// hint: where the name usually stands (rows are mostly read with the columns in schema order).
template <class R>
const Column<R>* Find(std::string_view name, size_t hint) {
  const std::vector<Column<R>>& columns = ColumnsOf<R>();
  // When result columns arrive in schema order, for example "name" at place 1, the hinted check
  // hits at once. Otherwise the loop falls back to a linear scan of the table.
  if (hint < columns.size() && columns[hint].name == name) return &columns[hint];
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// One holder per column; column(i) is the record's column at place i, or null.
template <class R, class F>
std::vector<sqlx::Holder> ScanValues(size_t n, F column) {
  std::vector<sqlx::Holder> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Column<R>* c = column(i);
    // A column the record does not know still needs a holder so that the row can be scanned; its
    // value later lands in selectValues.
    out.push_back(c ? c->holder() : sqlx::Holder(sqlx::AnyValue{}));
  }
  return out;
}

// The value a holder took, for a column the record does not know.
sqlx::SqlValue HolderValue(const sqlx::Holder& h) {
  return std::visit(
      [](const auto& v) -> sqlx::SqlValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, sqlx::AnyValue>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, sqlx::UuidHolder>) {
          // UUIDs are kept as their string form.
          return v.value.String();
        } else {
          if (!v.valid) return std::monostate{};
          // Booleans become integers, so true gives 1 and false gives 0; a NULL of any nullable
          // kind becomes std::monostate.
          if constexpr (std::is_same_v<T, sqlx::NullBool>) return std::int64_t{v.value ? 1 : 0};
          return v.value;
        }
      },
      h);
}

// Takes the row into r; column(i) as for ScanValues.
template <class R, class F>
Error AssignValues(R& r, const std::vector<std::string>& columns, std::vector<sqlx::Holder>& values,
                   F column) {
  // Fewer values than columns is refused; for example, 3 values for 4 columns gives "mismatch
  // number of scan values: 3 != 4". Values past the last column are ignored.
  if (values.size() < columns.size())
    return Error(
        fmt::format("mismatch number of scan values: {} != {}", values.size(), columns.size()));
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column<R>* c = column(i);
    if (!c) {
      // The map is created only when the first unknown column appears, so records read with only
      // known columns carry none.
      if (!r.selectValues) r.selectValues.emplace();
      (*r.selectValues)[columns[i]] = HolderValue(values[i]);
      continue;
    }
    // take moves the value out of the holder, which is why values is taken by non-const reference.
    if (!c->take(r, values[i]))
      return Error(
          fmt::format("unexpected type {} for field {}", sqlx::TypeName(values[i]), c->field));
    if (c->decode)
      if (Error err = c->decode(r, values[i])) return err;
  }
  return {};
}

// The record's columns looked up by name.
template <class R>
auto ByName(const std::vector<std::string>& columns) {
  // The lambda holds a reference to columns, so it is valid only while that list lives; here that
  // is the duration of one call.
  return [&columns](size_t i) { return Find<R>(columns[i], i); };
}

template <class R>
Result<sqlx::SqlValue> SelectedValue(const R& r, std::string_view name) {
  // Only columns outside the record's own fields are found here, since known fields are never put
  // in the map.
  if (r.selectValues) {
    auto it = r.selectValues->find(name);
    if (it != r.selectValues->end()) return it->second;
  }
  return Error(std::string(name) + " value was not selected");
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string WeekDaysJson(const std::vector<std::int64_t>& days) {
  // An empty list is written as "null", which ParseWeekDays reads back as an empty list.
  if (days.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < days.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(days[i]);
  }
  return out + "]";
}

sqlx::SqlValue WeekDaysArg(const std::vector<std::int64_t>& days) {
  // Stored as a blob holding the compact JSON text.
  return sqlx::ToBlob(WeekDaysJson(days));
}

namespace {

// The compact form WeekDaysJson writes ("null", or decimal integers between "[" and "]"
// joined by "," without spaces), read without building a JSON document: every stored row
// comes this way. nullopt for any other text, which the JSON parser reads (and refuses, where
// it is not JSON). A number that JSON would not have as written (a leading zero) or that
// falls outside int64 is left to the parser too.
std::optional<std::vector<std::int64_t>> ParseCompactWeekDays(std::string_view text) {
  std::vector<std::int64_t> days;
  if (text == "null") return days;
  // The shortest accepted texts are "null" and "[]". Text that is too short or lacks the brackets
  // goes to the JSON parser.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  const char* p = text.data() + 1;
  const char* const end = text.data() + text.size() - 1;
  if (p == end) return days;
  days.reserve(std::count(p, end, ',') + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (true) {
    // A leading '-' is skipped for the checks only; from_chars still starts at p. For example,
    // "[1,-2]" reads 1, stops at ',', then reads -2 and ends exactly at ']'.
    const char* first = p + (*p == '-');
    // Rejects an empty item, a non-digit, or a leading zero such as "[01]", so the parser gives
    // that text the same answer it would give any non-compact text.
    if (first == end || !digit(*first) || (*first == '0' && first + 1 < end && digit(first[1])))
      return std::nullopt;
    std::int64_t day;
    const auto [next, ec] = std::from_chars(p, end, day);
    // from_chars fails on a value outside int64, and that text is handed to the JSON parser.
    if (ec != std::errc()) return std::nullopt;
    days.push_back(day);
    if (next == end) return days;
    // "[1;2]" stops here. "[1,]" fails at the next turn, because first reaches end.
    if (*next != ',') return std::nullopt;
    p = next + 1;
  }
}

}  // namespace

Result<std::vector<std::int64_t>> ParseWeekDays(std::string_view text) {
  if (auto days = ParseCompactWeekDays(text)) return std::move(*days);
  nlohmann::json j;
  try {
    // The parser throws on text that is not JSON; its message becomes the error.
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  std::vector<std::int64_t> days;
  if (j.is_null()) return days;
  if (!j.is_array()) return Error("cannot read " + std::string(j.type_name()) + " as a list");
  for (const auto& e : j) {
    // Accepts signed integers, and unsigned ones up to the int64 maximum. Floats such as 1.5, and
    // unsigned values above that maximum, fail with the element's JSON text in the message.
    if (e.is_number_integer() &&
        !(e.is_number_unsigned() &&
          e.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      days.push_back(e.get<std::int64_t>());
      continue;
    }
    return Error("cannot read " + e.dump() + " as a 64-bit integer");
  }
  return days;
}

std::vector<sqlx::Holder> Schedule::scanValues(const std::vector<std::string>& columns) const {
  return ScanValues<Schedule>(columns.size(), ByName<Schedule>(columns));
}

Error Schedule::assignValues(const std::vector<std::string>& columns,
                             const std::vector<sqlx::Holder>& values) {
  // Assigning moves values out of the holders, so the const overload works on a copy and leaves
  // the caller's holders intact.
  std::vector<sqlx::Holder> copy = values;
  return assignValues(columns, copy);
}

Error Schedule::assignValues(const std::vector<std::string>& columns,
                             std::vector<sqlx::Holder>& values) {
  return AssignValues(*this, columns, values, ByName<Schedule>(columns));
}

Result<sqlx::SqlValue> Schedule::Value(std::string_view name) const {
  return SelectedValue(*this, name);
}

std::string Schedule::String() const {
  std::string days = "[";
  // The days are separated by spaces here, unlike the comma-separated stored form.
  for (size_t i = 0; i < WeekDays.size(); ++i) {
    if (i) days += ' ';
    days += std::to_string(WeekDays[i]);
  }
  days += ']';
  return fmt::format(
      "Schedule(id={}, name={}, creator={}, week_days={}, hour={}, minute={}, operation={}, "
      "enabled={}, allow_edit_by_others={}, notify_via_server_chan={})",
      ID.String(), Name, Creator, days, Hour, Minute, Operation.String(), Bool(Enabled),
      Bool(AllowEditByOthers), Bool(NotifyViaServerChan));
}

std::vector<sqlx::Holder> ServerChanConfig::scanValues(
    const std::vector<std::string>& columns) const {
  return ScanValues<ServerChanConfig>(columns.size(), ByName<ServerChanConfig>(columns));
}

Error ServerChanConfig::assignValues(const std::vector<std::string>& columns,
                                     const std::vector<sqlx::Holder>& values) {
  std::vector<sqlx::Holder> copy = values;
  return assignValues(columns, copy);
}

Error ServerChanConfig::assignValues(const std::vector<std::string>& columns,
                                     std::vector<sqlx::Holder>& values) {
  return AssignValues(*this, columns, values, ByName<ServerChanConfig>(columns));
}

Result<sqlx::SqlValue> ServerChanConfig::Value(std::string_view name) const {
  return SelectedValue(*this, name);
}

std::string ServerChanConfig::String() const {
  // SendKey is not part of the printed form.
  return fmt::format("ServerChanConfig(id={}, on_template={}, off_template={}, enabled={})", ID,
                     OnTemplate, OffTemplate, Bool(Enabled));
}

template <class R>
RowReader<R>::RowReader(const std::vector<std::string>& columns) {
  // Each result column is resolved against the record's table once, with a null entry for an
  // unknown column, and the list is reused for every row.
  fields_.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) fields_.push_back(Find<R>(columns[i], i));
}

template <class R>
std::vector<sqlx::Holder> RowReader<R>::scanValues() const {
  return ScanValues<R>(fields_.size(), [this](size_t i) { return fields_[i]; });
}

template <class R>
Error RowReader<R>::assignValues(R& r, const std::vector<std::string>& columns,
                                 std::vector<sqlx::Holder>& values) const {
  // If the row's column count differs from the one the reader was built for, the record's own
  // by-name lookup handles the row instead.
  if (columns.size() != fields_.size()) return r.assignValues(columns, values);
  return AssignValues(r, columns, values, [this](size_t i) { return fields_[i]; });
}

template class RowReader<Schedule>;
template class RowReader<ServerChanConfig>;

void to_json(nlohmann::ordered_json& j, const Schedule& s) {
  // Fields holding zero values are left out, so a false flag, an hour of 0 or an empty list does
  // not appear in the object.
  j = nlohmann::ordered_json::object();
  if (!s.ID.IsZero()) j["id"] = s.ID.String();
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Creator.empty()) j["creator"] = s.Creator;
  if (!s.WeekDays.empty()) j["week_days"] = s.WeekDays;
  if (s.Hour) j["hour"] = s.Hour;
  if (s.Minute) j["minute"] = s.Minute;
  if (!s.Operation.String().empty()) j["operation"] = s.Operation.String();
  if (s.Enabled) j["enabled"] = true;
  if (s.AllowEditByOthers) j["allow_edit_by_others"] = true;
  if (s.NotifyViaServerChan) j["notify_via_server_chan"] = true;
}

void to_json(nlohmann::ordered_json& j, const ServerChanConfig& c) {
  j = nlohmann::ordered_json::object();
  if (c.ID) j["id"] = c.ID;
  if (!c.SendKey.empty()) j["send_key"] = c.SendKey;
  if (!c.OnTemplate.empty()) j["on_template"] = c.OnTemplate;
  if (!c.OffTemplate.empty()) j["off_template"] = c.OffTemplate;
  if (c.Enabled) j["enabled"] = true;
}

}  // namespace lumora::store
