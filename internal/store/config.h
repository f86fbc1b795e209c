// The store configuration carried by the client, its sub-clients and every builder, change
// set, query and record: the driver, the debug flag and printer, and shared references to the
// per-record hook and interceptor lists. Also the types of the hook and interceptor chains.
// Thread-safety: a Config is copied by value; the lists it refers to are appended to only
// during set-up (Use, Intercept), before the client is shared.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"

namespace lumora::sqlx {
class Driver;
}

namespace lumora::store {

// A value of any type passing through the generic interfaces: a column value, a record, a
// list of records or a count.
using Value = std::any;

class Mutation;
class QueryBase;

// Runs a change set; a Hook wraps the next Mutator.
using Mutator = std::function<Result<Value>(const Context&, Mutation&)>;
using MutateFunc = Mutator;
using Hook = std::function<Mutator(Mutator)>;

// Runs a query; an Interceptor wraps the next Querier.
using Querier = std::function<Result<Value>(const Context&, QueryBase&)>;
using QuerierFunc = Querier;
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual Querier Intercept(Querier next) = 0;
};
// An interceptor that is also a Traverser is called before the query is prepared.
class Traverser {
 public:
  virtual ~Traverser() = default;
  virtual Error Traverse(const Context& ctx, QueryBase& query) = 0;
};
// Adaptors for plain functions.
std::shared_ptr<Interceptor> InterceptFunc(std::function<Querier(Querier)> fn);
std::shared_ptr<Interceptor> TraverseFunc(std::function<Error(const Context&, QueryBase&)> fn);

struct Hooks {
  std::vector<Hook> Schedule;
  std::vector<Hook> ServerChanConfig;
};
struct Inters {
  std::vector<std::shared_ptr<Interceptor>> Schedule;
  std::vector<std::shared_ptr<Interceptor>> ServerChanConfig;
};

struct Config {
  std::shared_ptr<sqlx::Driver> driver;
  bool debug = false;
  // The printer of the debug driver; by default one plain line with date and time on stderr.
  std::function<void(const std::string&)> log;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Inters> inters = std::make_shared<Inters>();

  Config();
};

using Option = std::function<void(Config&)>;
Option Driver(std::shared_ptr<sqlx::Driver> drv);

}  // namespace lumora::store
