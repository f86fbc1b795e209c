/*
 * Implements the shared change-set frame and the per-record column tables that the generic
 * Mutation operations run through. MutationBase finds a column by name in the record's Columns()
 * table, whose FieldOps entries call the typed getters, setters, resetters and Old methods of
 * ScheduleMutation or ServerChanConfigMutation. Old values come from one OldValueLoader, which
 * holds either a fixed record or the result of a single by-id read made on first demand. The
 * numeric Add operations are handled per record, outside the table.
 */
#include <fmt/format.h>

#include "internal/store/config.h"
#include "internal/store/mutations.h"
#include "internal/store/query.h"
#include "internal/store/traits.h"

namespace lumora::store {

// Names an op for messages; a value that matches no case is printed as its number, in the form
// Op(n).
std::string String(Op op) {
  switch (op) {
    case OpCreate:
      return "OpCreate";
    case OpUpdate:
      return "OpUpdate";
    case OpUpdateOne:
      return "OpUpdateOne";
    case OpDelete:
      return "OpDelete";
    case OpDeleteOne:
      return "OpDeleteOne";
  }
  return fmt::format("Op({})", static_cast<std::uint32_t>(op));
}

// ---- the shared frame ----

template <class Traits>
Result<std::vector<typename Traits::Id>> MutationBase<Traits>::IDs(const Context& ctx) const {
  // A one-row change set that knows its id answers without touching the database; a one-row change
  // set without an id falls through to the predicate query below.
  if (Is(op_, OpUpdateOne | OpDeleteOne) && id_) return std::vector<Id>{*id_};
  if (Is(op_, OpUpdate | OpDelete | OpUpdateOne | OpDeleteOne)) {
    // Every predicate gathered by Where, WhereP or whereKey is applied, so the ids are the rows
    // that match the change set's conditions; creates have no rows yet and get the error below.
    auto query = NewQuery<Traits>(config_);
    for (const auto& p : predicates_) query.Where(p);
    return query.IDs(ctx);
  }
  return Error("IDs is not allowed on " + String(op_) + " operations");
}

template <class Traits>
void MutationBase<Traits>::withID(Id id) {
  id_ = id;
  oldValue_ = std::make_shared<OldValueLoader<Traits>>();
  oldValue_->id = std::move(id);
}

template <class Traits>
void MutationBase<Traits>::withRecord(Record record) {
  // With a whole record at hand, the loader keeps it as fixed, and oldValue returns it before the
  // once-run, with no database read and no post-mutation check.
  id_ = record.ID;
  oldValue_ = std::make_shared<OldValueLoader<Traits>>();
  oldValue_->id = record.ID;
  oldValue_->fixed = std::move(record);
}

template <class Traits>
Result<typename Traits::Record> MutationBase<Traits>::oldValue(const Context& ctx,
                                                               std::string_view op_name) const {
  const std::string name(op_name);
  // The op name only shapes the messages; for example, OldHour on an update-many change set yields
  // "OldHour is only allowed on UpdateOne operations".
  if (!Is(op_, OpUpdateOne)) return Error(name + " is only allowed on UpdateOne operations");
  if (!id_ || !oldValue_) return Error(name + " requires an ID field in the mutation");
  OldValueLoader<Traits>& loader = *oldValue_;
  if (loader.fixed) return *loader.fixed;
  // call_once runs the read once per loader, and the result, error included, is cached for
  // concurrent and later callers. done_ is checked only on that first run, so a value read before
  // the save stays readable after it.
  std::call_once(loader.once, [&] {
    if (done_) {
      loader.result = Error("querying old values post mutation is not allowed");
    } else {
      loader.result = RecordByID<Traits>(ctx, config_, loader.id);
    }
  });
  if (!loader.result->ok())
    return Wrap("querying old value for " + name + ": ", loader.result->error());
  return loader.result->value();
}

template <class Traits>
const FieldOps<typename Traits::Mutation>* MutationBase<Traits>::find(std::string_view name) const {
  // Linear scan in table order; the first entry with the name wins, and an unknown name gives
  // null.
  for (const auto& f : Traits::Mutation::Columns())
    if (f.name == name) return &f;
  return nullptr;
}

template <class Traits>
std::pair<Value, bool> MutationBase<Traits>::Field(std::string_view name) const {
  // A known column with no value set is reported like an unknown one: an empty Value and false.
  if (auto* f = find(name))
    if (auto v = f->get(self())) return {std::move(*v), true};
  return {};
}

template <class Traits>
std::vector<std::string> MutationBase<Traits>::Fields() const {
  std::vector<std::string> out;
  for (const auto& f : Traits::Mutation::Columns())
    if (f.get(self())) out.emplace_back(f.name);
  return out;
}

template <class Traits>
Result<Value> MutationBase<Traits>::OldField(const Context& ctx, std::string_view name) const {
  // Goes through the column's typed Old method, so it follows the same UpdateOne-only and id rules
  // as oldValue.
  if (auto* f = find(name)) return f->old(self(), ctx);
  return Error("unknown " + Type() + " field " + std::string(name));
}

template <class Traits>
Error MutationBase<Traits>::ResetField(std::string_view name) {
  auto* f = find(name);
  if (!f) return Error("unknown " + Type() + " field " + std::string(name));
  f->reset(self());
  return {};
}

template <class Traits>
Error MutationBase<Traits>::SetField(std::string_view name, const Value& v) {
  auto* f = find(name);
  if (!f) return Error("unknown " + Type() + " field " + std::string(name));
  // set uses an exact std::any_cast, so an int 5 given for hour, whose column type is
  // std::int64_t, is rejected as an unexpected type.
  if (!f->set(self(), v))
    return Error("unexpected type " + TypeName(v) + " for field " + std::string(name));
  return {};
}

// Member definitions live only in this file, so each record kind needs its explicit instantiation
// here.
template class MutationBase<ScheduleTraits>;
template class MutationBase<ServerChanConfigTraits>;

// ---- column tables ----

namespace {

// One column's generic operations from its typed ones.
template <class M, class T, std::pair<T, bool> (M::*Get)() const, void (M::*Set)(T),
          void (M::*Reset)(), Result<T> (M::*Old)(const Context&) const>
FieldOps<M> Ops(std::string_view name) {
  // The member pointers are template arguments, not captures, so each lambda is captureless and
  // converts to the plain function pointers that FieldOps stores.
  return {name,
          [](const M& m) -> std::optional<Value> {
            auto [v, ok] = (m.*Get)();
            if (!ok) return std::nullopt;
            return Value(std::move(v));
          },
          [](M& m, const Value& v) {
            // The pointer form of std::any_cast yields null on a type mismatch instead of
            // throwing, and set reports that as false.
            auto* t = std::any_cast<T>(&v);
            if (t) (m.*Set)(*t);
            return t != nullptr;
          },
          [](M& m) { (m.*Reset)(); },
          [](const M& m, const Context& ctx) -> Result<Value> {
            auto r = (m.*Old)(ctx);
            if (!r.ok()) return r.error();
            return Value(std::move(r).value());
          }};
}

using SM = ScheduleMutation;
using CM = ServerChanConfigMutation;

}  // namespace

const std::vector<FieldOps<SM>>& ScheduleMutation::Columns() {
  using Days = std::vector<std::int64_t>;
  // A function-local static, built once on first call; the names are string literals, so the
  // string_views in the table stay valid.
  static const std::vector<FieldOps<SM>> columns = {
      Ops<SM, std::string, &SM::Name, &SM::SetName, &SM::ResetName, &SM::OldName>("name"),
      Ops<SM, std::string, &SM::Creator, &SM::SetCreator, &SM::ResetCreator, &SM::OldCreator>(
          "creator"),
      Ops<SM, Days, &SM::WeekDays, &SM::SetWeekDays, &SM::ResetWeekDays, &SM::OldWeekDays>(
          "week_days"),
      Ops<SM, std::int64_t, &SM::Hour, &SM::SetHour, &SM::ResetHour, &SM::OldHour>("hour"),
      Ops<SM, std::int64_t, &SM::Minute, &SM::SetMinute, &SM::ResetMinute, &SM::OldMinute>(
          "minute"),
      Ops<SM, schedule::Operation, &SM::Operation, &SM::SetOperation, &SM::ResetOperation,
          &SM::OldOperation>("operation"),
      Ops<SM, bool, &SM::Enabled, &SM::SetEnabled, &SM::ResetEnabled, &SM::OldEnabled>("enabled"),
      Ops<SM, bool, &SM::AllowEditByOthers, &SM::SetAllowEditByOthers, &SM::ResetAllowEditByOthers,
          &SM::OldAllowEditByOthers>("allow_edit_by_others"),
      Ops<SM, bool, &SM::NotifyViaServerChan, &SM::SetNotifyViaServerChan,
          &SM::ResetNotifyViaServerChan, &SM::OldNotifyViaServerChan>("notify_via_server_chan"),
  };
  return columns;
}

const std::vector<FieldOps<CM>>& ServerChanConfigMutation::Columns() {
  static const std::vector<FieldOps<CM>> columns = {
      Ops<CM, std::string, &CM::SendKey, &CM::SetSendKey, &CM::ResetSendKey, &CM::OldSendKey>(
          "send_key"),
      Ops<CM, std::string, &CM::OnTemplate, &CM::SetOnTemplate, &CM::ResetOnTemplate,
          &CM::OldOnTemplate>("on_template"),
      Ops<CM, std::string, &CM::OffTemplate, &CM::SetOffTemplate, &CM::ResetOffTemplate,
          &CM::OldOffTemplate>("off_template"),
      Ops<CM, bool, &CM::Enabled, &CM::SetEnabled, &CM::ResetEnabled, &CM::OldEnabled>("enabled"),
  };
  return columns;
}

Result<std::vector<std::int64_t>> ScheduleMutation::OldWeekDays(const Context& ctx) const {
  // Reads the whole old record through the shared loader and picks one field; a failure is passed
  // on unchanged.
  auto r = oldValue(ctx, "OldWeekDays");
  if (!r.ok()) return r.error();
  return r->WeekDays;
}

Result<std::int64_t> ScheduleMutation::OldHour(const Context& ctx) const {
  auto r = oldValue(ctx, "OldHour");
  if (!r.ok()) return r.error();
  return r->Hour;
}

Result<std::int64_t> ScheduleMutation::OldMinute(const Context& ctx) const {
  auto r = oldValue(ctx, "OldMinute");
  if (!r.ok()) return r.error();
  return r->Minute;
}

Error ScheduleMutation::AddField(std::string_view name, const Value& v) {
  // Only hour and minute take increments; any other name, even a known column such as name, is
  // rejected.
  if (name != "hour" && name != "minute")
    return Error("unknown Schedule numeric field " + std::string(name));
  auto* n = std::any_cast<std::int64_t>(&v);
  if (!n) return Error("unexpected type " + TypeName(v) + " for field " + std::string(name));
  name == "hour" ? AddHour(*n) : AddMinute(*n);
  return {};
}

std::pair<Value, bool> ScheduleMutation::AddedField(std::string_view name) const {
  if (name == "hour" && AddedHour().second) return {Value(AddedHour().first), true};
  if (name == "minute" && AddedMinute().second) return {Value(AddedMinute().first), true};
  return {};
}

std::vector<std::string> ScheduleMutation::AddedFields() const {
  std::vector<std::string> out;
  if (AddedHour().second) out.emplace_back("hour");
  if (AddedMinute().second) out.emplace_back("minute");
  return out;
}

Error ServerChanConfigMutation::AddField(std::string_view name, const Value&) {
  // No ServerChanConfig column accepts increments, so every name and value is rejected.
  return Error("unknown ServerChanConfig numeric field " + std::string(name));
}

}  // namespace lumora::store
