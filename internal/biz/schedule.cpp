#include "internal/biz/schedule.h"

#include "internal/store/errors.h"
#include "internal/store/schedule/schedule.h"

namespace lumora::biz {

std::string DataSourceFor(std::string_view path) {
  std::string dsn = "file:";
  dsn += path;
  dsn +=
      "?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)"
      "&_pragma=synchronous(NORMAL)&_pragma=busy_timeout(10000)";
  return dsn;
}

std::unique_ptr<ScheduleUsecase> NewScheduleUseCase(std::string_view path,
                                                    const zlog::Logger& logger) {
  auto client = store::Open("sqlite3", DataSourceFor(path));
  if (!client.ok()) {
    logger.Error().Err(client.error()).Msg("无法连接到数据库");
    return nullptr;
  }
  // The first use of the file: one that cannot be opened or created fails here.
  if (const Error err = client->Schema.Create(Context::Background())) {
    logger.Error().Err(err).Msg("无法创建数据库表");
    client->Close();
    return nullptr;
  }
  logger.Info().Msg("数据库初始化成功，已创建必要的表结构");
  return std::make_unique<ScheduleUsecase>(std::move(client).value(), logger);
}

Result<store::Schedule> ScheduleUsecase::CreateSchedule(const Context& ctx,
                                                        const store::Schedule& s) const {
  if (s.Creator.empty()) return Error("creator is required");
  // Every field is set, so the store's defaults never apply on this path.
  auto created = client_.Schedule.Create()
                     .SetName(s.Name)
                     .SetCreator(s.Creator)
                     .SetWeekDays(s.WeekDays)
                     .SetHour(s.Hour)
                     .SetMinute(s.Minute)
                     .SetOperation(s.Operation)
                     .SetEnabled(s.Enabled)
                     .SetAllowEditByOthers(s.AllowEditByOthers)
                     .SetNotifyViaServerChan(s.NotifyViaServerChan)
                     .Save(ctx);
  if (!created.ok()) return Wrap("failed to create schedule: ", created.error());
  return created;
}

Result<store::Schedule> ScheduleUsecase::GetSchedule(const Context& ctx, const Uuid& id) const {
  auto s = client_.Schedule.Get(ctx, id);
  if (!s.ok()) return Wrap("failed to get schedule: ", s.error());
  return s;
}

Result<std::vector<store::Schedule>> ScheduleUsecase::GetAllSchedules(const Context& ctx) const {
  auto all = client_.Schedule.Query().All(ctx);
  if (!all.ok()) return Wrap("failed to get all schedules: ", all.error());
  return all;
}

Result<std::vector<store::Schedule>> ScheduleUsecase::GetSchedulesByCreator(
    const Context& ctx, const std::string& creator) const {
  auto mine = client_.Schedule.Query().Where(store::schedule::Creator(creator)).All(ctx);
  if (!mine.ok()) return Wrap("failed to get schedules by creator: ", mine.error());
  return mine;
}

Result<store::Schedule> ScheduleUsecase::UpdateSchedule(const Context& ctx,
                                                        const store::Schedule& s,
                                                        std::string_view current_user) const {
  auto stored = GetSchedule(ctx, s.ID);
  if (!stored.ok()) return stored.error();
  const bool is_creator = current_user == stored->Creator;
  if (!is_creator && !stored->AllowEditByOthers)
    return Error("you don't have permission to edit this schedule");

  auto update = client_.Schedule.UpdateOneID(s.ID);
  update.SetName(s.Name)
      .SetWeekDays(s.WeekDays)
      .SetHour(s.Hour)
      .SetMinute(s.Minute)
      .SetOperation(s.Operation)
      .SetEnabled(s.Enabled)
      .SetNotifyViaServerChan(s.NotifyViaServerChan);
  // Only the creator decides whether others may edit; the creator itself is never rewritten.
  if (is_creator) update.SetAllowEditByOthers(s.AllowEditByOthers);
  auto saved = update.Save(ctx);
  if (!saved.ok()) return Wrap("failed to update schedule: ", saved.error());
  return saved;
}

Error ScheduleUsecase::DeleteSchedule(const Context& ctx, std::string_view current_user,
                                      const Uuid& id) const {
  auto stored = GetSchedule(ctx, id);
  if (!stored.ok()) return stored.error();
  // Allowing edits by others does not allow deleting.
  if (current_user != stored->Creator) return Error("only the creator can delete this schedule");
  if (const Error err = client_.Schedule.DeleteOneID(id).Exec(ctx))
    return Wrap("failed to delete schedule: ", err);
  return {};
}

Error ScheduleUsecase::SaveServerChanConfig(const Context& ctx,
                                            const store::ServerChanConfig& config) const {
  // Two saves that both found no row would each create one, and readers only ever see the
  // first: the read and the write happen under one lock.
  MutexLock lock(serverchan_mutex_);
  // The same four fields on either builder; the given record's id is not used.
  const auto setFields = [&config](auto& builder) -> auto& {
    return builder.SetEnabled(config.Enabled)
        .SetSendKey(config.SendKey)
        .SetOnTemplate(config.OnTemplate)
        .SetOffTemplate(config.OffTemplate);
  };
  auto first = client_.ServerChanConfig.Query().First(ctx);
  if (!first.ok()) {
    // Only a missing row means "create": after any other failure a new row would be one that
    // no reader looks at, and the save would be lost while reported as done.
    if (!store::IsNotFound(first.error()))
      return Wrap("failed to get serverchan config: ", first.error());
    auto create = client_.ServerChanConfig.Create();
    auto created = setFields(create).Save(ctx);
    if (!created.ok()) return Wrap("failed to create serverchan config: ", created.error());
    return {};
  }
  auto update = client_.ServerChanConfig.UpdateOneID(first->ID);
  auto updated = setFields(update).Save(ctx);
  if (!updated.ok()) return Wrap("failed to update serverchan config: ", updated.error());
  return {};
}

}  // namespace lumora::biz
