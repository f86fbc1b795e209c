/*
 * Builds and wires the store client. Schema defaults are copied into the record directories once
 * per process, options then fill a Config, and the client holds one sub-client per record type
 * over that config. Each sub-client makes builders whose change sets carry its hooks. Mutate
 * routes a generic change set by its dynamic type to the matching sub-client, which runs the right
 * builder on that same change set. Hooks and interceptors are appended through pointers held in
 * the config.
 */
#include "internal/store/client.h"

#include <mutex>

#include "internal/pkg/quote.h"
#include "internal/pkg/zlog/plain.h"
#include "internal/store/schema/schema.h"
#include "internal/store/sqlx/db.h"
#include "internal/store/sqlx/driver.h"

namespace lumora::store {

namespace {

// The start-up copy of the declared defaults into the record directories.
void CopyDefaults() {
  // std::any_cast by value throws std::bad_any_cast if a declared default has another type, so the
  // schema and these casts must agree.
  for (const auto& f : schema::Schedule::Fields()) {
    if (f.name == schedule::FieldEnabled) {
      schedule::DefaultEnabled = std::any_cast<bool>(f.default_value);
    } else if (f.name == schedule::FieldNotifyViaServerChan) {
      schedule::DefaultNotifyViaServerChan = std::any_cast<bool>(f.default_value);
    } else if (f.name == "id") {
      schedule::DefaultID = std::any_cast<schedule::IdGenerator>(f.default_value);
    }
  }
  for (const auto& f : schema::ServerChanConfig::Fields()) {
    if (f.name == serverchanconfig::FieldOnTemplate) {
      serverchanconfig::DefaultOnTemplate = std::any_cast<std::string>(f.default_value);
    } else if (f.name == serverchanconfig::FieldOffTemplate) {
      serverchanconfig::DefaultOffTemplate = std::any_cast<std::string>(f.default_value);
    } else if (f.name == serverchanconfig::FieldEnabled) {
      serverchanconfig::DefaultEnabled = std::any_cast<bool>(f.default_value);
    }
  }
}

std::once_flag defaults_once;
// Repeated calls copy the defaults only once; concurrent callers wait for the first run to finish.
void EnsureDefaults() { std::call_once(defaults_once, CopyDefaults); }
// Once per process, before main; NewClient asks again in case a client is made during static
// initialisation of another unit.
const bool defaults_copied = (EnsureDefaults(), true);

class FuncInterceptor : public Interceptor {
 public:
  explicit FuncInterceptor(std::function<Querier(Querier)> fn) : fn_(std::move(fn)) {}
  // Hands the next querier to the wrapped function and uses what it returns in its place.
  Querier Intercept(Querier next) override { return fn_(std::move(next)); }

 private:
  std::function<Querier(Querier)> fn_;
};

class FuncTraverser : public Interceptor, public Traverser {
 public:
  explicit FuncTraverser(std::function<Error(const Context&, QueryBase&)> fn)
      : fn_(std::move(fn)) {}
  // Passes next through untouched, so only Traverse does any work.
  Querier Intercept(Querier next) override { return next; }
  Error Traverse(const Context& ctx, QueryBase& q) override { return fn_(ctx, q); }

