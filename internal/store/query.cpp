#include "internal/store/query.h"

#include "internal/pkg/quote.h"
#include "internal/store/config.h"
#include "internal/store/errors.h"
#include "internal/store/sqlx/nodes.h"
#include "internal/store/traits.h"
#include "internal/store/type_name.h"

namespace lumora::store {

Context setContextOp(const Context& ctx, const std::shared_ptr<sqlx::QueryContext>& qc,
                     std::string op) {
  if (sqlx::QueryFromContext(ctx)) return ctx;
  qc->Op = std::move(op);
  return sqlx::NewQueryContext(ctx, qc);
}

namespace {

// A copy of config whose driver and lists are held through one reference count of its own:
// copies of it touch only that count, not the client's, which every request thread shares.
Config HeldApart(const Config& config) {
  auto held = std::make_shared<const Config>(config);
  Config c = config;
  c.driver = std::shared_ptr<sqlx::Driver>(held, held->driver.get());
  c.hooks = std::shared_ptr<Hooks>(held, held->hooks.get());
  c.inters = std::shared_ptr<Inters>(held, held->inters.get());
  return c;
}

// The driver of a configuration; a client made without the Driver option has none.
Result<sqlx::Driver*> DriverOf(const Config& config) {
  if (!config.driver) return Error("ent: no driver configured");
  return config.driver.get();
}

// Runs querier through inters (the first outermost) and checks the result's type.
template <class R>
Result<R> withInterceptors(const Context& ctx, QueryBase& query, Querier querier,
                           const std::vector<std::shared_ptr<Interceptor>>& inters) {
  for (size_t i = inters.size(); i-- > 0;) {
    if (!inters[i]) return Error("ent: uninitialized interceptor");
    querier = inters[i]->Intercept(std::move(querier));
  }
  auto v = querier(ctx, query);
  if (!v.ok()) return v.error();
  // An interceptor may hand back neither a value nor an error (the empty Error as its result).
  if (v.has_value())
    if (auto* r = std::any_cast<R>(&v.value())) return std::move(*r);
  return Error("unexpected type " + TypeName(v.value_or(Value())) + " returned from " +
               TypeName(typeid(query)) + ". expected type: " + TypeName<R>());
}

// The innermost querier: checks the builder's type, then runs step on it.
template <class Q, class F>
Querier innermost(F step) {
  return [step](const Context& ctx, QueryBase& q) -> Result<Value> {
    auto* mine = dynamic_cast<Q*>(&q);
    if (!mine) return Error("unexpected query type " + TypeName(typeid(q)));
    auto r = step(*mine, ctx);
    if (!r.ok()) return r.error();
    return Value(std::move(r).value());
  };
}

}  // namespace

template <class Traits>
QueryT<Traits>::QueryT(Config config, std::vector<std::shared_ptr<Interceptor>> inters)
    // Made with its configuration: a default one would make hook and interceptor lists of its
    // own only to drop them.
    : s_(std::make_shared<State>(std::move(config))) {
  s_->ctx = std::make_shared<sqlx::QueryContext>();
  s_->ctx->Type = std::string(Traits::Type);
  s_->inters = std::move(inters);
}

template <class Traits>
QueryT<Traits>& QueryT<Traits>::Limit(int n) {
  s_->ctx->Limit = n;
  return *this;
}

template <class Traits>
QueryT<Traits>& QueryT<Traits>::Offset(int n) {
  s_->ctx->Offset = n;
  return *this;
}

template <class Traits>
QueryT<Traits>& QueryT<Traits>::Unique(bool unique) {
  s_->ctx->Unique = unique;
  return *this;
}

template <class Traits>
Result<typename Traits::Record> QueryT<Traits>::First(const Context& ctx) {
  s_->ctx->Limit = 1;
  auto nodes = All(setContextOp(ctx, s_->ctx, "First"));
  if (!nodes.ok()) return nodes.error();
  if (nodes->empty()) return NewNotFoundError(std::string(Traits::Label));
  return std::move(nodes->front());
}

template <class Traits>
std::optional<typename Traits::Record> QueryT<Traits>::FirstX(const Context& ctx) {
  auto r = First(ctx);
  if (r.ok()) return std::move(r).value();
  if (!IsNotFound(r.error())) Throw(r.error());
  return std::nullopt;
}

template <class Traits>
Result<typename Traits::Id> QueryT<Traits>::FirstID(const Context& ctx) {
  s_->ctx->Limit = 1;
  auto ids = IDs(setContextOp(ctx, s_->ctx, "FirstID"));
  if (!ids.ok()) return ids.error();
  if (ids->empty()) return NewNotFoundError(std::string(Traits::Label));
  return ids->front();
}

template <class Traits>
typename Traits::Id QueryT<Traits>::FirstIDX(const Context& ctx) {
  auto r = FirstID(ctx);
  if (r.ok()) return r.value();
  if (!IsNotFound(r.error())) Throw(r.error());
  return Id{};
}

template <class Traits>
Result<typename Traits::Record> QueryT<Traits>::Only(const Context& ctx) {
  s_->ctx->Limit = 2;
  auto nodes = All(setContextOp(ctx, s_->ctx, "Only"));
  if (!nodes.ok()) return nodes.error();
  if (nodes->size() == 1) return std::move(nodes->front());
  if (nodes->empty()) return NewNotFoundError(std::string(Traits::Label));
  return NewNotSingularError(std::string(Traits::Label));
}

template <class Traits>
typename Traits::Record QueryT<Traits>::OnlyX(const Context& ctx) {
  return Must(Only(ctx));
}

template <class Traits>
Result<typename Traits::Id> QueryT<Traits>::OnlyID(const Context& ctx) {
  s_->ctx->Limit = 2;
  auto ids = IDs(setContextOp(ctx, s_->ctx, "OnlyID"));
  if (!ids.ok()) return ids.error();
  if (ids->size() == 1) return ids->front();
  if (ids->empty()) return NewNotFoundError(std::string(Traits::Label));
  return NewNotSingularError(std::string(Traits::Label));
}

template <class Traits>
typename Traits::Id QueryT<Traits>::OnlyIDX(const Context& ctx) {
  return Must(OnlyID(ctx));
}

template <class Traits>
Result<std::vector<typename Traits::Record>> QueryT<Traits>::All(const Context& ctx) {
  const Context c = setContextOp(ctx, s_->ctx, "All");
  if (Error err = prepareQuery(c)) return err;
  return withInterceptors<std::vector<Record>>(
      c, *this, innermost<QueryT>([](QueryT& q, const Context& c) { return q.sqlAll(c); }),
      s_->inters);
}

template <class Traits>
std::vector<typename Traits::Record> QueryT<Traits>::AllX(const Context& ctx) {
  return Must(All(ctx));
}

template <class Traits>
Result<std::vector<typename Traits::Id>> QueryT<Traits>::IDs(const Context& ctx) {
  if (!s_->ctx->Unique && s_->path) s_->ctx->Unique = true;
  const Context c = setContextOp(ctx, s_->ctx, "IDs");
  // As a select of the id column: the column joins the selected fields at every run.
  s_->ctx->Fields.emplace_back(Traits::IdColumn);
  if (Error err = prepareQuery(c)) return err;
  return withInterceptors<std::vector<Id>>(
      c, *this, innermost<QueryT>([](QueryT& q, const Context& c) { return q.sqlIDs(c); }),
      s_->inters);
}

template <class Traits>
std::vector<typename Traits::Id> QueryT<Traits>::IDsX(const Context& ctx) {
  return Must(IDs(ctx));
}

template <class Traits>
Result<std::int64_t> QueryT<Traits>::Count(const Context& ctx) {
  const Context c = setContextOp(ctx, s_->ctx, "Count");
  if (Error err = prepareQuery(c)) return err;
  return withInterceptors<std::int64_t>(
      c, *this, innermost<QueryT>([](QueryT& q, const Context& c) { return q.sqlCount(c); }),
      s_->inters);
}

template <class Traits>
std::int64_t QueryT<Traits>::CountX(const Context& ctx) {
  return Must(Count(ctx));
}

template <class Traits>
Result<bool> QueryT<Traits>::Exist(const Context& ctx) {
  auto id = FirstID(setContextOp(ctx, s_->ctx, "Exist"));
  if (id.ok()) return true;
  if (IsNotFound(id.error())) return false;
  return Wrap("ent: check existence: ", id.error());
}

template <class Traits>
bool QueryT<Traits>::ExistX(const Context& ctx) {
  return Must(Exist(ctx));
}

template <class Traits>
QueryT<Traits> QueryT<Traits>::Clone() const {
  auto s = std::make_shared<State>(*s_);
  s->ctx = std::make_shared<sqlx::QueryContext>(*s_->ctx);
  if (s_->sql) s->sql = s_->sql->Clone();
  return QueryT(std::move(s));
}

template <class Traits>
Error QueryT<Traits>::prepareQuery(const Context& ctx) {
  for (const auto& inter : s_->inters) {
    if (!inter) return Error("ent: uninitialized interceptor");
    if (auto* t = dynamic_cast<Traverser*>(inter.get()))
      if (Error err = t->Traverse(ctx, *this)) return err;
  }
  for (const auto& f : s_->ctx->Fields)
    if (!Traits::ValidColumn(f))
      return NewValidationError(f, Error("ent: invalid field " + Quote(f) + " for query"));
  if (s_->path) {
    auto sel = s_->path(ctx);
    if (!sel.ok()) return sel.error();
    s_->sql = std::move(sel).value();
  }
  return {};
}

template <class Traits>
sqlx::QuerySpec QueryT<Traits>::querySpec() const {
  sqlx::QuerySpec spec;
  spec.table = std::string(Traits::Table);
  spec.columns = Traits::Columns();
  spec.id = {std::string(Traits::IdColumn), Traits::IdType, {}};
  spec.from = s_->sql;
  spec.unique = s_->ctx->Unique ? *s_->ctx->Unique : static_cast<bool>(s_->path);
  if (!s_->ctx->Fields.empty()) {
    spec.columns = {std::string(Traits::IdColumn)};
    for (const auto& f : s_->ctx->Fields)
      if (f != Traits::IdColumn) spec.columns.push_back(f);
  }
  spec.predicate = predicate::Conditions(s_->predicates);
  if (s_->ctx->Limit) spec.limit = *s_->ctx->Limit;
  if (s_->ctx->Offset) spec.offset = *s_->ctx->Offset;
  if (!s_->order.empty())
    spec.order = [os = s_->order](sqlx::Selector& s) {
      for (const auto& o : os) o(s);
    };
  return spec;
}

template <class Traits>
Result<std::vector<typename Traits::Record>> QueryT<Traits>::sqlAll(
    const Context& ctx, const std::vector<QueryHook>& hooks) {
  auto drv = DriverOf(s_->config);
  if (!drv.ok()) return drv.error();
  // What the functions handed to the node query share; they capture its address alone, which a
  // std::function keeps in place, where a capture of several references takes an allocation of
  // its own.
  struct Reading {
    const Config& config;
    std::vector<Record> nodes;
    // The result's columns are matched to the record's fields once, not for every row.
    std::optional<RowReader<Record>> reader;
    // Every record carries the query's configuration. For a list of them it is held apart: a
    // hundred records a request, each copying and dropping the client's reference counts, kept
    // those counts' cache lines moving between the CPUs of concurrent requests.
    std::optional<Config> held;
  } r{s_->config, {}, {}, {}};
  sqlx::QuerySpec spec = querySpec();
  spec.scan_values = [&r](const std::vector<std::string>& columns) {
    r.reader.emplace(columns);
    return r.reader->scanValues();
  };
  spec.assign = [&r](const std::vector<std::string>& columns, std::vector<sqlx::Holder>& values) {
    // Made with the query's configuration: a default one would make lists of its own.
    Record& record = r.nodes.emplace_back(Record{r.held ? *r.held : r.config});
    // A query hook may have put scan functions of its own in place of the reader's.
    if (!r.reader) return record.assignValues(columns, values);
    return r.reader->assignValues(record, columns, values);
  };
  // Room made once: a list of a few hundred records grown by doubling leaves its freed
  // buffers at the top of the heap, where the allocator gives them back to the system after
  // every query and takes them again in the next.
  spec.reserve = [&r](std::size_t n) {
    r.nodes.reserve(n);
    if (n > 1) r.held = HeldApart(r.config);
  };
  for (const auto& hook : hooks) hook(ctx, spec);
  if (Error err = sqlx::QueryNodes(ctx, **drv, spec)) return err;
  return std::move(r.nodes);
}

template <class Traits>
Result<std::int64_t> QueryT<Traits>::sqlCount(const Context& ctx) {
  auto drv = DriverOf(s_->config);
  if (!drv.ok()) return drv.error();
  sqlx::QuerySpec spec = querySpec();
  spec.columns = s_->ctx->Fields;
  if (!spec.columns.empty()) spec.unique = s_->ctx->Unique.value_or(false);
  return sqlx::CountNodes(ctx, **drv, spec);
}

template <class Traits>
sqlx::Selector QueryT<Traits>::sqlQuery(const Context&) const {
  const auto& fields = s_->ctx->Fields.empty() ? Traits::Columns() : s_->ctx->Fields;
  sqlx::Selector s = s_->sql ? s_->sql->Clone() : sqlx::Selector(std::string(Traits::Table));
  std::vector<std::string> columns;
  for (const auto& f : fields) columns.push_back(s.C(f));
  s.Select(std::move(columns));
  if (s_->ctx->Unique.value_or(false)) s.Distinct();
  for (const auto& p : s_->predicates) p(s);
  for (const auto& o : s_->order) o(s);
  if (s_->ctx->Offset) s.Offset(*s_->ctx->Offset);
  if (s_->ctx->Limit) s.Limit(*s_->ctx->Limit);
  return s;
}

template <class Traits>
Result<std::vector<typename Traits::Id>> QueryT<Traits>::sqlIDs(const Context& ctx) {
  auto drv = DriverOf(s_->config);
  if (!drv.ok()) return drv.error();
  sqlx::Selector s = sqlQuery(ctx);
  if (Error err = s.Err()) return err;
  auto [sql, args] = std::move(s).Query();
  auto rows = (*drv)->Query(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<Id> ids;
  if (Error err = sqlx::ScanList(*rows, ids)) return err;
  return ids;
}

template class QueryT<ScheduleTraits>;
template class QueryT<ServerChanConfigTraits>;

}  // namespace lumora::store
