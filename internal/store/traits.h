// What differs between the two records, in one place each, for the generic machinery (change
// sets, queries, builders, sub-clients) that both share through templates.
// Thread-safety: constants and pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/uuid.h"
#include "internal/store/config.h"
#include "internal/store/predicate/predicate.h"
#include "internal/store/schedule/schedule.h"
#include "internal/store/serverchanconfig/serverchanconfig.h"
#include "internal/store/sqlx/nodes.h"
#include "internal/store/sqlx/value.h"

namespace lumora::store {

// These are only declared, because the traits name them in aliases and never use their members.
// The full definitions are needed only where the templates are used.
struct Schedule;
struct ServerChanConfig;
class ScheduleMutation;
class ServerChanConfigMutation;
class ScheduleCreate;
class ServerChanConfigCreate;
class ScheduleUpdate;
class ScheduleUpdateOne;
class ServerChanConfigUpdate;
class ServerChanConfigUpdateOne;
// These are the generic builders and clients, each instantiated once per traits struct through the
// aliases at the end.
template <class Traits>
class QueryT;
template <class Traits>
class DeleteT;
template <class Traits>
class DeleteOneT;
template <class Traits>
class CreateBulkT;
template <class Traits>
class SubClientT;

// The Schedule record is keyed by a Uuid, and its hooks and interceptors are kept under Schedule
// in the shared lists.
struct ScheduleTraits {
  using Record = store::Schedule;
  using Mutation = ScheduleMutation;
  using Id = Uuid;
  using Predicate = predicate::Schedule;
  using Order = schedule::OrderOption;
  using Create = ScheduleCreate;
  using Update = ScheduleUpdate;
  using UpdateOne = ScheduleUpdateOne;
  using Query = QueryT<ScheduleTraits>;
  using Client = SubClientT<ScheduleTraits>;

  // Type is the record's name in messages: UnwrapRecord builds "ent: Schedule is not a
  // transactional entity" from it.
  static constexpr std::string_view Type = "Schedule";
  // Label, Table, IdColumn and Columns are read from the schedule package rather than repeated
  // here.
  static constexpr std::string_view Label = schedule::Label;
  static constexpr std::string_view Table = schedule::Table;
  static constexpr std::string_view IdColumn = schedule::FieldID;
  static constexpr sqlx::FieldType IdType = sqlx::FieldType::kUuid;

  static const std::vector<std::string>& Columns() { return schedule::Columns(); }
  static bool ValidColumn(std::string_view name) { return schedule::ValidColumn(name); }
  static Predicate IdPredicate(const Id& id) { return schedule::ID(id); }
  // Picks the Arg overload by Id: a Uuid binds as its canonical lower-case text, an int64 as
  // INTEGER.
  static sqlx::SqlValue IdArg(const Id& id) { return sqlx::Arg(id); }
  // These two return references into the caller's Hooks and Inters. Generic code can then read or
  // extend the record's own list without naming it.
  static std::vector<Hook>& HookList(Hooks& h) { return h.Schedule; }
  static std::vector<std::shared_ptr<Interceptor>>& InterList(Inters& i) { return i.Schedule; }
};

// The ServerChanConfig record has the same shape as ScheduleTraits but is keyed by an int64.
struct ServerChanConfigTraits {
  using Record = store::ServerChanConfig;
  using Mutation = ServerChanConfigMutation;
  using Id = std::int64_t;
  using Predicate = predicate::ServerChanConfig;
  using Order = serverchanconfig::OrderOption;
  using Create = ServerChanConfigCreate;
  using Update = ServerChanConfigUpdate;
  using UpdateOne = ServerChanConfigUpdateOne;
  using Query = QueryT<ServerChanConfigTraits>;
  using Client = SubClientT<ServerChanConfigTraits>;

  static constexpr std::string_view Type = "ServerChanConfig";
  static constexpr std::string_view Label = serverchanconfig::Label;
  static constexpr std::string_view Table = serverchanconfig::Table;
  static constexpr std::string_view IdColumn = serverchanconfig::FieldID;
  // This matches Id: an int64 key, bound through Arg(std::int64_t) by IdArg below, where Schedule
  // uses kUuid.
  static constexpr sqlx::FieldType IdType = sqlx::FieldType::kInt64;

  static const std::vector<std::string>& Columns() { return serverchanconfig::Columns(); }
  static bool ValidColumn(std::string_view name) { return serverchanconfig::ValidColumn(name); }
  static Predicate IdPredicate(const Id& id) { return serverchanconfig::ID(id); }
  static sqlx::SqlValue IdArg(const Id& id) { return sqlx::Arg(id); }
  static std::vector<Hook>& HookList(Hooks& h) { return h.ServerChanConfig; }
  static std::vector<std::shared_ptr<Interceptor>>& InterList(Inters& i) {
    return i.ServerChanConfig;
  }
};

using ScheduleQuery = QueryT<ScheduleTraits>;
using ServerChanConfigQuery = QueryT<ServerChanConfigTraits>;
using ScheduleDelete = DeleteT<ScheduleTraits>;
using ServerChanConfigDelete = DeleteT<ServerChanConfigTraits>;
using ScheduleDeleteOne = DeleteOneT<ScheduleTraits>;
using ServerChanConfigDeleteOne = DeleteOneT<ServerChanConfigTraits>;
using ScheduleCreateBulk = CreateBulkT<ScheduleTraits>;
using ServerChanConfigCreateBulk = CreateBulkT<ServerChanConfigTraits>;
using ScheduleClient = SubClientT<ScheduleTraits>;
using ServerChanConfigClient = SubClientT<ServerChanConfigTraits>;

}  // namespace lumora::store
