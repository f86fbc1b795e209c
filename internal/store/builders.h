// The create, update and delete builders of both records. A builder collects its change set
// through setters and runs its save through the record's hooks. The bodies shared by both
// records live in templates over the record's traits; setters and checks are per record.
// Thread-safety: a builder belongs to the task that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/mutations.h"

namespace lumora::sqlx {
struct CreateSpec;
struct UpdateSpec;
}  // namespace lumora::sqlx

namespace lumora::store {

// The operation-value test of a timed task's change set (passes when it holds none).
Error OperationCheck(const ScheduleMutation& m);
// The assignments of a change set, in schema order, then increments and the week-day append.
void fillUpdateSpec(const ScheduleMutation& m, sqlx::UpdateSpec& spec);
void fillUpdateSpec(const ServerChanConfigMutation& m, sqlx::UpdateSpec& spec);

// The change set a builder fills and saves: its own, or, for Client.Mutate, the caller's,
// which then gets the new id and the done mark and is what the hooks see.
template <class M>
class ChangeSetRef {
 public:
  ChangeSetRef(M own) : own_(std::move(own)) {}  // NOLINT: implicit on purpose
  ChangeSetRef(M* caller) : caller_(caller) {}   // NOLINT: implicit on purpose
  M& operator*() { return own_ ? *own_ : *caller_; }
  const M& operator*() const { return own_ ? *own_ : *caller_; }
  M* operator->() { return &**this; }
  const M* operator->() const { return &**this; }

 private:
  std::optional<M> own_;
  M* caller_ = nullptr;
};

// ---- create ----

template <class Traits>
class CreateBase {
 public:
  using Record = typename Traits::Record;
  using M = typename Traits::Mutation;

  M& Mutation() { return *mutation_; }
  Result<Record> Save(const Context& ctx);
  Record SaveX(const Context& ctx) { return Must(Save(ctx)); }
  Error Exec(const Context& ctx) { return Save(ctx).error(); }
  void ExecX(const Context& ctx) { Must(Exec(ctx)); }

 protected:
  CreateBase(Config config, ChangeSetRef<M> mutation, std::vector<Hook> hooks)
      : config_(std::move(config)), mutation_(std::move(mutation)), hooks_(std::move(hooks)) {}
  typename Traits::Create& self() { return static_cast<typename Traits::Create&>(*this); }
  Result<Record> sqlSave(const Context& ctx);

  Config config_;
  ChangeSetRef<M> mutation_;
  std::vector<Hook> hooks_;

  friend class CreateBulkT<Traits>;
};

class ScheduleCreate : public CreateBase<ScheduleTraits> {
 public:
  ScheduleCreate(Config config, ChangeSetRef<ScheduleMutation> m, std::vector<Hook> hooks)
      : CreateBase(std::move(config), std::move(m), std::move(hooks)) {}

  ScheduleCreate& SetName(std::string v);
  ScheduleCreate& SetCreator(std::string v);
  ScheduleCreate& SetWeekDays(std::vector<std::int64_t> v);
  ScheduleCreate& SetHour(std::int64_t v);
  ScheduleCreate& SetMinute(std::int64_t v);
  ScheduleCreate& SetOperation(schedule::Operation v);
  ScheduleCreate& SetNillableOperation(std::optional<schedule::Operation> v);
  ScheduleCreate& SetEnabled(bool v);
  ScheduleCreate& SetNillableEnabled(std::optional<bool> v);
  ScheduleCreate& SetAllowEditByOthers(bool v);
  ScheduleCreate& SetNotifyViaServerChan(bool v);
  ScheduleCreate& SetNillableNotifyViaServerChan(std::optional<bool> v);
  ScheduleCreate& SetID(Uuid v);
  ScheduleCreate& SetNillableID(std::optional<Uuid> v);

