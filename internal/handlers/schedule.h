// The timed tasks over HTTP: the process's one schedule use case (scheduleUseCase, made once
// at start-up by InitScheduleUseCase) and the handlers of "/api/schedules" (GET: list, POST:
// create) and "/api/schedules/:id" (PUT: edit, DELETE: delete).
//
// Every handler answers in this order: 500 {"error": "定时任务服务未初始化"} without a use case;
// 401 {"error": "未授权"} without a user; then its own checks (the id, then the body, then the
// name's length) and the use case's answer. The requesting user is the "x-qv-user-id" header, else
// the session's "user_id", else the uid that the platform's QueryUserInfo gives for an empty uid;
// the platform connection opened for that look-up lives until the handler has answered. The list
// holds the user's own tasks, then the tasks of others that allow edits by others, each in the
// store's order.
//
// Thread-safety: scheduleUseCase is written once, before the checker thread and the server
// start, and only read afterwards; the handlers keep no state of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/biz/schedule.h"
#include "internal/pkg/http/context.h"
#include "internal/pkg/zlog/zlog.h"

namespace lumora::handlers {

// The schedule use case; nullptr when making it failed (or before start-up made it).
extern std::unique_ptr<biz::ScheduleUsecase> scheduleUseCase;
extern std::once_flag schOnce;

// The answer of every user of the use case while there is none.
inline constexpr char kUseCaseMissing[] = "定时任务服务未初始化";

// The most characters (code points) a task's name may have when it is created or changed;
// a longer one is answered 400 {"error": "任务名称过长"} and nothing is stored. Names stored
// before there was a bound load, list and run as they are.
inline constexpr size_t kMaxTaskNameLength = 256;

// Makes scheduleUseCase on the database file at path, on the first call only; then writes
// "成功初始化scheduleUseCase" or "初始化scheduleUseCase失败" on the plain channel.
void InitScheduleUseCase(std::string_view path, const zlog::Logger& logger);

// The use case, or nullptr after answering 500 {"error": "定时任务服务未初始化"}.
const biz::ScheduleUsecase* RequireScheduleUseCase(http::RequestContext& c);

void GetSchedules(http::RequestContext& c);
void CreateSchedule(http::RequestContext& c);
void UpdateSchedule(http::RequestContext& c);
void DeleteSchedule(http::RequestContext& c);

}  // namespace lumora::handlers
