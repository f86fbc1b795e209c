#include "internal/handlers/notification.h"

#include "internal/handlers/schedule.h"
#include "internal/pkg/serverchan/serverchan.h"
#include "internal/pkg/time_text.h"
#include "internal/store/records.h"
#include "internal/store/schema/schema.h"

namespace lumora::handlers {

namespace {

// What a notification works with when no settings row can be read: disabled and without a
// key, so nothing is sent.
store::ServerChanConfig FallbackSettings() {
  store::ServerChanConfig c;
  c.Enabled = false;
  c.OnTemplate = std::string(store::schema::kDefaultOnTemplate);
  c.OffTemplate = std::string(store::schema::kDefaultOffTemplate);
  return c;
}

// The first settings row, or the fallback when it cannot be read for any reason (no use case,
// no row, a store error).
store::ServerChanConfig ReadSettings(const Context& ctx) {
  if (!scheduleUseCase) return FallbackSettings();
  auto row = scheduleUseCase->GetClient().ServerChanConfig.Query().First(ctx);
  return row ? std::move(*row) : FallbackSettings();
}

}  // namespace

void sendServerChanNotification(const Context& ctx, const zlog::Logger& logger,
                                const std::string& taskName, bool status) {
  const store::ServerChanConfig settings = ReadSettings(ctx);
  if (!settings.Enabled || settings.SendKey.empty()) return;

  auto pusher = serverchan::NewPusher(settings.SendKey, settings.OnTemplate, settings.OffTemplate);
  if (!pusher) {
    logger.Error().Err(pusher.error()).Msg("发送Server酱通知失败");
    return;
  }
  const serverchan::LEDContext data{TimeNow(), status, taskName};
  if (const Error err =
          status ? pusher->PushLedOpenNotify(data) : pusher->PushLedCloseNotify(data)) {
    logger.Error().Err(err).Msg("发送Server酱通知失败");
    return;
  }
  logger.Info().Str("任务名称", taskName).Bool("状态", status).Msg("发送Server酱通知成功");
}

}  // namespace lumora::handlers