  // Per-record steps of the save.
  void defaults();
  Error check() const;
  store::Schedule record() const;
  sqlx::CreateSpec createSpec() const;
  static void takeId(store::Schedule&, const sqlx::CreateSpec&) {}
};

class ServerChanConfigCreate : public CreateBase<ServerChanConfigTraits> {
 public:
  ServerChanConfigCreate(Config config, ChangeSetRef<ServerChanConfigMutation> m,
                         std::vector<Hook> hooks)
      : CreateBase(std::move(config), std::move(m), std::move(hooks)) {}

  ServerChanConfigCreate& SetSendKey(std::string v);
  ServerChanConfigCreate& SetOnTemplate(std::string v);
  ServerChanConfigCreate& SetNillableOnTemplate(std::optional<std::string> v);
  ServerChanConfigCreate& SetOffTemplate(std::string v);
  ServerChanConfigCreate& SetNillableOffTemplate(std::optional<std::string> v);
  ServerChanConfigCreate& SetEnabled(bool v);
  ServerChanConfigCreate& SetNillableEnabled(std::optional<bool> v);

  void defaults();
  Error check() const;
  store::ServerChanConfig record() const;
  sqlx::CreateSpec createSpec() const;
  // The database assigns the key; the insert returns it.
  static void takeId(store::ServerChanConfig& r, const sqlx::CreateSpec& spec);
};

// Several rows of one record with one statement: all checks run before anything is written,
// and one failing item means no row.
template <class Traits>
class CreateBulkT {
 public:
  using Record = typename Traits::Record;
  using Create = typename Traits::Create;

  CreateBulkT(Config config, std::vector<Create> builders, Error err = {})
      : config_(std::move(config)), err_(std::move(err)), builders_(std::move(builders)) {}

  Result<std::vector<Record>> Save(const Context& ctx);
  std::vector<Record> SaveX(const Context& ctx) { return Must(Save(ctx)); }
  Error Exec(const Context& ctx) { return Save(ctx).error(); }
  void ExecX(const Context& ctx) { Must(Exec(ctx)); }

 private:
  Config config_;
  Error err_;
  std::vector<Create> builders_;
};

// ---- update ----

// Forward the update setters of a timed task to the change set; D is the builder.
template <class D>
class ScheduleUpdateSetters {
 public:
  D& SetName(std::string v) {
    return set([&](ScheduleMutation& m) { m.SetName(std::move(v)); });
  }
  D& SetNillableName(std::optional<std::string> v) { return v ? SetName(std::move(*v)) : d(); }
  D& SetWeekDays(std::vector<std::int64_t> v) {
    return set([&](ScheduleMutation& m) { m.SetWeekDays(std::move(v)); });
  }
  D& AppendWeekDays(const std::vector<std::int64_t>& v) {
    return set([&](ScheduleMutation& m) { m.AppendWeekDays(v); });
  }
  D& SetHour(std::int64_t v) {
    return set([&](ScheduleMutation& m) {
      m.ResetHour();
      m.SetHour(v);
    });
  }
  D& SetNillableHour(std::optional<std::int64_t> v) { return v ? SetHour(*v) : d(); }
  D& AddHour(std::int64_t v) {
    return set([&](ScheduleMutation& m) { m.AddHour(v); });
  }
  D& SetMinute(std::int64_t v) {
    return set([&](ScheduleMutation& m) {
      m.ResetMinute();
      m.SetMinute(v);
    });
  }
  D& SetNillableMinute(std::optional<std::int64_t> v) { return v ? SetMinute(*v) : d(); }
  D& AddMinute(std::int64_t v) {
    return set([&](ScheduleMutation& m) { m.AddMinute(v); });
  }
  D& SetOperation(schedule::Operation v) {
    return set([&](ScheduleMutation& m) { m.SetOperation(std::move(v)); });
  }
  D& SetNillableOperation(std::optional<schedule::Operation> v) {
    return v ? SetOperation(std::move(*v)) : d();
  }
  D& SetEnabled(bool v) {
    return set([&](ScheduleMutation& m) { m.SetEnabled(v); });
  }
  D& SetNillableEnabled(std::optional<bool> v) { return v ? SetEnabled(*v) : d(); }
  D& SetAllowEditByOthers(bool v) {
    return set([&](ScheduleMutation& m) { m.SetAllowEditByOthers(v); });
  }
  D& SetNillableAllowEditByOthers(std::optional<bool> v) {
    return v ? SetAllowEditByOthers(*v) : d();
  }
  D& SetNotifyViaServerChan(bool v) {
    return set([&](ScheduleMutation& m) { m.SetNotifyViaServerChan(v); });
  }
  D& SetNillableNotifyViaServerChan(std::optional<bool> v) {
    return v ? SetNotifyViaServerChan(*v) : d();
  }

