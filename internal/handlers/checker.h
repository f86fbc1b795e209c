// The minute checker: one background thread that once a minute reads every timed task, runs
// those due at the current local weekday, hour and minute (LED on or off, reboot, power off),
// and after an action that succeeded asks for the task's push notification.
//
// The checker keeps nothing between checks but the local minute whose tasks it last ran
// (CheckerState): a check that falls in that same minute runs nothing, so a check held past
// the next tick, followed at once by the waiting one, cannot run a task twice. A minute that no
// check falls in is not made up. Tasks of one check run one after another in the store's
// order; a failure is logged and the check goes on with the next task. Nothing ends
// the thread: an exception from a task's action, from reading the tasks or from the
// notification is logged as that step's failure, and anything else that escapes a check is
// reported on the plain channel before the next tick.
//
// Thread-safety: InitScheduler starts the one checker thread; RunCheck and checkSchedules
// touch only what their ports and the logger make safe to share, and the state that their
// caller gives them and keeps to itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/device.h"
#include "internal/handlers/due.h"
#include "internal/pkg/clock.h"
#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/pkg/zlog/zlog.h"
#include "internal/store/records.h"

namespace lumora::handlers {

inline constexpr std::chrono::seconds kCheckPeriod{60};

// What a check reaches beyond itself: the tasks, the device actions and the notifier.
// The service's own are the defaults; tests pass recording fakes.
struct CheckerPorts {
  // Every task in the store's order; empty when there is no schedule use case.
  std::function<Result<std::vector<store::Schedule>>(const Context&)> get_all_schedules;
  std::function<Error(const Context&, bool status)> set_led_status = SetLedStatus;
  std::function<Error(const Context&)> reboot = Reboot;
  std::function<Error(const Context&)> shutdown = Shutdown;
  std::function<void(const Context&, const zlog::Logger&, const std::string& taskName, bool status)>
      notify;
};

// What the checker carries from one check to the next.
struct CheckerState {
  // The minute whose tasks were last read and run; none before the first such check. A check
  // whose read failed ran nothing and leaves it as it was.
  std::optional<LocalMinute> last_run;
};

// One check: the tasks due at the local minute that clock shows, run through ports, each
// step under a background context; nothing when state says that minute has run already.
void RunCheck(const CheckerPorts& ports, const zlog::Logger& logger, const Clock& clock,
              CheckerState& state);

// One check of the service: the process's schedule use case (a warning when there is none),
// the device actions and the push notifier.
void checkSchedules(const zlog::Logger& logger, CheckerState& state,
                    const Clock& clock = SystemClock());

// The clocks of the checker: the ticker's and the one the tasks' minute is read from.
struct SchedulerClocks {
  const MonotonicClock* ticks = &SteadyClock();
  const Clock* wall = &SystemClock();
};

// Starts the checker thread of the service (checkSchedules at every tick, the first one
// kCheckPeriod from now, with one CheckerState that the thread keeps) and returns at once.
// The clocks must outlive the process.
void InitScheduler(const zlog::Logger& logger, const SchedulerClocks& clocks = {});

// Starts the checker thread and returns at once: a ticker of kCheckPeriod on clock (the first
// tick one period from now), and check at every tick; checks never overlap (see Ticker).
void StartChecker(const MonotonicClock& clock, std::function<void()> check);

}  // namespace lumora::handlers
