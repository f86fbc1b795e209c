// The query builders of both records (ScheduleQuery, ServerChanConfigQuery): conditions, order,
// limit, offset and a distinct flag, then one terminal operation that runs through the
// record's interceptors and reads records, ids, a count or an existence flag.
// A builder is a handle: copies share one query (what the interceptors and the select builders
// see); Clone makes an independent one.
// Thread-safety: a builder belongs to the task that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/config.h"
#include "internal/store/records.h"
#include "internal/store/sqlx/query_context.h"
#include "internal/store/sqlx/selector.h"
#include "internal/store/traits.h"

namespace lumora::sqlx {
struct QuerySpec;
}

namespace lumora::store {

template <class Traits>
class SelectT;
template <class Traits>
class GroupByT;

// What interceptors and traversers receive: a query of either record.
class QueryBase {
 public:
  virtual ~QueryBase() = default;
};

// Attaches qc to ctx with the operation name, unless ctx already carries a query context
// (then the outer operation's name stays).
Context setContextOp(const Context& ctx, const std::shared_ptr<sqlx::QueryContext>& qc,
                     std::string op);

template <class Traits>
class QueryT : public QueryBase {
 public:
  using Record = typename Traits::Record;
  using Id = typename Traits::Id;
  using Predicate = typename Traits::Predicate;
  using OrderOption = typename Traits::Order;
  using QueryHook = std::function<void(const Context&, sqlx::QuerySpec&)>;

  QueryT(Config config, std::vector<std::shared_ptr<Interceptor>> inters);

  template <class... P>
  QueryT& Where(P... preds) {
    (s_->predicates.push_back(std::move(preds)), ...);
    return *this;
  }
  QueryT& Limit(int n);
  QueryT& Offset(int n);
  QueryT& Unique(bool unique);
  template <class... O>
  QueryT& Order(O... opts) {
    (s_->order.push_back(std::move(opts)), ...);
    return *this;
  }

  Result<Record> First(const Context& ctx);
  // No record (not an abort) when nothing matches.
  std::optional<Record> FirstX(const Context& ctx);
  Result<Id> FirstID(const Context& ctx);
  Id FirstIDX(const Context& ctx);
  Result<Record> Only(const Context& ctx);
  Record OnlyX(const Context& ctx);
  Result<Id> OnlyID(const Context& ctx);
  Id OnlyIDX(const Context& ctx);
  Result<std::vector<Record>> All(const Context& ctx);
  std::vector<Record> AllX(const Context& ctx);
  Result<std::vector<Id>> IDs(const Context& ctx);
  std::vector<Id> IDsX(const Context& ctx);
  Result<std::int64_t> Count(const Context& ctx);
  std::int64_t CountX(const Context& ctx);
  Result<bool> Exist(const Context& ctx);
  bool ExistX(const Context& ctx);

  QueryT Clone() const;

  // Column selection, grouping and aggregates through the select and group-by builders
  // (select.h), which share this query's state.
  template <class... S>
  SelectT<Traits> Select(S... names);
  template <class... S>
  GroupByT<Traits> GroupBy(std::string name, S... names);
  template <class... F>
  SelectT<Traits> Aggregate(F... fns);

  // The query's settings, also seen by interceptors while a terminal operation runs.
  const std::shared_ptr<sqlx::QueryContext>& queryContext() const { return s_->ctx; }
  const Config& config() const { return s_->config; }
  const std::vector<std::shared_ptr<Interceptor>>& interceptors() const { return s_->inters; }

  // Inner steps, shared with the select builders.
  Error prepareQuery(const Context& ctx);
  Result<std::vector<Record>> sqlAll(const Context& ctx, const std::vector<QueryHook>& hooks = {});
  Result<std::int64_t> sqlCount(const Context& ctx);
  sqlx::QuerySpec querySpec() const;
  sqlx::Selector sqlQuery(const Context& ctx) const;

 private:
  struct State {
    explicit State(Config c) : config(std::move(c)) {}
    Config config;
    std::shared_ptr<sqlx::QueryContext> ctx;
    std::vector<OrderOption> order;
    std::vector<std::shared_ptr<Interceptor>> inters;
    std::vector<Predicate> predicates;
    std::optional<sqlx::Selector> sql;
    std::function<Result<sqlx::Selector>(const Context&)> path;
  };
  explicit QueryT(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<std::vector<Id>> sqlIDs(const Context& ctx);

  std::shared_ptr<State> s_;
};

// A query of the record over config, through the record's interceptors: what the sub-client's
// Query() makes, for the change sets, which carry the configuration but not the client.
template <class Traits>
QueryT<Traits> NewQuery(const Config& config) {
  return QueryT<Traits>(config, Traits::InterList(*config.inters));
}

// The record with the given id, read as the sub-client's Get() reads it.
template <class Traits>
Result<typename Traits::Record> RecordByID(const Context& ctx, const Config& config,
                                           const typename Traits::Id& id) {
  return NewQuery<Traits>(config).Where(Traits::IdPredicate(id)).Only(ctx);
}

}  // namespace lumora::store
