// The condition types of the two records: each adds one condition to the WHERE clause of the
// SQL selection being built over its record's table. Distinct types, so that a condition on
// timed tasks cannot be handed to a query of push settings.
// Thread-safety: value types; a condition is a pure function of its captured values.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace lumora::sqlx {
class Selector;
}

namespace lumora::store::predicate {

template <class Tag>
struct Condition {
  std::function<void(sqlx::Selector&)> fn;

  Condition() = default;
  explicit Condition(std::function<void(sqlx::Selector&)> f) : fn(std::move(f)) {}
  void operator()(sqlx::Selector& s) const { fn(s); }
  explicit operator bool() const { return static_cast<bool>(fn); }
};

using Schedule = Condition<struct ScheduleTag>;
using ServerChanConfig = Condition<struct ServerChanConfigTag>;

// One function that applies conds in list order, as the list stands now; an empty function for
// none. One condition, the usual case, is its own function: no list copied and wrapped.
template <class Tag>
std::function<void(sqlx::Selector&)> Conditions(const std::vector<Condition<Tag>>& conds) {
  if (conds.empty()) return {};
  if (conds.size() == 1) return conds.front().fn;
  return [conds](sqlx::Selector& s) {
    for (const auto& c : conds) c(s);
  };
}

}  // namespace lumora::store::predicate
