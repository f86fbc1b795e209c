// The change sets of the two records: what a create, update or delete is to write, filled by
// the builders' setters through the typed operations and read by their save functions.
// Thread-safety: a change set belongs to the task running its builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/change_set.h"

namespace lumora::store {

// Typed operations of one column: Set<Name>, <Name>, Old<Name>, Reset<Name>.
#define LUMORA_STORE_COLUMN(Name, Type, member)                                     \
  void Set##Name(Type v) { member = std::move(v); }                                 \
  std::pair<Type, bool> Name() const {                                              \
    return member ? std::pair<Type, bool>{*member, true} : std::pair<Type, bool>{}; \
  }                                                                                 \
  Result<Type> Old##Name(const Context& ctx) const {                                \
    auto r = oldValue(ctx, "Old" #Name);                                            \
    if (!r.ok()) return r.error();                                                  \
    return r->Name;                                                                 \
  }                                                                                 \
  void Reset##Name() { member.reset(); }

// Change set for a schedule. Each column is an optional that stays empty until set, so a setter
// puts the column into the write and its Reset takes it out again. week_days, hour and minute also
// hold a pending append or increment beside the set value.
class ScheduleMutation final : public MutationBase<ScheduleTraits> {
 public:
  // Both the config and the kind of operation are kept by the base, which the generic operations
  // consult.
  ScheduleMutation(Config config, store::Op op) : MutationBase(std::move(config), op) {}

  // The id is handed to the base rather than kept with the columns below.
  void SetID(Uuid id) { setId(id); }

  // Each getter returns the value with true when the column is set, or a default-constructed value
  // with false.
  LUMORA_STORE_COLUMN(Name, std::string, name_)
  LUMORA_STORE_COLUMN(Creator, std::string, creator_)
  LUMORA_STORE_COLUMN(Operation, schedule::Operation, operation_)
  LUMORA_STORE_COLUMN(Enabled, bool, enabled_)
  LUMORA_STORE_COLUMN(AllowEditByOthers, bool, allow_edit_by_others_)
  LUMORA_STORE_COLUMN(NotifyViaServerChan, bool, notify_via_server_chan_)

  // Setting or resetting week_days drops a pending append; an append leaves a set list.
  void SetWeekDays(std::vector<std::int64_t> v) {
    week_days_ = std::move(v);
    // A set discards appends made before it, while appends made after it are kept. For example,
    // SetWeekDays({1}) followed by AppendWeekDays({4}) leaves both present.
    appendweek_days_.clear();
  }
  std::pair<std::vector<std::int64_t>, bool> WeekDays() const {
    return week_days_ ? std::pair{*week_days_, true} : std::pair<std::vector<std::int64_t>, bool>{};
  }
  Result<std::vector<std::int64_t>> OldWeekDays(const Context& ctx) const;
  void ResetWeekDays() {
    week_days_.reset();
    appendweek_days_.clear();
  }
  // Appending an empty vector changes nothing, so AppendedWeekDays still reports false.
  void AppendWeekDays(const std::vector<std::int64_t>& v) {
    appendweek_days_.insert(appendweek_days_.end(), v.begin(), v.end());
  }
  std::pair<std::vector<std::int64_t>, bool> AppendedWeekDays() const {
    // An append is present only when non-empty, unlike the increments, whose presence is tracked
    // by std::optional.
    return {appendweek_days_, !appendweek_days_.empty()};
  }

  // Setting or resetting hour (minute) drops a pending increment; an increment leaves a set
  // value, so both may be present.
  void SetHour(std::int64_t v) {
    hour_ = v;
    addhour_.reset();
  }
  // An unset hour reads as 0 with false; the flag, not the number, tells set from unset.
  std::pair<std::int64_t, bool> Hour() const { return {hour_.value_or(0), hour_.has_value()}; }
  Result<std::int64_t> OldHour(const Context& ctx) const;
  void ResetHour() {
    hour_.reset();
    addhour_.reset();
  }
  // Increments accumulate: AddHour(2) twice holds 4. An increment made after SetHour keeps the set
  // value alongside it.
  void AddHour(std::int64_t v) { addhour_ = addhour_.value_or(0) + v; }
  std::pair<std::int64_t, bool> AddedHour() const {
    return {addhour_.value_or(0), addhour_.has_value()};
  }
  void SetMinute(std::int64_t v) {
    minute_ = v;
    addminute_.reset();
  }
  std::pair<std::int64_t, bool> Minute() const {
    return {minute_.value_or(0), minute_.has_value()};
  }
  Result<std::int64_t> OldMinute(const Context& ctx) const;
  void ResetMinute() {
    minute_.reset();
    addminute_.reset();
  }
  void AddMinute(std::int64_t v) { addminute_ = addminute_.value_or(0) + v; }
  std::pair<std::int64_t, bool> AddedMinute() const {
    return {addminute_.value_or(0), addminute_.has_value()};
  }

  // By-name counterparts of the typed operations, used through the Mutation interface.
  Error AddField(std::string_view name, const Value& v) override;
  std::pair<Value, bool> AddedField(std::string_view name) const override;
  std::vector<std::string> AddedFields() const override;

  // The column table of the generic operations, in schema order.
  static const std::vector<FieldOps<ScheduleMutation>>& Columns();

 private:
  std::optional<std::string> name_;
  std::optional<std::string> creator_;
  std::optional<std::vector<std::int64_t>> week_days_;
  // A plain vector: empty means no pending append.
  std::vector<std::int64_t> appendweek_days_;
  std::optional<std::int64_t> hour_;
  // Optional so that an increment of 0 is told apart from none; AddHour(0) still reports present.
  std::optional<std::int64_t> addhour_;
  std::optional<std::int64_t> minute_;
  std::optional<std::int64_t> addminute_;
  std::optional<schedule::Operation> operation_;
  std::optional<bool> enabled_;
  std::optional<bool> allow_edit_by_others_;
  std::optional<bool> notify_via_server_chan_;
};

// Change set for a server chan config. It has only plain columns, with no increments or appends,
// so the added-field queries report nothing.
class ServerChanConfigMutation final : public MutationBase<ServerChanConfigTraits> {
 public:
  ServerChanConfigMutation(Config config, store::Op op) : MutationBase(std::move(config), op) {}

  LUMORA_STORE_COLUMN(SendKey, std::string, send_key_)
  LUMORA_STORE_COLUMN(OnTemplate, std::string, on_template_)
  LUMORA_STORE_COLUMN(OffTemplate, std::string, off_template_)
  LUMORA_STORE_COLUMN(Enabled, bool, enabled_)

  Error AddField(std::string_view name, const Value& v) override;
  // Always an empty value with false, whatever the name.
  std::pair<Value, bool> AddedField(std::string_view) const override { return {}; }
  std::vector<std::string> AddedFields() const override { return {}; }

  static const std::vector<FieldOps<ServerChanConfigMutation>>& Columns();

 private:
  // Same convention as the schedule columns: empty means not part of the write.
  std::optional<std::string> send_key_;
  std::optional<std::string> on_template_;
  std::optional<std::string> off_template_;
  std::optional<bool> enabled_;
};

#undef LUMORA_STORE_COLUMN

}  // namespace lumora::store
