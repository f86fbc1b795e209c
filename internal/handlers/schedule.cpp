#include "internal/handlers/schedule.h"

#include <nlohmann/json.hpp>

#include "internal/pkg/zlog/plain.h"

namespace lumora::handlers {

std::unique_ptr<biz::ScheduleUsecase> scheduleUseCase;
std::once_flag schOnce;

void InitScheduleUseCase(std::string_view path, const zlog::Logger& logger) {
  std::call_once(schOnce, [&] {
    scheduleUseCase = biz::NewScheduleUseCase(path, logger);
    zlog::Plain(scheduleUseCase ? "成功初始化scheduleUseCase" : "初始化scheduleUseCase失败");
  });
}

const biz::ScheduleUsecase* RequireScheduleUseCase(http::RequestContext& c) {
  if (!scheduleUseCase) c.JSON(500, nlohmann::json{{"error", kUseCaseMissing}});
  return scheduleUseCase.get();
}

}  // namespace lumora::handlers