 private:
  D& d() { return static_cast<D&>(*this); }
  template <class F>
  D& set(F f) {
    f(d().Mutation());
    return d();
  }
};

template <class D>
class ServerChanConfigUpdateSetters {
 public:
  D& SetSendKey(std::string v) {
    d().Mutation().SetSendKey(std::move(v));
    return d();
  }
  D& SetNillableSendKey(std::optional<std::string> v) {
    return v ? SetSendKey(std::move(*v)) : d();
  }
  D& SetOnTemplate(std::string v) {
    d().Mutation().SetOnTemplate(std::move(v));
    return d();
  }
  D& SetNillableOnTemplate(std::optional<std::string> v) {
    return v ? SetOnTemplate(std::move(*v)) : d();
  }
  D& SetOffTemplate(std::string v) {
    d().Mutation().SetOffTemplate(std::move(v));
    return d();
  }
  D& SetNillableOffTemplate(std::optional<std::string> v) {
    return v ? SetOffTemplate(std::move(*v)) : d();
  }
  D& SetEnabled(bool v) {
    d().Mutation().SetEnabled(v);
    return d();
  }
  D& SetNillableEnabled(std::optional<bool> v) { return v ? SetEnabled(*v) : d(); }

 private:
  D& d() { return static_cast<D&>(*this); }
};

// The many-form: every row matching the predicates; Save gives the number changed.
template <class Traits>
class UpdateBase {
 public:
  using M = typename Traits::Mutation;
  using D = typename Traits::Update;

  template <class... P>
  D& Where(P... preds) {
    mutation_->Where(std::move(preds)...);
    return static_cast<D&>(*this);
  }
  M& Mutation() { return *mutation_; }
  Result<std::int64_t> Save(const Context& ctx);
  std::int64_t SaveX(const Context& ctx) { return Must(Save(ctx)); }
  Error Exec(const Context& ctx) { return Save(ctx).error(); }
  void ExecX(const Context& ctx) { Must(Exec(ctx)); }
  Result<std::int64_t> sqlSave(const Context& ctx);

 protected:
  UpdateBase(Config config, ChangeSetRef<M> mutation, std::vector<Hook> hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)), mutation_(std::move(mutation)) {}

  Config config_;
  std::vector<Hook> hooks_;
  ChangeSetRef<M> mutation_;
};

// The one-form: one row by its key; Save gives the row as stored afterwards.
template <class Traits>
class UpdateOneBase {
 public:
  using Record = typename Traits::Record;
  using M = typename Traits::Mutation;
  using D = typename Traits::UpdateOne;

  template <class... P>
  D& Where(P... preds) {
    mutation_->Where(std::move(preds)...);
    return static_cast<D&>(*this);
  }
  // The columns to read back (the key is always read); replaces an earlier selection.
  template <class... S>
  D& Select(std::string field, S... fields) {
    fields_ = {std::move(field), std::string(std::move(fields))...};
    return static_cast<D&>(*this);
  }
  M& Mutation() { return *mutation_; }
  Result<Record> Save(const Context& ctx);
  Record SaveX(const Context& ctx) { return Must(Save(ctx)); }
  Error Exec(const Context& ctx) { return Save(ctx).error(); }
  void ExecX(const Context& ctx) { Must(Exec(ctx)); }
  Result<Record> sqlSave(const Context& ctx);

