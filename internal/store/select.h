// The select and group-by builders of both records: chosen columns, grouped columns and
// aggregate values read through a query. A builder refers to the query it came from (a handle
// to the query's shared state, so a builder made from a temporary query stays valid) and
// shares its field list: the query and every builder made from it see each other's changes,
// and each run builds its statement afresh from the query's state at that moment.
// Thread-safety: a builder and its query belong to one task; they take no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/query.h"
#include "internal/store/sqlx/driver.h"
#include "internal/store/sqlx/rows.h"
#include "internal/store/sqlx/selector.h"
#include "internal/store/type_name.h"

namespace lumora::store {

// From the statement being built to the SQL text of one expression to select; it may also
// change the statement. Ready-made ones: sqlx::Count, Sum, Min, Max, Mean.
using AggregateFunc = sqlx::AggregateFunc;

// Runs the built statement and reads every row into dest; the rows are closed on every path.
template <class V>
Error runSelect(const Context& ctx, const Config& config, const sqlx::Selector& s,
                std::vector<V>& dest) {
  if (!config.driver) return Error("ent: no driver configured");
  auto [sql, args] = s.Query();
  auto rows = config.driver->Query(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  Error err = sqlx::ScanList(*rows, dest);
  rows->Close();  // a failure to close is of no use to the caller once the rows are read
  return err;
}

// Runs scan (the builder's sqlScan) as the innermost step of inters around root. An
// interceptor sees the filled list as the result and may replace it.
template <class Q, class V, class F>
Error scanWithInterceptors(const Context& ctx, Q& root, F scan,
                           const std::vector<std::shared_ptr<Interceptor>>& inters,
                           std::vector<V>& dest) {
  Querier querier = [&](const Context& c, QueryBase& q) -> Result<Value> {
    auto* mine = dynamic_cast<Q*>(&q);
    if (!mine) return Error("unexpected query type " + TypeName(typeid(q)));
    if (Error err = scan(c, *mine, dest)) return err;
    return Value(dest);
  };
  if (inters.empty()) return scan(ctx, root, dest);
  for (size_t i = inters.size(); i-- > 0;) {
    if (!inters[i]) return Error("ent: uninitialized interceptor");
    querier = inters[i]->Intercept(std::move(querier));
  }
  auto v = querier(ctx, root);
  if (!v.ok()) return v.error();
  // No value (an interceptor gave the empty Error as its result): nothing to copy back.
  if (!v.has_value()) return {};
  if (auto* p = std::any_cast<std::vector<V>*>(&v.value())) {
    if (*p && *p != &dest) dest = **p;
  } else if (auto* list = std::any_cast<std::vector<V>>(&v.value())) {
    dest = std::move(*list);
  }
  return {};
}

// The part the four builders share: the record's label, the query's field list, the
// aggregates, and the typed reads, which run through the builder's own Scan (D).
template <class D>
class SelectorT {
 public:
  Result<std::vector<std::string>> Strings(const Context& ctx) {
    return list<std::string>(ctx, "Strings");
  }
  Result<std::vector<std::int64_t>> Ints(const Context& ctx) {
    return list<std::int64_t>(ctx, "Ints");
  }
  Result<std::vector<double>> Float64s(const Context& ctx) { return list<double>(ctx, "Float64s"); }
  Result<std::vector<bool>> Bools(const Context& ctx) { return list<bool>(ctx, "Bools"); }
  Result<std::string> String(const Context& ctx) { return one(Strings(ctx), "Strings"); }
  Result<std::int64_t> Int(const Context& ctx) { return one(Ints(ctx), "Ints"); }
  Result<double> Float64(const Context& ctx) { return one(Float64s(ctx), "Float64s"); }
  Result<bool> Bool(const Context& ctx) { return one(Bools(ctx), "Bools"); }

  std::vector<std::string> StringsX(const Context& ctx) { return Must(Strings(ctx)); }
  std::vector<std::int64_t> IntsX(const Context& ctx) { return Must(Ints(ctx)); }
  std::vector<double> Float64sX(const Context& ctx) { return Must(Float64s(ctx)); }
  std::vector<bool> BoolsX(const Context& ctx) { return Must(Bools(ctx)); }
  std::string StringX(const Context& ctx) { return Must(String(ctx)); }
  std::int64_t IntX(const Context& ctx) { return Must(Int(ctx)); }
  double Float64X(const Context& ctx) { return Must(Float64(ctx)); }
  bool BoolX(const Context& ctx) { return Must(Bool(ctx)); }

  template <class V>
  void ScanX(const Context& ctx, std::vector<V>& dest) {
    Must(static_cast<D&>(*this).Scan(ctx, dest));
  }

  template <class... F>
  D& Aggregate(F... fns) {
    (fns_.push_back(AggregateFunc(std::move(fns))), ...);
    return static_cast<D&>(*this);
  }

 protected:
  SelectorT(std::string_view label, std::shared_ptr<sqlx::QueryContext> flds)
      : label_(label), flds_(std::move(flds)) {}
  const std::vector<std::string>& fields() const { return flds_->Fields; }
  // Scan of both kinds: the operation name, the query's preparation (traversers and field
  // checks), then D's sqlScan inside the query's interceptors.
  template <class Q, class V>
  Error scan(const Context& ctx, Q& q, const char* op, std::vector<V>& dest) {
    const Context c = setContextOp(ctx, q.queryContext(), op);
    if (Error err = q.prepareQuery(c)) return err;
    return scanWithInterceptors(
        c, q,
        [this](const Context& c, Q& q, std::vector<V>& d) {
          return static_cast<D&>(*this).sqlScan(c, q, d);
        },
        q.interceptors(), dest);
  }
  // The aggregate expressions, each function called once on s, in the order added.
  std::vector<std::string> aggregates(sqlx::Selector& s) const {
    std::vector<std::string> exprs;
    for (const auto& fn : fns_) exprs.push_back(fn(s));
    return exprs;
  }

  std::string label_;
  std::shared_ptr<sqlx::QueryContext> flds_;  // the query's own, not a copy
  std::vector<AggregateFunc> fns_;

 private:
  template <class V>
  Result<std::vector<V>> list(const Context& ctx, std::string_view read) {
    if (fields().size() > 1)
      return Error("ent: " + std::string(read) +
                   " is not achievable when selecting more than 1 field");
    std::vector<V> v;
    if (Error err = static_cast<D&>(*this).Scan(ctx, v)) return err;
    return v;
  }
  template <class V>
  Result<V> one(Result<std::vector<V>> r, std::string_view read) {
    if (!r.ok()) return r.error();
    if (r->size() == 1) return V(r->front());
    if (r->empty()) return NewNotFoundError(label_);
    return Error("ent: " + std::string(read) + " returned " + std::to_string(r->size()) +
                 " results when one was expected");
  }
};

template <class Traits>
class SelectT : public SelectorT<SelectT<Traits>> {
 public:
  using Query = QueryT<Traits>;
  using Record = typename Traits::Record;
  using Id = typename Traits::Id;

  explicit SelectT(Query q)
      : SelectorT<SelectT>(Traits::Label, q.queryContext()), q_(std::move(q)) {}

  template <class V>
  Error Scan(const Context& ctx, std::vector<V>& dest) {
    return this->scan(ctx, q_, "Select", dest);
  }

  // The query's statement with the aggregates replacing its columns (no fields) or after them.
  template <class V>
  Error sqlScan(const Context& ctx, Query& q, std::vector<V>& dest) {
    sqlx::Selector s = q.sqlQuery(ctx);
    std::vector<std::string> exprs = this->aggregates(s);
    if (!exprs.empty()) {
      if (this->fields().empty()) {
        s.Select(std::move(exprs));
      } else {
        s.AppendSelect(std::move(exprs));
      }
    }
    // A condition that could not be built would otherwise leave the statement unfiltered.
    if (Error err = s.Err()) return err;
    return runSelect(ctx, q.config(), s, dest);
  }

  // The query's own operations, acting on the query (the aggregates play no part).
  Result<std::vector<Record>> All(const Context& ctx) { return q_.All(ctx); }
  std::vector<Record> AllX(const Context& ctx) { return q_.AllX(ctx); }
  Result<Record> First(const Context& ctx) { return q_.First(ctx); }
  std::optional<Record> FirstX(const Context& ctx) { return q_.FirstX(ctx); }
  Result<Record> Only(const Context& ctx) { return q_.Only(ctx); }
  Record OnlyX(const Context& ctx) { return q_.OnlyX(ctx); }
  Result<std::vector<Id>> IDs(const Context& ctx) { return q_.IDs(ctx); }
  std::vector<Id> IDsX(const Context& ctx) { return q_.IDsX(ctx); }
  Result<Id> FirstID(const Context& ctx) { return q_.FirstID(ctx); }
  Id FirstIDX(const Context& ctx) { return q_.FirstIDX(ctx); }
  Result<Id> OnlyID(const Context& ctx) { return q_.OnlyID(ctx); }
  Id OnlyIDX(const Context& ctx) { return q_.OnlyIDX(ctx); }
  Result<std::int64_t> Count(const Context& ctx) { return q_.Count(ctx); }
  std::int64_t CountX(const Context& ctx) { return q_.CountX(ctx); }
  Result<bool> Exist(const Context& ctx) { return q_.Exist(ctx); }
  bool ExistX(const Context& ctx) { return q_.ExistX(ctx); }
  template <class... P>
  Query& Where(P... preds) {
    return q_.Where(std::move(preds)...);
  }
  template <class... O>
  Query& Order(O... opts) {
    return q_.Order(std::move(opts)...);
  }
  Query& Limit(int n) { return q_.Limit(n); }
  Query& Offset(int n) { return q_.Offset(n); }
  Query& Unique(bool unique) { return q_.Unique(unique); }
  Query Clone() const { return q_.Clone(); }
  template <class... S>
  SelectT Select(S... names) {
    return q_.Select(std::move(names)...);
  }
  template <class... S>
  GroupByT<Traits> GroupBy(std::string name, S... names) {
    return q_.GroupBy(std::move(name), std::move(names)...);
  }

 private:
  Query q_;
};

template <class Traits>
class GroupByT : public SelectorT<GroupByT<Traits>> {
 public:
  using Query = QueryT<Traits>;

  explicit GroupByT(Query q)
      : SelectorT<GroupByT>(Traits::Label, q.queryContext()), build_(std::move(q)) {}

  template <class V>
  Error Scan(const Context& ctx, std::vector<V>& dest) {
    return this->scan(ctx, build_, "GroupBy", dest);
  }

  // The group-by fields then the aggregates, grouped by the fields in field-list order.
  template <class V>
  Error sqlScan(const Context& ctx, Query& q, std::vector<V>& dest) {
    sqlx::Selector s = q.sqlQuery(ctx);
    s.Select({});
    std::vector<std::string> exprs = this->aggregates(s);
    std::vector<std::string> groups;
    for (const auto& f : this->fields()) groups.push_back(s.C(f));
    if (s.SelectedColumns().empty()) {
      std::vector<std::string> columns = groups;
      columns.insert(columns.end(), exprs.begin(), exprs.end());
      s.Select(std::move(columns));
    }
    s.GroupBy(std::move(groups));
    if (Error err = s.Err()) return err;
    return runSelect(ctx, q.config(), s, dest);
  }

 private:
  Query build_;
};

template <class Traits>
template <class... S>
SelectT<Traits> QueryT<Traits>::Select(S... names) {
  (queryContext()->Fields.emplace_back(std::move(names)), ...);
  return SelectT<Traits>(*this);
}

template <class Traits>
template <class... S>
GroupByT<Traits> QueryT<Traits>::GroupBy(std::string name, S... names) {
  queryContext()->Fields = {std::move(name), std::string(std::move(names))...};
  return GroupByT<Traits>(*this);
}

template <class Traits>
template <class... F>
SelectT<Traits> QueryT<Traits>::Aggregate(F... fns) {
  SelectT<Traits> s = Select();
  s.Aggregate(std::move(fns)...);
  return s;
}

using ScheduleSelect = SelectT<ScheduleTraits>;
using ScheduleGroupBy = GroupByT<ScheduleTraits>;
using ServerChanConfigSelect = SelectT<ServerChanConfigTraits>;
using ServerChanConfigGroupBy = GroupByT<ServerChanConfigTraits>;

}  // namespace lumora::store
