// The frame both records' change sets share: the configuration, the operation kind, the id,
// the predicates, the done flag and the old-value loader, with the generic operations of
// Mutation that do not depend on the record's columns or that run from its column table.
// Also the hook pipeline (withHooks) that every save runs through.
// Thread-safety: a change set belongs to the task running its builder; only the by-id
// loader's first run is guarded (concurrent first callers wait for it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/mutation.h"
#include "internal/store/records.h"
#include "internal/store/traits.h"
#include "internal/store/type_name.h"

namespace lumora::store {

class Client;
class Tx;

// One column of a change set, for the generic operations.
template <class M>
struct FieldOps {
  std::string_view name;
  std::optional<Value> (*get)(const M&);
  bool (*set)(M&, const Value&);  // false: the value is not of the column's type
  void (*reset)(M&);
  Result<Value> (*old)(const M&, const Context&);
};

template <class Traits>
struct OldValueLoader {
  std::once_flag once;
  std::optional<Result<typename Traits::Record>> result;
  std::optional<typename Traits::Record> fixed;  // the by-record loader's record
  typename Traits::Id id{};
};

template <class Traits>
class MutationBase : public Mutation {
 public:
  using Record = typename Traits::Record;
  using Id = typename Traits::Id;
  using Predicate = typename Traits::Predicate;

  store::Op Op() const override { return op_; }
  void SetOp(store::Op op) { op_ = op; }
  std::string Type() const override { return std::string(Traits::Type); }

  // The id and true when set.
  std::pair<Id, bool> ID() const { return id_ ? std::pair{*id_, true} : std::pair{Id{}, false}; }
  // The ids of the rows the change set applies to.
  Result<std::vector<Id>> IDs(const Context& ctx) const;

  template <class... P>
  void Where(P... preds) {
    (predicates_.push_back(std::move(preds)), ...);
  }
  void WhereP(std::vector<std::function<void(sqlx::Selector&)>> conditions) {
    for (auto& c : conditions) predicates_.push_back(Predicate(std::move(c)));
  }

  // A store client over this change set's configuration (client.cpp).
  store::Client Client() const;
  // A transaction over this change set's configuration, when it runs inside one (tx.cpp).
  Result<std::shared_ptr<store::Tx>> Tx() const;

  // Edges: neither record has any.
  std::vector<std::string> AddedEdges() const override { return {}; }
  std::vector<Value> AddedIDs(std::string_view) const override { return {}; }
  Error ClearEdge(std::string_view edge) override {
    return Error("unknown " + Type() + " unique edge " + std::string(edge));
  }
  Error ClearField(std::string_view name) override {
    return Error("unknown " + Type() + " nullable field " + std::string(name));
  }
  std::vector<std::string> ClearedEdges() const override { return {}; }
  std::vector<std::string> ClearedFields() const override {
    return {clearedFields_.begin(), clearedFields_.end()};
  }
  bool EdgeCleared(std::string_view) const override { return false; }
  bool FieldCleared(std::string_view name) const override {
    return clearedFields_.count(std::string(name)) > 0;
  }
  std::vector<std::string> RemovedEdges() const override { return {}; }
  std::vector<Value> RemovedIDs(std::string_view) const override { return {}; }
  Error ResetEdge(std::string_view edge) override {
    return Error("unknown " + Type() + " edge " + std::string(edge));
  }

  // From the record's column table.
  std::pair<Value, bool> Field(std::string_view name) const override;
  std::vector<std::string> Fields() const override;
  Result<Value> OldField(const Context& ctx, std::string_view name) const override;
  Error ResetField(std::string_view name) override;
  Error SetField(std::string_view name, const Value& v) override;

  // For the builders and sub-clients.
  const Config& config() const { return config_; }
  const std::vector<Predicate>& predicates() const { return predicates_; }
  bool done() const { return done_; }
  void setDone() { done_ = true; }
  void setId(Id id) { id_ = std::move(id); }
  // The loaders of old values: by id (reads the row once, on first demand) or by record.
  void withID(Id id);
  void withRecord(Record record);
  // Adds the key predicate of a delete-one; a delete-one change set without it is given one
  // before its statement runs, so it can never reach other rows.
  void whereKey(const Id& id) {
    predicates_.push_back(Traits::IdPredicate(id));
    key_predicate_ = true;
  }
  bool hasKeyPredicate() const { return key_predicate_; }

 protected:
  MutationBase(Config config, store::Op op) : config_(std::move(config)), op_(op) {}
  // The stored record before this change, for the old-value operation named op_name.
  Result<Record> oldValue(const Context& ctx, std::string_view op_name) const;

 private:
  const typename Traits::Mutation& self() const {
    return static_cast<const typename Traits::Mutation&>(*this);
  }
  typename Traits::Mutation& self() { return static_cast<typename Traits::Mutation&>(*this); }
  const FieldOps<typename Traits::Mutation>* find(std::string_view name) const;

  Config config_;
  store::Op op_;
  std::optional<Id> id_;
  std::set<std::string> clearedFields_;
  bool done_ = false;
  // Shared by copies, so a copy made by the hook pipeline keeps the one run of the loader.
  std::shared_ptr<OldValueLoader<Traits>> oldValue_;
  std::vector<Predicate> predicates_;
  bool key_predicate_ = false;
};

// Runs exec through hooks (the first hook outermost) and checks that the chain gave an R.
template <class R, class M>
Result<R> withHooks(const Context& ctx, const std::function<Result<R>(const Context&)>& exec,
                    M& mutation, const std::vector<Hook>& hooks) {
  if (hooks.empty()) return exec(ctx);
  for (const auto& h : hooks)
    if (!h) return Error("ent: uninitialized hook");
  Mutator next = [&](const Context& c, Mutation& m) -> Result<Value> {
    auto* mine = dynamic_cast<M*>(&m);
    if (!mine) return Error("unexpected mutation type " + TypeName(typeid(m)));
    if (mine != &mutation) mutation = *mine;
    auto r = exec(c);
    if (!r.ok()) return r.error();
    return Value(std::move(r).value());
  };
  for (size_t i = hooks.size(); i-- > 0;) next = hooks[i](next);
  auto v = next(ctx, mutation);
  if (!v.ok()) return v.error();
  // A hook may hand back neither a value nor an error (the empty Error as its result).
  if (v.has_value())
    if (auto* r = std::any_cast<R>(&v.value())) return std::move(*r);
  return Error("unexpected node type " + TypeName(v.value_or(Value())) + " returned from " +
               TypeName(typeid(M)));
}

}  // namespace lumora::store
