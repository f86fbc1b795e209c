// The store client: opened once with a driver name and a data-source string, it holds the
// configuration every builder carries, one sub-client per record (Schedule,
// ServerChanConfig) that makes the builders, and the migration (Schema).
// Thread-safety: a client and its sub-clients are safe for concurrent use once set up; Use
// and Intercept append to the shared lists without a lock and belong to set-up.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/store/builders.h"
#include "internal/store/migrate/migrate.h"
#include "internal/store/query.h"
#include "internal/store/select.h"

namespace lumora::sqlx {
struct TxOptions;
}

namespace lumora::store {

class Tx;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The builders of one record.
template <class Traits>
class SubClientT {
 public:
  using Record = typename Traits::Record;
  using Id = typename Traits::Id;
  using M = typename Traits::Mutation;

  explicit SubClientT(Config config) : config_(std::move(config)) {}

  void Use(std::vector<Hook> hooks);
  void Intercept(std::vector<std::shared_ptr<Interceptor>> inters);

  typename Traits::Create Create() const;
  CreateBulkT<Traits> CreateBulk(std::vector<typename Traits::Create> builders) const;
  // One create builder per element of slice, each handed to set with its index right after
  // it is made. A value that is not a list gives a bulk builder whose Save fails.
  template <class S, class F>
  CreateBulkT<Traits> MapCreateBulk(const S& slice, F set) const {
    std::vector<typename Traits::Create> builders;
    if constexpr (IsVector<S>::value) {
      for (size_t i = 0; i < slice.size(); ++i) {
        builders.push_back(Create());
        set(builders.back(), static_cast<int>(i));
      }
      return CreateBulk(std::move(builders));
    } else {
      return CreateBulkT<Traits>(config_, {}, mapCreateBulkError(TypeName<S>()));
    }
  }
  typename Traits::Update Update() const;
  typename Traits::UpdateOne UpdateOne(const Record& record) const;
  typename Traits::UpdateOne UpdateOneID(const Id& id) const;
  DeleteT<Traits> Delete() const;
  DeleteOneT<Traits> DeleteOne(const Record& record) const;
  DeleteOneT<Traits> DeleteOneID(const Id& id) const;
  QueryT<Traits> Query() const;
  Result<Record> Get(const Context& ctx, const Id& id) const;
  Record GetX(const Context& ctx, const Id& id) const { return Must(Get(ctx, id)); }
  const std::vector<Hook>& Hooks() const { return Traits::HookList(*config_.hooks); }
  const std::vector<std::shared_ptr<Interceptor>>& Interceptors() const {
    return Traits::InterList(*config_.inters);
  }

  // Runs a change set of this record by its operation.
  Result<Value> mutate(const Context& ctx, M& m) const;

 private:
  static Error mapCreateBulkError(const std::string& type);
  Config config_;
};

class Client {
 public:
  explicit Client(Config config);

  migrate::Schema Schema;
  ScheduleClient Schedule;
  ServerChanConfigClient ServerChanConfig;

  // A client whose driver logs every statement (itself when debug is already on).
  Client Debug() const;
  Error Close() const;
  void Use(const std::vector<Hook>& hooks) const;
  void Intercept(const std::vector<std::shared_ptr<Interceptor>>& inters) const;
  Result<Value> Mutate(const Context& ctx, Mutation& m) const;
  // A transaction over this client's driver (tx.h). Both fail on a client of a transaction.
  Result<std::shared_ptr<store::Tx>> Tx(const Context& ctx) const;
  Result<std::shared_ptr<store::Tx>> BeginTx(const Context& ctx, const sqlx::TxOptions& opts) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
};

// Opens the store: driver name "mysql", "postgres" or "sqlite3" (only the last has a
// database driver here) and a data-source string. No connection is made yet.
Result<Client> Open(std::string_view driver_name, std::string_view data_source,
                    std::vector<Option> options = {});
Client NewClient(std::vector<Option> options = {});

}  // namespace lumora::store
