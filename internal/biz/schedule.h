// ScheduleUsecase: the business rules of the timed tasks over the store, and the upsert of the
// one push-settings row. It holds the process's only store client, opened and migrated by
// NewScheduleUseCase on a database file.
//
// Ownership rules: a task has one creator, set when it is made and never changed. The creator
// may edit and delete it; anybody else may edit it (but not its "allow edits by others" flag)
// while that flag is stored as true, and nobody else may delete it.
//
// Thread-safety: one use case is shared by every request and the checker thread. The store
// client is safe for concurrent use; the read-then-write of SaveServerChanConfig runs under a
// mutex of the use case so that concurrent saves keep one settings row. The read and the write
// of UpdateSchedule and DeleteSchedule are separate store calls without a transaction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/pkg/mutex.h"
#include "internal/pkg/uuid.h"
#include "internal/pkg/zlog/zlog.h"
#include "internal/store/client.h"
#include "internal/store/records.h"

namespace lumora::biz {

// The data-source string for a database file: the path exactly as given, without escaping.
std::string DataSourceFor(std::string_view path);

class ScheduleUsecase {
 public:
  ScheduleUsecase(store::Client client, zlog::Logger logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}
  ScheduleUsecase(const ScheduleUsecase&) = delete;
  ScheduleUsecase& operator=(const ScheduleUsecase&) = delete;

  // The store client, for readers of the push settings.
  const store::Client& GetClient() const { return client_; }

  // Stores a new task with every field of s but its id (the store draws a new one). An empty
  // creator is refused with "creator is required".
  Result<store::Schedule> CreateSchedule(const Context& ctx, const store::Schedule& s) const;
  Result<store::Schedule> GetSchedule(const Context& ctx, const Uuid& id) const;
  // Every task, in the store's order.
  Result<std::vector<store::Schedule>> GetAllSchedules(const Context& ctx) const;
  // The tasks whose creator is exactly creator, in the store's order; none is an empty list.
  Result<std::vector<store::Schedule>> GetSchedulesByCreator(const Context& ctx,
                                                             const std::string& creator) const;
  // Writes the fields of s to the task s.ID on behalf of current_user, under the ownership
  // rules; gives the task as stored afterwards. GetSchedule's error comes back unchanged.
  Result<store::Schedule> UpdateSchedule(const Context& ctx, const store::Schedule& s,
                                         std::string_view current_user) const;
  // Deletes the task id when current_user created it. GetSchedule's error comes back unchanged.
  Error DeleteSchedule(const Context& ctx, std::string_view current_user, const Uuid& id) const;
  // Creates the push-settings row when the table has none, else updates the first one; only
  // Enabled, SendKey, OnTemplate and OffTemplate of config are read. A failed read other than
  // "no row" is returned as "failed to get serverchan config: <cause>" and nothing is written.
  Error SaveServerChanConfig(const Context& ctx, const store::ServerChanConfig& config) const
      LUMORA_EXCLUDES(serverchan_mutex_);

 private:
  store::Client client_;
  zlog::Logger logger_;
  // Guards the read-then-write of SaveServerChanConfig.
  mutable Mutex serverchan_mutex_;
};

// Opens the store on the database file at path and creates or extends its tables. Logs
// "无法连接到数据库" or "无法创建数据库表" with the cause and gives nullptr on failure, else logs
// "数据库初始化成功，已创建必要的表结构". No directory is made.
std::unique_ptr<ScheduleUsecase> NewScheduleUseCase(std::string_view path,
                                                    const zlog::Logger& logger);

}  // namespace lumora::biz
