/*
 * Implements the timed task's column list and test, the operation check, new-id generation and the
 * two condition constructors. The defaults start as false and null, and the store's start-up copy
 * of the schema overwrites them. Each condition captures its value; applied to a Selector, it adds
 * an equality between the qualified column and a bound argument.
 */
#include "internal/store/schedule/schedule.h"

#include <algorithm>

#include "internal/pkg/quote.h"
#include "internal/store/errors.h"
#include "internal/store/sqlx/selector.h"

namespace lumora::store::schedule {

constinit bool DefaultEnabled = false;
constinit bool DefaultNotifyViaServerChan = false;
constinit IdGenerator DefaultID = nullptr;

const std::vector<std::string>& Columns() {
  // Built once on the first call and returned by reference, so every caller shares one list in
  // schema order.
  static const std::vector<std::string> columns = {std::string(FieldID),
                                                   std::string(FieldName),
                                                   std::string(FieldCreator),
                                                   std::string(FieldWeekDays),
                                                   std::string(FieldHour),
                                                   std::string(FieldMinute),
                                                   std::string(FieldOperation),
                                                   std::string(FieldEnabled),
                                                   std::string(FieldAllowEditByOthers),
                                                   std::string(FieldNotifyViaServerChan)};
  return columns;
}

bool ValidColumn(std::string_view name) {
  const auto& c = Columns();
  // An exact, linear comparison over the ten names, with no case folding or trimming.
  return std::find(c.begin(), c.end(), name) != c.end();
}

Uuid NewID() { return Must(Uuid::NewRandom()); }

Error OperationValidator(const Operation& op) {
  const std::string& v = op.String();
  // Compares the exact text, so "On" or " on" fail, and Quote escapes the value in the message.
  if (v == "on" || v == "off" || v == "shutdown" || v == "reboot") return {};
  return Error("schedule: invalid enum value for operation field: " + Quote(v));
}

predicate::Schedule ID(const Uuid& id) {
  return predicate::Schedule(
      [id](sqlx::Selector& s) { s.Where(sqlx::EQ(s.C(FieldID), sqlx::Arg(id))); });
}

predicate::Schedule Creator(std::string creator) {
  // The lambda owns its moved-in copy, so the predicate stays valid after the caller's string is
  // gone.
  return predicate::Schedule([creator = std::move(creator)](sqlx::Selector& s) {
    s.Where(sqlx::EQ(s.C(FieldCreator), sqlx::Arg(creator)));
  });
}

}  // namespace lumora::store::schedule
