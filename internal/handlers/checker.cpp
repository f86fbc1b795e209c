/*
 * Runs the stored tasks on a timer. StartChecker starts a detached thread that waits on a ticker
 * and calls checkSchedules on each tick. checkSchedules builds the ports from the current use case
 * and the notifier, then calls RunCheck. RunCheck reads all tasks at most once per local minute
 * and runs each task that is due. On and Off set the LED status, Reboot and Shutdown call their
 * ports, each success is logged and may be notified, and failures and exceptions are logged
 * without stopping the loop. The CheckerState owned by the thread's callback carries the last
 * minute run from one tick to the next.
 */
#include "internal/handlers/checker.h"

#include <exception>
#include <string_view>
#include <thread>

#include "internal/handlers/notification.h"
#include "internal/handlers/schedule.h"
#include "internal/pkg/ticker.h"
#include "internal/pkg/zlog/plain.h"

namespace lumora::handlers {

namespace {

// Field keys used on the success log entries.
constexpr std::string_view kTaskName = "任务名称";
constexpr std::string_view kState = "状态";

// The text of the exception being handled.
std::string CurrentExceptionText() {
  // Rethrows the exception currently being handled. It must be called only from inside a catch
  // block, since `throw;` with no active exception calls std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The failure entry of a task's operation.
void LogFailure(const zlog::Logger& logger, const store::schedule::Operation& op,
                const Error& err) {
  namespace schedule = store::schedule;
  // Reboot and Shutdown have their own messages; every other operation gets the generic one.
  const std::string_view message = op == schedule::OperationReboot     ? "重启调用失败"
                                   : op == schedule::OperationShutdown ? "关机调用失败"
                                                                       : "执行任务失败";
  logger.Error().Err(err).Msg(message);
}

// The notification of a task whose action succeeded, when the task asks for one. The notifier
// logs its own failures; an exception from it is logged the same way.
void Notify(const CheckerPorts& ports, const zlog::Logger& logger, const Context& ctx,
            const store::Schedule& task, bool status) {
  // Nothing is sent unless the task asks for it and a notifier is set.
  if (!task.NotifyViaServerChan || !ports.notify) return;
  try {
    ports.notify(ctx, logger, task.Name, status);
  } catch (...) {
    logger.Error().Err(Error(CurrentExceptionText())).Msg("发送Server酱通知失败");
  }
}

void RunTask(const CheckerPorts& ports, const zlog::Logger& logger, const Context& ctx,
             const store::Schedule& task) {
  namespace schedule = store::schedule;
  const schedule::Operation& op = task.Operation;
  // On maps to status true and Off to false. The same status goes to the LED port, the log entry
  // and the notification.
  if (op == schedule::OperationOn || op == schedule::OperationOff) {
    const bool status = op == schedule::OperationOn;
    if (Error err = ports.set_led_status(ctx, status)) return LogFailure(logger, op, err);
    logger.Info().Str(kTaskName, task.Name).Bool(kState, status).Msg("执行任务成功");
    return Notify(ports, logger, ctx, task, status);
  }
  if (op == schedule::OperationReboot || op == schedule::OperationShutdown) {
    const bool reboot = op == schedule::OperationReboot;
    if (Error err = (reboot ? ports.reboot : ports.shutdown)(ctx))
      return LogFailure(logger, op, err);
    logger.Info().Str(kTaskName, task.Name).Msg(reboot ? "重启调用成功" : "关机调用成功");
    // Reboot and power-off put the light out: the light-off texts.
    return Notify(ports, logger, ctx, task, false);
  }
  // Any other operation is logged and skipped, with no notification.
  logger.Info().Msg("do nothing");
}

}  // namespace

void RunCheck(const CheckerPorts& ports, const zlog::Logger& logger, const Clock& clock,
              CheckerState& state) {
  // last_run is left unchanged, so the next tick tries again once a source exists.
  if (!ports.get_all_schedules) {
    logger.Warn().Msg("定时任务服务未初始化，跳过检查");
    return;
  }
  const LocalMinute now = LocalMinuteOf(clock.Now());
  // If two ticks fall within 07:30, the second one returns here, so each minute runs at most once.
  if (state.last_run == now) return;
  const Context ctx = Context::Background();
  auto tasks = [&]() -> Result<std::vector<store::Schedule>> {
    try {
      return ports.get_all_schedules(ctx);
    } catch (...) {
      return Error(CurrentExceptionText());
    }
  }();
  // On a failed read, last_run stays old, so a later tick in the same minute retries.
  if (!tasks) {
    logger.Error().Err(tasks.error()).Msg("获取任务失败");
    return;
  }
  // Set before any task runs, so a failing or throwing task is not run again within the same
  // minute.
  state.last_run = now;
  for (const store::Schedule& task : *tasks) {
    if (!IsDue(task, now)) continue;
    // An exception is the task's failure; the next task still runs.
    try {
      RunTask(ports, logger, ctx, task);
    } catch (...) {
      LogFailure(logger, task.Operation, Error(CurrentExceptionText()));
    }
  }
}

void checkSchedules(const zlog::Logger& logger, CheckerState& state, const Clock& clock) {
  CheckerPorts ports;
  // Reads the use case on every check, so one set up after the scheduler starts is still picked
  // up.
  if (const biz::ScheduleUsecase* usecase = scheduleUseCase.get())
    ports.get_all_schedules = [usecase](const Context& ctx) {
      return usecase->GetAllSchedules(ctx);
    };
  ports.notify = sendServerChanNotification;
  RunCheck(ports, logger, clock, state);
}

void InitScheduler(const zlog::Logger& logger, const SchedulerClocks& clocks) {
  // The state lives in the mutable callback on the checker thread and persists across checks.
  StartChecker(*clocks.ticks, [logger, wall = clocks.wall, state = CheckerState()]() mutable {
    checkSchedules(logger, state, *wall);
  });
}

void StartChecker(const MonotonicClock& clock, std::function<void()> check) {
  // The grid starts here, not when the thread gets going.
  Ticker ticker(clock, kCheckPeriod);
  std::thread([ticker, check = std::move(check)]() mutable {
    for (;;) {
      ticker.Wait();
      // An exception from a check is printed and the loop goes on. The inner try keeps a failure
      // in printing from escaping the thread function, where it would call std::terminate.
      try {
        check();
      } catch (...) {
        try {
          zlog::Plainf("checker: a check ended with an exception: {}", CurrentExceptionText());
        } catch (...) {
        }
      }
    }
  }).detach();
}

}  // namespace lumora::handlers
