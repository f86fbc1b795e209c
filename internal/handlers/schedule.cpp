#include "internal/handlers/schedule.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/handlers/schedule_convert.h"
#include "internal/pkg/text.h"
#include "internal/pkg/uuid.h"
#include "internal/pkg/zlog/plain.h"
#include "internal/platform/gateway.h"

namespace lumora::handlers {

std::unique_ptr<biz::ScheduleUsecase> scheduleUseCase;
std::once_flag schOnce;

void InitScheduleUseCase(std::string_view path, const zlog::Logger& logger) {
  std::call_once(schOnce, [&] {
    scheduleUseCase = biz::NewScheduleUseCase(path, logger);
    zlog::Plain(scheduleUseCase ? "成功初始化scheduleUseCase" : "初始化scheduleUseCase失败");
  });
}

namespace {

void answerError(http::RequestContext& c, int status, std::string text) {
  c.JSON(status, nlohmann::json{{"error", std::move(text)}});
}

// What every handler needs before its own checks: the use case and the requesting user.
struct Caller {
  const biz::ScheduleUsecase* uc = nullptr;
  std::string user;
  // Opened when the platform had to name the user; it stays open until the handler answered.
  std::optional<platform::APIGateway> gateway;
};

// Fills caller, or answers 500 (no use case) or 401 (no user) and gives false.
bool identify(http::RequestContext& c, Caller& caller) {
  caller.uc = RequireScheduleUseCase(c);
  if (!caller.uc) return false;
  if (const std::string_view header = c.headers().Get("x-qv-user-id"); !header.empty()) {
    caller.user = header;
    return true;
  }
  if (const std::string* session_user = c.Get("user_id"); session_user && !session_user->empty()) {
    caller.user = *session_user;
    return true;
  }
  auto opened = platform::NewAPIGateway(c.context());
  if (opened.ok()) {
    caller.gateway.emplace(std::move(opened).value());
    // An empty uid asks the platform who is calling.
    auto info = caller.gateway->Users().QueryUserInfo(c.context(), platform::UserID());
    if (info.ok() && !info->uid().empty()) {
      caller.user = info->uid();
      return true;
    }
  }
  answerError(c, 401, "未授权");
  return false;
}

// The path's task id, or nullopt after answering 400.
std::optional<Uuid> pathId(http::RequestContext& c) {
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) {
    answerError(c, 400, "无效的任务ID");
    return std::nullopt;
  }
  return id.value();
}

// The task that the body asks for, with user as its creator, or nullopt after answering 400:
// a body that is no JSON object (the reader's message), or a name that is too long.
std::optional<store::Schedule> requestedSchedule(http::RequestContext& c, const std::string& user) {
  auto body = readJsonObject(c.body());
  if (!body.ok()) {
    answerError(c, 400, body.error().message());
    return std::nullopt;
  }
  store::Schedule s = convertToEntSchedule(*body, user);
  if (CharacterCount(s.Name) > kMaxTaskNameLength) {
    answerError(c, 400, "任务名称过长");
    return std::nullopt;
  }
  return s;
}

}  // namespace

const biz::ScheduleUsecase* RequireScheduleUseCase(http::RequestContext& c) {
  if (!scheduleUseCase) answerError(c, 500, kUseCaseMissing);
  return scheduleUseCase.get();
}

void GetSchedules(http::RequestContext& c) {
  Caller caller;
  if (!identify(c, caller)) return;
  const Context ctx = Context::Background();
  auto mine = caller.uc->GetSchedulesByCreator(ctx, caller.user);
  if (!mine.ok()) return answerError(c, 500, "获取任务失败: " + mine.error().message());
  auto all = caller.uc->GetAllSchedules(ctx);
  if (!all.ok()) return answerError(c, 500, "获取任务失败: " + all.error().message());

  // Written as text straight from the records: the heaviest reply of the service.
  std::string list = "[";
  // Every task listed is one of all: the caller's own, then the others' that they may edit.
  list.reserve(320 * all->size() + 2);
  const auto add = [&list](const store::Schedule& s) {
    if (list.size() > 1) list += ',';
    appendFrontendSchedule(list, s);
  };
  for (const store::Schedule& s : *mine) add(s);
  for (const store::Schedule& s : *all)
    if (s.Creator != caller.user && s.AllowEditByOthers) add(s);
  list += ']';
  c.Data(200, "application/json; charset=utf-8", std::move(list));
}

void CreateSchedule(http::RequestContext& c) {
  Caller caller;
  if (!identify(c, caller)) return;
  const auto task = requestedSchedule(c, caller.user);
  if (!task) return;
  auto created = caller.uc->CreateSchedule(Context::Background(), *task);
  if (!created.ok()) return answerError(c, 500, "创建任务失败: " + created.error().message());
  c.JSON(201, convertToFrontendSchedule(*created));
}

void UpdateSchedule(http::RequestContext& c) {
  Caller caller;
  if (!identify(c, caller)) return;
  const auto id = pathId(c);
  if (!id) return;
  auto change = requestedSchedule(c, caller.user);
  if (!change) return;
  change->ID = *id;
  auto updated = caller.uc->UpdateSchedule(Context::Background(), *change, caller.user);
  if (!updated.ok()) return answerError(c, 500, "更新任务失败: " + updated.error().message());
  c.JSON(200, convertToFrontendSchedule(*updated));
}

void DeleteSchedule(http::RequestContext& c) {
  Caller caller;
  if (!identify(c, caller)) return;
  const auto id = pathId(c);
  if (!id) return;
  if (const Error err = caller.uc->DeleteSchedule(Context::Background(), caller.user, *id))
    return answerError(c, 500, "删除任务失败: " + err.message());
  c.JSON(200, nlohmann::json{{"message", "任务已删除"}});
}

}  // namespace lumora::handlers
