/*
 * Column names, column check, defaults and the key condition for the push-settings table.
 */
#include "internal/store/serverchanconfig/serverchanconfig.h"

#include <algorithm>

#include "internal/store/sqlx/selector.h"

namespace lumora::store::serverchanconfig {

LUMORA_STRING_DEFAULT std::string DefaultOnTemplate;
LUMORA_STRING_DEFAULT std::string DefaultOffTemplate;
constinit bool DefaultEnabled = false;

// Built once, on the first call, in schema order.
const std::vector<std::string>& Columns() {
  static const std::vector<std::string> columns = {
      std::string(FieldID), std::string(FieldSendKey), std::string(FieldOnTemplate),
      std::string(FieldOffTemplate), std::string(FieldEnabled)};
  return columns;
}

// A linear search over the five names; any other name, in any case, is not a column.
bool ValidColumn(std::string_view name) {
  const auto& c = Columns();
  return std::find(c.begin(), c.end(), name) != c.end();
}

// A condition that the id column equals id, with id passed as a bound argument.
predicate::ServerChanConfig ID(std::int64_t id) {
  return predicate::ServerChanConfig(
      [id](sqlx::Selector& s) { s.Where(sqlx::EQ(s.C(FieldID), sqlx::Arg(id))); });
}

}  // namespace lumora::store::serverchanconfig