 protected:
  UpdateOneBase(Config config, ChangeSetRef<M> mutation, std::vector<Hook> hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)), mutation_(std::move(mutation)) {}

  Config config_;
  std::vector<std::string> fields_;
  std::vector<Hook> hooks_;
  ChangeSetRef<M> mutation_;
};

class ScheduleUpdate : public UpdateBase<ScheduleTraits>,
                       public ScheduleUpdateSetters<ScheduleUpdate> {
 public:
  ScheduleUpdate(Config config, ChangeSetRef<ScheduleMutation> m, std::vector<Hook> hooks)
      : UpdateBase(std::move(config), std::move(m), std::move(hooks)) {}
  using UpdateBase::Mutation;
  Error check() const;
};

class ScheduleUpdateOne : public UpdateOneBase<ScheduleTraits>,
                          public ScheduleUpdateSetters<ScheduleUpdateOne> {
 public:
  ScheduleUpdateOne(Config config, ChangeSetRef<ScheduleMutation> m, std::vector<Hook> hooks)
      : UpdateOneBase(std::move(config), std::move(m), std::move(hooks)) {}
  using UpdateOneBase::Mutation;
  Error check() const;
};

class ServerChanConfigUpdate : public UpdateBase<ServerChanConfigTraits>,
                               public ServerChanConfigUpdateSetters<ServerChanConfigUpdate> {
 public:
  ServerChanConfigUpdate(Config config, ChangeSetRef<ServerChanConfigMutation> m,
                         std::vector<Hook> hooks)
      : UpdateBase(std::move(config), std::move(m), std::move(hooks)) {}
  using UpdateBase::Mutation;
  Error check() const { return {}; }
};

class ServerChanConfigUpdateOne : public UpdateOneBase<ServerChanConfigTraits>,
                                  public ServerChanConfigUpdateSetters<ServerChanConfigUpdateOne> {
 public:
  ServerChanConfigUpdateOne(Config config, ChangeSetRef<ServerChanConfigMutation> m,
                            std::vector<Hook> hooks)
      : UpdateOneBase(std::move(config), std::move(m), std::move(hooks)) {}
  using UpdateOneBase::Mutation;
  Error check() const { return {}; }
};

// ---- delete ----

// The many-form: every row matching the predicates (all rows without any).
template <class Traits>
class DeleteT {
 public:
  using M = typename Traits::Mutation;

  DeleteT(Config config, ChangeSetRef<M> mutation, std::vector<Hook> hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)), mutation_(std::move(mutation)) {}

  template <class... P>
  DeleteT& Where(P... preds) {
    mutation_->Where(std::move(preds)...);
    return *this;
  }
  M& Mutation() { return *mutation_; }
  Result<std::int64_t> Exec(const Context& ctx);
  std::int64_t ExecX(const Context& ctx) { return Must(Exec(ctx)); }
  Result<std::int64_t> sqlExec(const Context& ctx);

 private:
  Config config_;
  std::vector<Hook> hooks_;
  ChangeSetRef<M> mutation_;
};

// One row by its key; no row deleted is the not-found error.
template <class Traits>
class DeleteOneT {
 public:
  explicit DeleteOneT(DeleteT<Traits> d) : d_(std::move(d)) {}

  template <class... P>
  DeleteOneT& Where(P... preds) {
    d_.Where(std::move(preds)...);
    return *this;
  }
  typename Traits::Mutation& Mutation() { return d_.Mutation(); }
  Error Exec(const Context& ctx);
  void ExecX(const Context& ctx) { Must(Exec(ctx)); }

 private:
  DeleteT<Traits> d_;
};

}  // namespace lumora::store
