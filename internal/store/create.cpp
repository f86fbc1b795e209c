/*
 * Create builders turn a change set into an insert statement. Save fills the defaults, then runs
 * the builder's hooks around sqlSave. sqlSave checks required fields, builds the record and a
 * CreateSpec, inserts through the driver, copies the id back and marks the change set done. A bulk
 * Save nests one hook chain per builder: each builder's inner step calls the next builder's chain,
 * and only the last step sends one batch insert. Each record kind supplies its setters, defaults,
 * check, record and createSpec.
 */
#include <algorithm>

#include "internal/store/builders.h"
#include "internal/store/config.h"
#include "internal/store/errors.h"
#include "internal/store/sqlx/errors.h"
#include "internal/store/sqlx/nodes.h"
#include "internal/store/traits.h"

namespace lumora::store {

namespace {

// Builds a validation error keyed by the column. For example ("Schedule", "name") gives the
// message ent: missing required field "Schedule.name".
Error Missing(std::string_view type, std::string_view column) {
  return NewValidationError(std::string(column),
                            Error("ent: missing required field \"" + std::string(type) + "." +
                                  std::string(column) + "\""));
}

// A failed write: a constraint violation becomes the store's kind, anything else stays.
Error WriteError(const Error& err) {
  return sqlx::IsConstraintError(err) ? NewConstraintError(err) : err;
}

// Appends a column only when its value was set (second is true). Unset fields are left out of the
// insert.
template <class T>
void Field(std::vector<sqlx::FieldSpec>& out, std::string_view column, sqlx::FieldType type,
           const std::pair<T, bool>& v) {
  if (v.second) out.push_back({std::string(column), type, sqlx::Arg(v.first)});
}

}  // namespace

// Validates operation only when it is set. A missing operation is reported separately by check.
Error OperationCheck(const ScheduleMutation& m) {
  auto [op, set] = m.Operation();
  if (!set) return {};
  if (Error err = schedule::OperationValidator(op))
    return NewValidationError(
        "operation", Wrap("ent: validator failed for field \"Schedule.operation\": ", err));
  return {};
}

// ---- the shared save ----

template <class Traits>
Result<typename Traits::Record> CreateBase<Traits>::Save(const Context& ctx) {
  // Defaults are filled before the hooks run, so hooks and the caller's change set see them; the
  // client test checks the filled operation.
  self().defaults();
  return withHooks<Record, M>(
      ctx, [this](const Context& c) { return sqlSave(c); }, *mutation_, hooks_);
}

template <class Traits>
Result<typename Traits::Record> CreateBase<Traits>::sqlSave(const Context& ctx) {
  // check runs inside the hook chain, so a value set by a hook satisfies it.
  if (Error err = self().check()) return err;
  Record record = self().record();
  sqlx::CreateSpec spec = self().createSpec();
  // Without a driver this returns an error instead of dereferencing a null pointer.
  if (!config_.driver) return Error("ent: no driver configured");
  if (Error err = sqlx::CreateNode(ctx, *config_.driver, spec)) return WriteError(err);
  // Copies the id that the insert left in the spec into the record. For ServerChanConfig this is
  // the generated integer id.
  Traits::Create::takeId(record, spec);
  // These run only after a successful insert. From then on ID() reports the new id, and Old* reads
  // are refused once done is set.
  mutation_->setId(record.ID);
  mutation_->setDone();
  return record;
}

template <class Traits>
Result<std::vector<typename Traits::Record>> CreateBulkT<Traits>::Save(const Context& ctx) {
  using M = typename Traits::Mutation;
  // err_ is set when MapCreateBulk got a value that is not a vector; it is returned as is, with no
  // statement sent.
  if (err_) return err_;
  const size_t n = builders_.size();
  // An empty list sends no statement and returns no records.
  if (n == 0) return std::vector<Record>{};
  std::vector<Record> records(n);
  std::vector<sqlx::CreateSpec> specs(n);
  std::vector<Mutator> steps(n);
  // Every builder gets its defaults before any hook runs.
  for (auto& b : builders_) b.defaults();
  // Builds the chains from last to first. Each inner step calls steps[i+1] at run time, so builder
  // 0's hooks are the outermost. For n = 3 the order is hooks0, step0, hooks1, step1, hooks2,
  // step2, then one BatchCreate. Ids are then copied back as the calls return, index 2 first.
  for (size_t i = n; i-- > 0;) {
    Mutator step = [&, i](const Context& c, Mutation& m) -> Result<Value> {
      Create& b = builders_[i];
      // A hook may pass on a different change set. One of another type is refused. One of the same
      // type is copied into the builder, so record and createSpec use what the hook passed.
      auto* mine = dynamic_cast<M*>(&m);
      if (!mine) return Error("unexpected mutation type " + TypeName(typeid(m)));
      if (Error err = b.check()) return err;
      if (mine != &*b.mutation_) *b.mutation_ = *mine;
      records[i] = b.record();
      specs[i] = b.createSpec();
      if (i + 1 < n) {
        // Calls the next builder's wrapped chain with that builder's own change set. An error
        // there ends this step too.
        auto next = steps[i + 1](ctx, *builders_[i + 1].mutation_);
        if (!next.ok()) return next.error();
      } else {
        // The last step sends one batch insert. By then every earlier step has filled its record
        // and spec.
        if (!config_.driver) return Error("ent: no driver configured");
        if (Error err = sqlx::BatchCreate(c, *config_.driver, specs)) return WriteError(err);
      }
      // Runs after the batch insert, when specs[i] holds what the insert left in it.
      Create::takeId(records[i], specs[i]);
      b.mutation_->setId(records[i].ID);
      b.mutation_->setDone();
      return Value(records[i]);
    };
    const auto& hooks = builders_[i].hooks_;
    for (size_t j = hooks.size(); j-- > 0;) {
      // A default-constructed hook is refused while the chains are being built, before any step
      // runs.
      if (!hooks[j]) return Error("ent: uninitialized hook");
      step = hooks[j](step);
    }
    steps[i] = std::move(step);
  }
  // Runs the whole nested chain from builder 0. The records come back in input order.
  auto first = steps[0](ctx, *builders_[0].mutation_);
  if (!first.ok()) return first.error();
  return records;
}

// Explicit instantiations for the two record kinds, so the template bodies in this file are
// compiled here.
template class CreateBase<ScheduleTraits>;
template class CreateBase<ServerChanConfigTraits>;
template class CreateBulkT<ScheduleTraits>;
template class CreateBulkT<ServerChanConfigTraits>;

// ---- timed tasks ----

ScheduleCreate& ScheduleCreate::SetName(std::string v) {
  mutation_->SetName(std::move(v));
  return *this;
}
ScheduleCreate& ScheduleCreate::SetCreator(std::string v) {
  mutation_->SetCreator(std::move(v));
  return *this;
}
ScheduleCreate& ScheduleCreate::SetWeekDays(std::vector<std::int64_t> v) {
  mutation_->SetWeekDays(std::move(v));
  return *this;
}
ScheduleCreate& ScheduleCreate::SetHour(std::int64_t v) {
  mutation_->SetHour(v);
  return *this;
}
ScheduleCreate& ScheduleCreate::SetMinute(std::int64_t v) {
  mutation_->SetMinute(v);
  return *this;
}
ScheduleCreate& ScheduleCreate::SetOperation(schedule::Operation v) {
  mutation_->SetOperation(std::move(v));
  return *this;
}
ScheduleCreate& ScheduleCreate::SetNillableOperation(std::optional<schedule::Operation> v) {
  // An empty optional leaves the field unset, so defaults() can still fill it.
  return v ? SetOperation(std::move(*v)) : *this;
}
ScheduleCreate& ScheduleCreate::SetEnabled(bool v) {
  mutation_->SetEnabled(v);
  return *this;
}
ScheduleCreate& ScheduleCreate::SetNillableEnabled(std::optional<bool> v) {
  return v ? SetEnabled(*v) : *this;
}
ScheduleCreate& ScheduleCreate::SetAllowEditByOthers(bool v) {
  mutation_->SetAllowEditByOthers(v);
  return *this;
}
ScheduleCreate& ScheduleCreate::SetNotifyViaServerChan(bool v) {
  mutation_->SetNotifyViaServerChan(v);
  return *this;
}
ScheduleCreate& ScheduleCreate::SetNillableNotifyViaServerChan(std::optional<bool> v) {
  return v ? SetNotifyViaServerChan(*v) : *this;
}
ScheduleCreate& ScheduleCreate::SetID(Uuid v) {
  mutation_->SetID(v);
  return *this;
}
ScheduleCreate& ScheduleCreate::SetNillableID(std::optional<Uuid> v) {
  return v ? SetID(*v) : *this;
}

// Fills only the fields the caller left unset. The id comes from schedule::DefaultID() when none
// was given.
void ScheduleCreate::defaults() {
  if (!mutation_->Operation().second) mutation_->SetOperation(schedule::DefaultOperation);
  if (!mutation_->Enabled().second) mutation_->SetEnabled(schedule::DefaultEnabled);
  if (!mutation_->NotifyViaServerChan().second)
    mutation_->SetNotifyViaServerChan(schedule::DefaultNotifyViaServerChan);
  if (!mutation_->ID().second) mutation_->SetID(schedule::DefaultID());
}

// Reports the first missing field in this order. Operation is checked for presence before its
// value is validated.
Error ScheduleCreate::check() const {
  const ScheduleMutation& m = *mutation_;
  if (!m.Name().second) return Missing("Schedule", "name");
  if (!m.Creator().second) return Missing("Schedule", "creator");
  if (!m.WeekDays().second) return Missing("Schedule", "week_days");
  if (!m.Hour().second) return Missing("Schedule", "hour");
  if (!m.Minute().second) return Missing("Schedule", "minute");
  if (!m.Operation().second) return Missing("Schedule", "operation");
  if (Error err = OperationCheck(m)) return err;
  if (!m.Enabled().second) return Missing("Schedule", "enabled");
  if (!m.AllowEditByOthers().second) return Missing("Schedule", "allow_edit_by_others");
  if (!m.NotifyViaServerChan().second) return Missing("Schedule", "notify_via_server_chan");
  return {};
}

// Copies the change set's values into a new record that shares this builder's config. check has
// run first, so each required field is set.
store::Schedule ScheduleCreate::record() const {
  const ScheduleMutation& m = *mutation_;
  store::Schedule r;
  r.config = config_;
  r.ID = m.ID().first;
  r.Name = m.Name().first;
  r.Creator = m.Creator().first;
  r.WeekDays = m.WeekDays().first;
  r.Hour = m.Hour().first;
  r.Minute = m.Minute().first;
  r.Operation = m.Operation().first;
  r.Enabled = m.Enabled().first;
  r.AllowEditByOthers = m.AllowEditByOthers().first;
  r.NotifyViaServerChan = m.NotifyViaServerChan().first;
  return r;
}

sqlx::CreateSpec ScheduleCreate::createSpec() const {
  using T = sqlx::FieldType;
  const ScheduleMutation& m = *mutation_;
  sqlx::CreateSpec spec;
  spec.table = std::string(schedule::Table);
  // The Schedule id is sent with the insert, taken from the change set's Uuid.
  spec.id = {std::string(schedule::FieldID), T::kUuid, sqlx::Arg(m.ID().first)};
  auto& f = spec.fields;
  Field(f, schedule::FieldName, T::kString, m.Name());
  Field(f, schedule::FieldCreator, T::kString, m.Creator());
  // Week days are stored as a JSON column through WeekDaysArg.
  if (auto [days, set] = m.WeekDays(); set)
    f.push_back({std::string(schedule::FieldWeekDays), T::kJson, WeekDaysArg(days)});
  Field(f, schedule::FieldHour, T::kInt64, m.Hour());
  Field(f, schedule::FieldMinute, T::kInt64, m.Minute());
  // The operation is stored as its string form.
  if (auto [op, set] = m.Operation(); set)
    f.push_back({std::string(schedule::FieldOperation), T::kEnum, sqlx::Arg(op.String())});
  Field(f, schedule::FieldEnabled, T::kBool, m.Enabled());
  Field(f, schedule::FieldAllowEditByOthers, T::kBool, m.AllowEditByOthers());
  Field(f, schedule::FieldNotifyViaServerChan, T::kBool, m.NotifyViaServerChan());
  return spec;
}

// ---- push settings ----

ServerChanConfigCreate& ServerChanConfigCreate::SetSendKey(std::string v) {
  mutation_->SetSendKey(std::move(v));
  return *this;
}
ServerChanConfigCreate& ServerChanConfigCreate::SetOnTemplate(std::string v) {
  mutation_->SetOnTemplate(std::move(v));
  return *this;
}
ServerChanConfigCreate& ServerChanConfigCreate::SetNillableOnTemplate(
    std::optional<std::string> v) {
  return v ? SetOnTemplate(std::move(*v)) : *this;
}
ServerChanConfigCreate& ServerChanConfigCreate::SetOffTemplate(std::string v) {
  mutation_->SetOffTemplate(std::move(v));
  return *this;
}
ServerChanConfigCreate& ServerChanConfigCreate::SetNillableOffTemplate(
    std::optional<std::string> v) {
  return v ? SetOffTemplate(std::move(*v)) : *this;
}
ServerChanConfigCreate& ServerChanConfigCreate::SetEnabled(bool v) {
  mutation_->SetEnabled(v);
  return *this;
}
ServerChanConfigCreate& ServerChanConfigCreate::SetNillableEnabled(std::optional<bool> v) {
  return v ? SetEnabled(*v) : *this;
}

void ServerChanConfigCreate::defaults() {
  if (!mutation_->OnTemplate().second)
    mutation_->SetOnTemplate(serverchanconfig::DefaultOnTemplate);
  if (!mutation_->OffTemplate().second)
    mutation_->SetOffTemplate(serverchanconfig::DefaultOffTemplate);
  if (!mutation_->Enabled().second) mutation_->SetEnabled(serverchanconfig::DefaultEnabled);
}

Error ServerChanConfigCreate::check() const {
  const ServerChanConfigMutation& m = *mutation_;
  if (!m.SendKey().second) return Missing("ServerChanConfig", "send_key");
  if (!m.OnTemplate().second) return Missing("ServerChanConfig", "on_template");
  if (!m.OffTemplate().second) return Missing("ServerChanConfig", "off_template");
  if (!m.Enabled().second) return Missing("ServerChanConfig", "enabled");
  return {};
}

// ID is left unset here; takeId fills it from the spec after the insert.
store::ServerChanConfig ServerChanConfigCreate::record() const {
  const ServerChanConfigMutation& m = *mutation_;
  store::ServerChanConfig r;
  r.config = config_;
  r.SendKey = m.SendKey().first;
  r.OnTemplate = m.OnTemplate().first;
  r.OffTemplate = m.OffTemplate().first;
  r.Enabled = m.Enabled().first;
  return r;
}

sqlx::CreateSpec ServerChanConfigCreate::createSpec() const {
  using T = sqlx::FieldType;
  const ServerChanConfigMutation& m = *mutation_;
  sqlx::CreateSpec spec;
  spec.table = std::string(serverchanconfig::Table);
  // The id column has no value, so the database assigns it and takeId reads it back.
  spec.id = {std::string(serverchanconfig::FieldID), T::kInt64, {}};
  Field(spec.fields, serverchanconfig::FieldSendKey, T::kString, m.SendKey());
  Field(spec.fields, serverchanconfig::FieldOnTemplate, T::kString, m.OnTemplate());
  Field(spec.fields, serverchanconfig::FieldOffTemplate, T::kString, m.OffTemplate());
  Field(spec.fields, serverchanconfig::FieldEnabled, T::kBool, m.Enabled());
  return spec;
}

void ServerChanConfigCreate::takeId(store::ServerChanConfig& r, const sqlx::CreateSpec& spec) {
  // Sets ID only when the spec's id holds an int64; otherwise the record keeps its ID.
  if (auto* id = std::get_if<std::int64_t>(&spec.id.value)) r.ID = *id;
}

}  // namespace lumora::store
