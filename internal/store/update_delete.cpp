/*
 * Runs the update and delete builders for the schedule and push-settings tables. Save and Exec
 * wrap the SQL step in the mutation's hooks. The SQL step checks the mutation, turns its
 * predicates and pending field changes into an UpdateSpec or DeleteSpec, and hands that spec to
 * the sqlx layer through the configured driver. The fillUpdateSpec overloads turn set fields into
 * column assignments, and turn the schedule's pending additions and week-day appends into add and
 * modifier entries. A successful write marks the mutation done, and a driver constraint error
 * becomes the store's constraint error.
 */
#include "internal/pkg/quote.h"
#include "internal/store/builders.h"
#include "internal/store/config.h"
#include "internal/store/errors.h"
#include "internal/store/sqlx/errors.h"
#include "internal/store/sqlx/nodes.h"
#include "internal/store/traits.h"

namespace lumora::store {

namespace {

// Errors other than constraint violations pass through unchanged, so callers can still tell
// not-found and driver errors apart.
Error WriteError(const Error& err) {
  return sqlx::IsConstraintError(err) ? NewConstraintError(err) : err;
}

// Adds an assignment only when the pair's flag is set, so an unset field stays out of the SET list
// and its column keeps its stored value.
template <class T>
void Set(sqlx::UpdateSpec& spec, std::string_view column, const std::pair<T, bool>& v) {
  if (v.second) spec.set.emplace_back(std::string(column), sqlx::Arg(v.first));
}

}  // namespace

void fillUpdateSpec(const ScheduleMutation& m, sqlx::UpdateSpec& spec) {
  namespace s = schedule;
  Set(spec, s::FieldName, m.Name());
  // Week days and the operation need their own conversion (WeekDaysArg and the operation's
  // String), so they cannot go through Set.
  if (auto [days, set] = m.WeekDays(); set)
    spec.set.emplace_back(std::string(s::FieldWeekDays), WeekDaysArg(days));
  Set(spec, s::FieldHour, m.Hour());
  Set(spec, s::FieldMinute, m.Minute());
  if (auto [op, set] = m.Operation(); set)
    spec.set.emplace_back(std::string(s::FieldOperation), sqlx::Arg(op.String()));
  Set(spec, s::FieldEnabled, m.Enabled());
  Set(spec, s::FieldAllowEditByOthers, m.AllowEditByOthers());
  Set(spec, s::FieldNotifyViaServerChan, m.NotifyViaServerChan());
  // Additions go to spec.add, not spec.set. A mutation that both sets and adds to the same column
  // contributes both entries to the spec.
  if (auto [n, pending] = m.AddedHour(); pending) spec.add.emplace_back(s::FieldHour, n);
  if (auto [n, pending] = m.AddedMinute(); pending) spec.add.emplace_back(s::FieldMinute, n);
  // Appended week days become a JSON-append modifier on the column, which extends the stored list
  // instead of replacing it.
  if (auto [days, pending] = m.AppendedWeekDays(); pending)
    spec.modifiers.push_back(sqlx::JsonAppend(std::string(s::FieldWeekDays), days));
}

void fillUpdateSpec(const ServerChanConfigMutation& m, sqlx::UpdateSpec& spec) {
  namespace c = serverchanconfig;
  Set(spec, c::FieldSendKey, m.SendKey());
  Set(spec, c::FieldOnTemplate, m.OnTemplate());
  Set(spec, c::FieldOffTemplate, m.OffTemplate());
  Set(spec, c::FieldEnabled, m.Enabled());
}

// Both update builders validate their mutation with OperationCheck before any SQL is built.
Error ScheduleUpdate::check() const { return OperationCheck(*mutation_); }
Error ScheduleUpdateOne::check() const { return OperationCheck(*mutation_); }

// ---- update ----

template <class Traits>
Result<std::int64_t> UpdateBase<Traits>::Save(const Context& ctx) {
  // The hooks receive the mutation and run around sqlSave, which does the actual write.
  return withHooks<std::int64_t, M>(
      ctx, [this](const Context& c) { return sqlSave(c); }, *mutation_, hooks_);
}

template <class Traits>
Result<std::int64_t> UpdateBase<Traits>::sqlSave(const Context& ctx) {
  // check is reached through the derived type D, so each builder's own check runs. A failing check
  // returns before the driver is touched.
  if (Error err = static_cast<D&>(*this).check()) return err;
  sqlx::UpdateSpec spec;
  spec.table = std::string(Traits::Table);
  spec.predicate = predicate::Conditions(mutation_->predicates());
  fillUpdateSpec(*mutation_, spec);
  if (!config_.driver) return Error("ent: no driver configured");
  auto n = sqlx::UpdateNodes(ctx, *config_.driver, spec);
  if (!n.ok()) return WriteError(n.error());
  // setDone runs only after a successful write; a failed write leaves the mutation not done.
  mutation_->setDone();
  return n;
}

template <class Traits>
Result<typename Traits::Record> UpdateOneBase<Traits>::Save(const Context& ctx) {
  return withHooks<Record, M>(
      ctx, [this](const Context& c) { return sqlSave(c); }, *mutation_, hooks_);
}

template <class Traits>
Result<typename Traits::Record> UpdateOneBase<Traits>::sqlSave(const Context& ctx) {
  if (Error err = static_cast<D&>(*this).check()) return err;
  auto [id, has_id] = mutation_->ID();
  // An update-one works on a single row by ID, so a mutation without an ID fails as a validation
  // error on "id".
  if (!has_id)
    return NewValidationError(
        "id", Error("ent: missing \"" + std::string(Traits::Type) + ".id\" for update"));
  sqlx::UpdateSpec spec;
  spec.table = std::string(Traits::Table);
  spec.key = {std::string(Traits::IdColumn), Traits::IdType, Traits::IdArg(id)};
  // With no selected fields the record reads every column. Otherwise the ID column comes first,
  // then each requested field in order, and a requested ID is skipped. Fields {"name","id","hour"}
  // give columns {"id","name","hour"}.
  if (fields_.empty()) {
    spec.columns = Traits::Columns();
  } else {
    spec.columns = {std::string(Traits::IdColumn)};
    for (const auto& f : fields_) {
      // An unknown field aborts with a validation error before the spec reaches the driver.
      if (!Traits::ValidColumn(f))
        return NewValidationError(f, Error("ent: invalid field " + Quote(f) + " for query"));
      if (f != Traits::IdColumn) spec.columns.push_back(f);
    }
  }
  spec.predicate = predicate::Conditions(mutation_->predicates());
  fillUpdateSpec(*mutation_, spec);
  Record record{config_};
  // scan_values and assign capture record by reference, so record must stay alive until UpdateNode
  // returns; it then becomes the result.
  spec.scan_values = [&record](const std::vector<std::string>& columns) {
    return record.scanValues(columns);
  };
  spec.assign = [&record](const std::vector<std::string>& columns,
                          std::vector<sqlx::Holder>& values) {
    return record.assignValues(columns, values);
  };
  if (!config_.driver) return Error("ent: no driver configured");
  if (Error err = sqlx::UpdateNode(ctx, *config_.driver, spec)) {
    // No matching row for the key and predicates maps to the store's not-found error, carrying the
    // type's label.
    if (err.As<sqlx::NotFoundError>()) return NewNotFoundError(std::string(Traits::Label));
    return WriteError(err);
  }
  mutation_->setDone();
  return record;
}

// These explicit instantiations let the templates defined in this file link for both tables.
template class UpdateBase<ScheduleTraits>;
template class UpdateBase<ServerChanConfigTraits>;
template class UpdateOneBase<ScheduleTraits>;
template class UpdateOneBase<ServerChanConfigTraits>;

// ---- delete ----

template <class Traits>
Result<std::int64_t> DeleteT<Traits>::Exec(const Context& ctx) {
  return withHooks<std::int64_t, M>(
      ctx, [this](const Context& c) { return sqlExec(c); }, *mutation_, hooks_);
}

template <class Traits>
Result<std::int64_t> DeleteT<Traits>::sqlExec(const Context& ctx) {
  // A delete-one removes its own row only, however its change set was made.
  if (Is(mutation_->Op(), OpDeleteOne) && !mutation_->hasKeyPredicate()) {
    // The key predicate is added only when the mutation has none, so a delete-one that already
    // targets its key is not keyed twice.
    auto [id, has_id] = mutation_->ID();
    if (!has_id)
      return NewValidationError(
          "id", Error("ent: missing \"" + std::string(Traits::Type) + ".id\" for delete"));
    mutation_->whereKey(id);
  }
  sqlx::DeleteSpec spec;
  spec.table = std::string(Traits::Table);
  spec.predicate = predicate::Conditions(mutation_->predicates());
  if (!config_.driver) return Error("ent: no driver configured");
  auto n = sqlx::DeleteNodes(ctx, *config_.driver, spec);
  // Unlike the update paths, setDone runs even when the delete fails.
  mutation_->setDone();
  if (!n.ok()) return WriteError(n.error());
  return n;
}

template <class Traits>
Error DeleteOneT<Traits>::Exec(const Context& ctx) {
  // Runs through the wrapped delete builder, so the hooks run once, in d_.Exec.
  auto n = d_.Exec(ctx);
  if (!n.ok()) return n.error();
  // Zero affected rows means no row matched, which a delete-one reports as not found.
  if (*n == 0) return NewNotFoundError(std::string(Traits::Label));
  return {};
}

template class DeleteT<ScheduleTraits>;
template class DeleteT<ServerChanConfigTraits>;
template class DeleteOneT<ScheduleTraits>;
template class DeleteOneT<ServerChanConfigTraits>;

}  // namespace lumora::store