 private:
  std::function<Error(const Context&, QueryBase&)> fn_;
};

}  // namespace

Config::Config() : log([](const std::string& line) { zlog::Plain(line); }) {}

Option Driver(std::shared_ptr<sqlx::Driver> drv) {
  // The option holds its own reference to the driver until it is applied.
  return [drv = std::move(drv)](Config& c) { c.driver = drv; };
}

std::shared_ptr<Interceptor> InterceptFunc(std::function<Querier(Querier)> fn) {
  return std::make_shared<FuncInterceptor>(std::move(fn));
}

std::shared_ptr<Interceptor> TraverseFunc(std::function<Error(const Context&, QueryBase&)> fn) {
  return std::make_shared<FuncTraverser>(std::move(fn));
}

// ---- sub-clients ----

template <class Traits>
void SubClientT<Traits>::Use(std::vector<Hook> hooks) {
  // Appends after the hooks already in the list; withHooks makes the first hook the outermost, so
  // earlier-added hooks wrap later ones.
  auto& list = Traits::HookList(*config_.hooks);
  list.insert(list.end(), hooks.begin(), hooks.end());
}

template <class Traits>
void SubClientT<Traits>::Intercept(std::vector<std::shared_ptr<Interceptor>> inters) {
  auto& list = Traits::InterList(*config_.inters);
  list.insert(list.end(), inters.begin(), inters.end());
}

template <class Traits>
typename Traits::Create SubClientT<Traits>::Create() const {
  // Each builder gets a fresh change set with its op set, plus what Hooks() returns at this
  // moment.
  return typename Traits::Create(config_, M(config_, OpCreate), Hooks());
}

template <class Traits>
CreateBulkT<Traits> SubClientT<Traits>::CreateBulk(
    std::vector<typename Traits::Create> builders) const {
  return CreateBulkT<Traits>(config_, std::move(builders));
}

template <class Traits>
Error SubClientT<Traits>::mapCreateBulkError(const std::string& type) {
  return Error("calling to " + std::string(Traits::Type) + "Client.MapCreateBulk with wrong type " +
               type + ", need slice");
}

template <class Traits>
typename Traits::Update SubClientT<Traits>::Update() const {
  return typename Traits::Update(config_, M(config_, OpUpdate), Hooks());
}

template <class Traits>
typename Traits::UpdateOne SubClientT<Traits>::UpdateOne(const Record& record) const {
  M m(config_, OpUpdateOne);
  // The by-record loader serves old values from this copy of the record, with no read.
  m.withRecord(record);
  return typename Traits::UpdateOne(config_, std::move(m), Hooks());
}

template <class Traits>
typename Traits::UpdateOne SubClientT<Traits>::UpdateOneID(const Id& id) const {
  M m(config_, OpUpdateOne);
  // The by-id loader reads the stored row only when an old value is first asked for.
  m.withID(id);
  return typename Traits::UpdateOne(config_, std::move(m), Hooks());
}

template <class Traits>
DeleteT<Traits> SubClientT<Traits>::Delete() const {
  return DeleteT<Traits>(config_, M(config_, OpDelete), Hooks());
}

template <class Traits>
DeleteOneT<Traits> SubClientT<Traits>::DeleteOne(const Record& record) const {
  return DeleteOneID(record.ID);
}

template <class Traits>
DeleteOneT<Traits> SubClientT<Traits>::DeleteOneID(const Id& id) const {
  DeleteT<Traits> d = Delete();
  // The key predicate limits the statement to this row, and the id lets IDs answer without a
  // query; the op is switched last, so the builder runs as a delete-one.
  d.Mutation().whereKey(id);
  d.Mutation().setId(id);
  d.Mutation().SetOp(OpDeleteOne);
  return DeleteOneT<Traits>(std::move(d));
}

template <class Traits>
QueryT<Traits> SubClientT<Traits>::Query() const {
  return NewQuery<Traits>(config_);
}

template <class Traits>
Result<typename Traits::Record> SubClientT<Traits>::Get(const Context& ctx, const Id& id) const {
  return RecordByID<Traits>(ctx, config_, id);
}

template <class Traits>
Result<Value> SubClientT<Traits>::mutate(const Context& ctx, M& m) const {
  // Wraps any builder's result in a Value, so one return type serves all ops.
  auto value = [](auto r) -> Result<Value> {
    if (!r.ok()) return r.error();
    return Value(std::move(r).value());
  };
  // The builders work on the caller's change set itself.
  switch (m.Op()) {
    case OpCreate:
      return value(typename Traits::Create(config_, &m, Hooks()).Save(ctx));
    case OpUpdate:
      return value(typename Traits::Update(config_, &m, Hooks()).Save(ctx));
    case OpUpdateOne:
      return value(typename Traits::UpdateOne(config_, &m, Hooks()).Save(ctx));
    case OpDelete:
    case OpDeleteOne:
      return value(DeleteT<Traits>(config_, &m, Hooks()).Exec(ctx));
  }
  // Reached only by an op that matches no case, whose name String prints as Op(n).
  return Error("ent: unknown " + std::string(Traits::Type) +
               " mutation op: " + Quote(String(m.Op())));
}

template class SubClientT<ScheduleTraits>;
template class SubClientT<ServerChanConfigTraits>;

// ---- client ----

Client::Client(Config config)
    : Schema(config.driver), Schedule(config), ServerChanConfig(config), config_(config) {}

Client Client::Debug() const {
  // An already-debug client is returned as is; otherwise only the driver of a copied config is
  // wrapped, so the original client keeps its plain driver.
  if (config_.debug) return *this;
  Config c = config_;
  c.driver = sqlx::DebugDriver(c.driver, c.log);
  return Client(std::move(c));
}

// A client with no driver closes as a no-op and returns the empty Error.
Error Client::Close() const { return config_.driver ? config_.driver->Close() : Error(); }

void Client::Use(const std::vector<Hook>& hooks) const {
  // The same hooks are appended to both record kinds' lists, after any already there.
  auto& s = config_.hooks->Schedule;
  s.insert(s.end(), hooks.begin(), hooks.end());
  auto& c = config_.hooks->ServerChanConfig;
  c.insert(c.end(), hooks.begin(), hooks.end());
}

void Client::Intercept(const std::vector<std::shared_ptr<Interceptor>>& inters) const {
  auto& s = config_.inters->Schedule;
  s.insert(s.end(), inters.begin(), inters.end());
  auto& c = config_.inters->ServerChanConfig;
  c.insert(c.end(), inters.begin(), inters.end());
}

Result<Value> Client::Mutate(const Context& ctx, Mutation& m) const {
  // Tried in order; a change set of any other type falls through to the error below.
  if (auto* s = dynamic_cast<ScheduleMutation*>(&m)) return Schedule.mutate(ctx, *s);
  if (auto* c = dynamic_cast<ServerChanConfigMutation*>(&m))
    return ServerChanConfig.mutate(ctx, *c);
  return Error("ent: unknown mutation type " + TypeName(typeid(m)));
}

Client NewClient(std::vector<Option> options) {
  EnsureDefaults();
  Config config;
  // Options apply in order, so a later option overrides an earlier one that sets the same field.
  for (const auto& opt : options) opt(config);
  // Debug wrapping happens after all options, so it wraps whichever driver the last Driver option
  // set.
  if (config.debug) config.driver = sqlx::DebugDriver(config.driver, config.log);
  return Client(std::move(config));
}

Result<Client> Open(std::string_view driver_name, std::string_view data_source,
                    std::vector<Option> options) {
  // Only these three names are accepted, and the check happens before any connection is tried.
  if (driver_name != "mysql" && driver_name != "postgres" && driver_name != "sqlite3")
    return Error("unsupported driver: " + Quote(driver_name));
  auto db = sqlx::Open(driver_name, data_source);
  if (!db.ok()) return db.error();
  // Appended last, this Driver option overrides any driver passed among the caller's options.
  options.push_back(Driver(sqlx::OpenDB(std::string(driver_name), std::move(db).value())));
  return NewClient(std::move(options));
}

// ---- change sets ----

template <class Traits>
store::Client MutationBase<Traits>::Client() const {
  // A new client over the change set's configuration, sharing whatever that config points to.
  return store::Client(config_);
}

template store::Client MutationBase<ScheduleTraits>::Client() const;
template store::Client MutationBase<ServerChanConfigTraits>::Client() const;

// ---- records ----

ScheduleUpdateOne Schedule::Update() const { return ScheduleClient(config).UpdateOne(*this); }

// Uses the record's own config and the by-record loader, so old values come from this record.
ServerChanConfigUpdateOne ServerChanConfig::Update() const {
  return ServerChanConfigClient(config).UpdateOne(*this);
}

}  // namespace lumora::store
