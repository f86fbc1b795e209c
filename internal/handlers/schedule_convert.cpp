/*
 * Turns request bodies into schedule records, and records into the API's JSON, both as a json
 * object and as text appended to a buffer. readJsonObject gives the body object, which
 * convertToEntSchedule reads key by key through the lookup helpers, passing every number through
 * truncateNumber. convertToFrontendSchedule and appendFrontendSchedule must stay alike byte for
 * byte: the same keys in the dump's sorted order, the same escaping, and the clock read twice in
 * the same order, first for "createdAt", then for "lastModified".
 */
#include "internal/handlers/schedule_convert.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "internal/pkg/json_string.h"
#include "internal/pkg/time_text.h"
#include "internal/store/schedule/schedule.h"

namespace lumora::handlers {

using namespace std::string_view_literals;

namespace {

// Gives a pointer into object, or nullptr when the key is absent, so callers check presence and
// type in one condition.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool boolMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Any number, integer or floating, is read as a double first, so integers beyond 2^53 may round
// before truncation; a missing or non-number member gives 0.
std::int64_t intMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_number() ? truncateNumber(v->get<double>()) : 0;
}

// Only reached for values that are neither null nor objects, so the default branch stands for
// numbers.
const char* typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

void appendLocalTime(std::string& out, const Clock& clock) {
  AppendLocalRfc3339(out, std::chrono::system_clock::to_time_t(clock.Now()));
}

std::string localTime(const Clock& clock) {
  std::string text;
  appendLocalTime(text, clock);
  return text;
}

// 24 bytes hold the longest int64, "-9223372036854775808" at 20 characters, so to_chars never runs
// out of room.
void appendInt(std::string& out, std::int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void appendBool(std::string& out, bool v) { out += v ? "true"sv : "false"sv; }

}  // namespace

Result<nlohmann::json> readJsonObject(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  // JSON null counts as an empty object, so a "null" body makes a task with every field at its
  // default.
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object())
    return Error(std::string("json: cannot read ") + typeName(value) + " as an object");
  return value;
}

std::int64_t truncateNumber(double value) {
  // Converting a double outside the int64 range is undefined; 2^63 itself is already outside.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  // Example: 1e300 and 2^63 give the int64 maximum; -2^63 itself passes the next check and
  // converts exactly.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

store::Schedule convertToEntSchedule(const nlohmann::json& frontendSchedule,
                                     const std::string& creatorID) {
  const nlohmann::json& in = frontendSchedule;
  store::Schedule s;
  if (const nlohmann::json* name = member(in, "name"); name && name->is_string())
    s.Name = name->get<std::string>();
  s.Creator = creatorID;
  s.Enabled = boolMember(in, "enabled");
  s.AllowEditByOthers = boolMember(in, "allowEdit");
  s.NotifyViaServerChan = boolMember(in, "notifyViaServerChan");
  // Non-number elements are skipped, not refused; order, duplicates and out-of-range days are
  // kept, so [1,"2",3.7] gives {1,3}.
  if (const nlohmann::json* days = member(in, "repeatDays"); days && days->is_array()) {
    for (const nlohmann::json& day : *days)
      if (day.is_number()) s.WeekDays.push_back(truncateNumber(day.get<double>()));
  }
  s.Hour = intMember(in, "hour");
  s.Minute = intMember(in, "minute");
  // On stays unless the text equals one of the other three names exactly, case included; "Off"
  // stays On.
  s.Operation = store::schedule::OperationOn;
  if (const nlohmann::json* op = member(in, "operation"); op && op->is_string()) {
    const std::string& text = op->get_ref<const std::string&>();
    for (const auto* known : {&store::schedule::OperationOff, &store::schedule::OperationReboot,
                              &store::schedule::OperationShutdown})
      if (text == known->String()) s.Operation = *known;
  }
  return s;
}

nlohmann::json convertToFrontendSchedule(const store::Schedule& s, const Clock& clock) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = s.ID.String();
  out["name"] = s.Name;
  out["hour"] = s.Hour;
  out["minute"] = s.Minute;
  out["enabled"] = s.Enabled;
  out["repeatDays"] = s.WeekDays.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.WeekDays);
  out["creatorId"] = s.Creator;
  out["allowEdit"] = s.AllowEditByOthers;
  out["operation"] = s.Operation.String();
  out["notifyViaServerChan"] = s.NotifyViaServerChan;
  // Each of these two lines reads the clock once, so with a real clock the two times can differ;
  // appendFrontendSchedule reads them in the same order.
  out["createdAt"] = localTime(clock);
  out["lastModified"] = localTime(clock);
  return out;
}

void appendFrontendSchedule(std::string& out, const store::Schedule& s, const Clock& clock) {
  // The keys in the order of the object's dump (alphabetical). The literals are string views:
  // their lengths are known, not counted at every append.
  out += "{\"allowEdit\":"sv;
  appendBool(out, s.AllowEditByOthers);
  out += ",\"createdAt\":\""sv;
  appendLocalTime(out, clock);
  out += "\",\"creatorId\":"sv;
  AppendJsonString(out, s.Creator);
  out += ",\"enabled\":"sv;
  appendBool(out, s.Enabled);
  out += ",\"hour\":"sv;
  appendInt(out, s.Hour);
  out += ",\"id\":\""sv;
  s.ID.AppendTo(out);
  out += "\",\"lastModified\":\""sv;
  appendLocalTime(out, clock);
  out += "\",\"minute\":"sv;
  appendInt(out, s.Minute);
  out += ",\"name\":"sv;
  AppendJsonString(out, s.Name);
  out += ",\"notifyViaServerChan\":"sv;
  appendBool(out, s.NotifyViaServerChan);
  out += ",\"operation\":"sv;
  AppendJsonString(out, s.Operation.String());
  out += ",\"repeatDays\":"sv;
  // An empty list is written as null, as the object form does; {6,0,6} comes out as [6,0,6], the
  // separator switching from '[' to ',' after the first day.
  if (s.WeekDays.empty()) {
    out += "null"sv;
  } else {
    char sep = '[';
    for (const std::int64_t day : s.WeekDays) {
      out += sep;
      appendInt(out, day);
      sep = ',';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace lumora::handlers
