/*
 * Tests of the minute checker. Most tests drive RunCheck through Recorder's scripted ports on a
 * FixedClock and read the outcome back from a LogFile, so each test checks both the order of port
 * calls and the log lines. CheckTest keeps one CheckerState across its Check calls, so the
 * once-per-minute rule holds between checks within a test. One test runs the real device actions
 * against the fake platform. The last test drives StartChecker on a monotonic clock that the test
 * moves by hand.
 */
#include "internal/handlers/checker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/handlers/handler_test_util.h"
#include "internal/pkg/log_output.h"
#include "tests/support/fake_clocks.h"

namespace lumora::handlers {
namespace {

using namespace std::chrono;
using platform::ShutdownRequest;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StartsWith;
using testsupport::LocalTime;

// A logger writing its JSON lines into a temporary file; Entries() reads them back without
// their time and caller, the other keys in the order they were written.
class LogFile {
 public:
  // mkdtemp rewrites dir in place, and dir_ copies the result. The logger's console and error
  // outputs both go to /dev/null, so the log file is the only place its entries land.
  LogFile() {
    char dir[] = "/tmp/lumora-checker-XXXXXX";
    dir_ = mkdtemp(dir);
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger_ = std::make_unique<zlog::Logger>(
        zlog::NewLogger({.LogLevel = "info", .LogDir = dir_, .LogFileName = "app.log"},
                        {.console_fd = null_fd_, .error_fd = null_fd_}));
  }
  // Closes the /dev/null descriptor the logger wrote to, then removes the directory along with
  // app.log.
  ~LogFile() {
    close(null_fd_);
    std::filesystem::remove_all(dir_);
  }
  const zlog::Logger& logger() const { return *logger_; }

  // Each line is parsed as ordered_json so the keys keep their written order. time and caller are
  // dropped because they change from run to run. What is left is compared as a string, for example
  // {"level":"info","message":"do nothing"}.
  std::vector<std::string> Entries() const {
    std::ifstream in(dir_ + "/app.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::ordered_json::parse(line);
      entry.erase("time");
      entry.erase("caller");
      out.push_back(entry.dump());
    }
    return out;
  }

 private:
  std::string dir_;
  int null_fd_ = -1;
  std::unique_ptr<zlog::Logger> logger_;
};

// Monday 6 January 2025, 07:30 local time; every task below is due then unless it says not.
const system_clock::time_point kMonday0730 = LocalTime(2025, 1, 6, 7, 30);

// Builds a task due at kMonday0730: week days 1 to 5 include Monday (1), the hour is 7 and the
// minute is 30. It is enabled, and notification is on unless the caller passes false.
store::Schedule Task(std::string name, std::string operation, bool notify = true) {
  store::Schedule s;
  s.Name = std::move(name);
  s.Operation = store::schedule::Operation(std::move(operation));
  s.WeekDays = {1, 2, 3, 4, 5};
  s.Hour = 7;
  s.Minute = 30;
  s.Enabled = true;
  s.NotifyViaServerChan = notify;
  return s;
}

// Ports that record every call in one list, in order, and answer as scripted.
struct Recorder {
  std::vector<std::string> calls;
  // While more than one answer is queued, each read takes the front one and removes it. The last
  // answer is then given to every later read. For example, {error, tasks} makes the first read
  // fail and every read after it return tasks.
  std::vector<Result<std::vector<store::Schedule>>> reads;  // one per check, then the last
  // By default every action succeeds; tests replace this to fail or throw.
  std::function<Error(const std::string& call)> answer = [](const std::string&) { return Error(); };

  CheckerPorts Ports() {
    CheckerPorts ports;
    ports.get_all_schedules = [this](const Context& ctx) {
      // The checker must read the tasks under a context with no deadline.
      EXPECT_FALSE(ctx.Deadline().has_value());
      calls.push_back("read");
      auto r = reads.size() > 1 ? reads.front() : reads.at(0);
      if (reads.size() > 1) reads.erase(reads.begin());
      return r;
    };
    ports.set_led_status = [this](const Context&, bool on) {
      return Record(on ? "led on" : "led off");
    };
    ports.reboot = [this](const Context&) { return Record("reboot"); };
    ports.shutdown = [this](const Context&) { return Record("power off"); };
    ports.notify = [this](const Context&, const zlog::Logger&, const std::string& name,
                          bool status) {
      calls.push_back("notify " + name + (status ? " on" : " off"));
    };
    return ports;
  }
  // The call is recorded before the answer is asked for, so an answer that throws still leaves the
  // call in the list.
  Error Record(const std::string& call) {
    calls.push_back(call);
    return answer(call);
  }
};

class CheckTest : public testing::Test {
 protected:
  // state_ is shared by every Check in one test, so a second Check in the same local minute runs
  // nothing.
  void Check(const CheckerPorts& ports) { RunCheck(ports, log_.logger(), clock_, state_); }
  LogFile log_;
  testsupport::FixedClock clock_{kMonday0730};
  CheckerState state_;
};

// later (07:31) and disabled are not due. quiet runs but has notify off, so no notify call follows
// it. blink makes no device call and only logs "do nothing". The notify status is true for wake,
// and false for restart, night and dark. The reboot and power-off lines carry no 状态 key.
TEST_F(CheckTest, DueTasksRunInStoreOrderAndNotifyAfterSuccess) {
  store::Schedule later = Task("later", "on");
  later.Minute = 31;
  store::Schedule disabled = Task("disabled", "off");
  disabled.Enabled = false;
  Recorder r;
  r.reads = {std::vector<store::Schedule>{
      Task("wake", "on"), later, Task("quiet", "off", false), disabled, Task("restart", "reboot"),
      Task("blink", "blink"), Task("night", "shutdown"), Task("dark", "off")}};
  Check(r.Ports());
  EXPECT_THAT(r.calls, ElementsAre("read", "led on", "notify wake on", "led off", "reboot",
                                   "notify restart off", "power off", "notify night off", "led off",
                                   "notify dark off"));
  EXPECT_THAT(
      log_.Entries(),
      ElementsAre(R"({"level":"info","任务名称":"wake","状态":true,"message":"执行任务成功"})",
                  R"({"level":"info","任务名称":"quiet","状态":false,"message":"执行任务成功"})",
                  R"({"level":"info","任务名称":"restart","message":"重启调用成功"})",
                  R"({"level":"info","message":"do nothing"})",
                  R"({"level":"info","任务名称":"night","message":"关机调用成功"})",
                  R"({"level":"info","任务名称":"dark","状态":false,"message":"执行任务成功"})"));
}

TEST_F(CheckTest, AFailedActionIsLoggedSendsNothingAndTheNextTaskStillRuns) {
  struct Case {
    const char* operation;
    const char* call;
    bool throws;
    const char* entry;
  };
  const Case cases[] = {
      {"on", "led on", false,
       R"({"level":"error","error":"box said no","message":"执行任务失败"})"},
      {"off", "led off", false,
       R"({"level":"error","error":"box said no","message":"执行任务失败"})"},
      {"reboot", "reboot", false,
       R"({"level":"error","error":"box said no","message":"重启调用失败"})"},
      {"shutdown", "power off", false,
       R"({"level":"error","error":"box said no","message":"关机调用失败"})"},
      {"on", "led on", true, R"({"level":"error","error":"thrown","message":"执行任务失败"})"},
      {"reboot", "reboot", true, R"({"level":"error","error":"thrown","message":"重启调用失败"})"},
      {"shutdown", "power off", true,
       R"({"level":"error","error":"thrown","message":"关机调用失败"})"},
  };
  // Each case gets its own log, recorder and state, so no case inherits another's last run minute.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.operation) + (k.throws ? " throwing" : " failing"));
    LogFile log;
    Recorder r;
    r.reads = {std::vector<store::Schedule>{Task("first", k.operation), Task("second", "on")}};
    bool failed = false;
    // Only the first action fails or throws. Every later call succeeds, so the second task's LED
    // call and its notification go through.
    r.answer = [&](const std::string&) -> Error {
      if (failed) return {};
      failed = true;
      if (k.throws) throw std::runtime_error("thrown");
      return Error("box said no");
    };
    CheckerState state;
    RunCheck(r.Ports(), log.logger(), clock_, state);
    // The failed first task is followed by no notify call of its own.
    EXPECT_THAT(r.calls, ElementsAre("read", k.call, "led on", "notify second on"));
    EXPECT_THAT(log.Entries(),
                ElementsAre(k.entry, R"({"level":"info","任务名称":"second","状态":true,)"
                                     R"("message":"执行任务成功"})"));
  }
}

// The notifier's exception is logged as 发送Server酱通知失败, right after first's success line. second
// has notify off, so the throwing notifier is not called again.
TEST_F(CheckTest, ANotifierThatThrowsIsLoggedAndTheNextTaskStillRuns) {
  Recorder r;
  r.reads = {std::vector<store::Schedule>{Task("first", "on"), Task("second", "off", false)}};
  CheckerPorts ports = r.Ports();
  ports.notify = [](const Context&, const zlog::Logger&, const std::string&, bool) {
    throw std::runtime_error("renderer broke");
  };
  Check(ports);
  // No notify entries appear because the replaced notifier records nothing.
  EXPECT_THAT(r.calls, ElementsAre("read", "led on", "led off"));
  EXPECT_THAT(
      log_.Entries(),
      ElementsAre(R"({"level":"info","任务名称":"first","状态":true,"message":"执行任务成功"})",
                  R"({"level":"error","error":"renderer broke","message":"发送Server酱通知失败"})",
                  R"({"level":"info","任务名称":"second","状态":false,"message":"执行任务成功"})"));
}

// Both checks warn, not only the first: with no read, last_run never gets a minute, so the second
// check is not skipped.
TEST_F(CheckTest, WithoutAUseCaseEachCheckOnlyWarns) {
  Recorder r;
  CheckerPorts ports = r.Ports();
  ports.get_all_schedules = nullptr;
  Check(ports);
  Check(ports);
  EXPECT_THAT(r.calls, IsEmpty());
  const std::string warning = R"({"level":"warn","message":"定时任务服务未初始化，跳过检查"})";
  EXPECT_THAT(log_.Entries(), ElementsAre(warning, warning));
}

// The first read fails and leaves last_run empty, so the second check in the same minute reads
// again and runs wake. The third check moves to 07:31, because 07:30 has now run. Its throwing
// read is not in calls since the replaced lambda records nothing.
TEST_F(CheckTest, AFailedReadIsLoggedAndTheNextCheckReadsAgain) {
  Recorder r;
  r.reads = {Error("failed to get all schedules: database is locked"),
             std::vector<store::Schedule>{Task("wake", "on", false)}};
  CheckerPorts ports = r.Ports();
  Check(ports);
  Check(ports);
  // A read that throws (a failure's value read) counts as a failed read too (a minute later:
  // this one has run).
  clock_.Set(kMonday0730 + minutes(1));
  ports.get_all_schedules = [](const Context&) -> Result<std::vector<store::Schedule>> {
    throw std::logic_error("value of a failed result");
  };
  Check(ports);
  EXPECT_THAT(r.calls, ElementsAre("read", "read", "led on"));
  EXPECT_THAT(
      log_.Entries(),
      ElementsAre(R"({"level":"error","error":"failed to get all schedules: database is )"
                  R"(locked","message":"获取任务失败"})",
                  R"({"level":"info","任务名称":"wake","状态":true,"message":"执行任务成功"})",
                  R"({"level":"error","error":"value of a failed result","message":)"
                  R"("获取任务失败"})"));
}

// last_run is compared for equality, not order. After 07:31 has run, a clock stepped back to 07:30
// is a different minute and runs again. A later date with the same weekday and time also runs. A
// failed read keeps the earlier minute, so the next check within 07:30 that Wednesday still runs
// the task.
TEST_F(CheckTest, EachLocalMinuteRunsItsTasksOnce) {
  store::Schedule at0731 = Task("later", "off", false);
  at0731.Minute = 31;
  const std::vector<store::Schedule> tasks = {Task("wake", "on", false), at0731};
  struct Step {
    const char* what;
    system_clock::time_point at;
    bool read_fails;
    std::vector<std::string> calls;
  };
  const Step steps[] = {
      {"Monday 07:30:10", LocalTime(2025, 1, 6, 7, 30, 10), false, {"read", "led on"}},
      {"the same minute again", LocalTime(2025, 1, 6, 7, 30, 50), false, {}},
      {"and at its last second", LocalTime(2025, 1, 6, 7, 30, 59), false, {}},
      {"the next minute", LocalTime(2025, 1, 6, 7, 31, 0), false, {"read", "led off"}},
      {"the next minute again", LocalTime(2025, 1, 6, 7, 31, 40), false, {}},
      {"the clock stepped back a minute",
       LocalTime(2025, 1, 6, 7, 30, 20),
       false,
       {"read", "led on"}},
      {"the same time on Tuesday", LocalTime(2025, 1, 7, 7, 30, 20), false, {"read", "led on"}},
      {"the same time a week later", LocalTime(2025, 1, 14, 7, 30, 20), false, {"read", "led on"}},
      {"a failed read on Wednesday", LocalTime(2025, 1, 8, 7, 30, 0), true, {"read"}},
      {"ran nothing, so the minute's next check runs it",
       LocalTime(2025, 1, 8, 7, 30, 30),
       false,
       {"read", "led on"}},
      {"and no more", LocalTime(2025, 1, 8, 7, 30, 45), false, {}},
  };
  Recorder r;
  const CheckerPorts ports = r.Ports();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Ports captured a pointer to r, so clearing calls and resetting reads here change what the
    // next check sees.
    r.calls.clear();
    r.reads = {step.read_fails ? Result<std::vector<store::Schedule>>(Error("locked"))
                               : Result<std::vector<store::Schedule>>(tasks)};
    clock_.Set(step.at);
    Check(ports);
    EXPECT_THAT(r.calls, ElementsAreArray(step.calls));
  }
}

TEST_F(CheckTest, TheLocalClockIsReadOncePerCheck) {
  // A clock that moves on a minute at every reading: a second reading would miss the task.
  class MovingClock final : public Clock {
   public:
    // Each reading counts itself and moves one minute on: the first reading gives 07:30, the
    // second 07:31, where neither task is due.
    system_clock::time_point Now() const override {
      ++readings;
      return kMonday0730 + minutes(readings - 1);
    }
    mutable int readings = 0;
  } clock;
  Recorder r;
  r.reads = {std::vector<store::Schedule>{Task("a", "on", false), Task("b", "off", false)}};
  RunCheck(r.Ports(), log_.logger(), clock, state_);
  // Both tasks ran from a single reading of the clock.
  EXPECT_EQ(clock.readings, 1);
  EXPECT_THAT(r.calls, ElementsAre("read", "led on", "led off"));
}

// The real device actions against the fake platform: a task whose platform call hangs ends
// within the gateway's call deadline, and the next task runs.
class CheckOnPlatformTest : public FakePlatformTest {};

// ChangePowerLed hangs, so the LED action ends with DeadlineExceeded from the gateway's call
// deadline, within the test's 40 s bound. The reboot then succeeds and is the only task notified:
// hangs has notify off, and it failed.
TEST_F(CheckOnPlatformTest, AHungGatewayDelaysTheCheckButDoesNotStopIt) {
  fake_->Hang("ChangePowerLed");
  LogFile log;
  // A default CheckerPorts keeps SetLedStatus, Reboot and Shutdown as its actions.
  CheckerPorts ports;  // the real device actions
  ports.get_all_schedules = [](const Context&) -> Result<std::vector<store::Schedule>> {
    return std::vector<store::Schedule>{Task("hangs", "on", false), Task("restart", "reboot")};
  };
  std::vector<std::string> notified;
  ports.notify = [&](const Context&, const zlog::Logger&, const std::string& name, bool status) {
    notified.push_back(name + (status ? " on" : " off"));
  };
  testsupport::FixedClock clock(kMonday0730);
  testing::internal::CaptureStderr();
  const auto start = steady_clock::now();
  CheckerState state;
  RunCheck(ports, log.logger(), clock, state);
  EXPECT_LT(steady_clock::now() - start, seconds(40));
  // Plain lines are flushed before the capture is read, so SetLedStatus's error line is in it.
  FlushOutputs();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Error changing LED status to true: rpc error: code = "
                                 "DeadlineExceeded"));
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(entries[0], StartsWith(R"({"level":"error","error":"rpc error: code = )"
                                     R"(DeadlineExceeded)"));
  EXPECT_EQ(entries[1], R"({"level":"info","任务名称":"restart","message":"重启调用成功"})");
  EXPECT_THAT(fake_->ShutdownActions(), ElementsAre(ShutdownRequest::Reboot));
  EXPECT_THAT(notified, ElementsAre("restart off"));
}

// The checker thread on a clock that the test moves: ticks every 60 s from the start, a check
// that overruns gets one waiting tick, and a check that throws does not end the thread.
TEST(CheckerThreadTest, ChecksFollowTheTickerAndSurviveExceptions) {
  // The thread lives as long as the process, so what it uses does too.
  static auto* clock = new testsupport::ManualMonotonicClock();
  // Filled by the checker thread and read by the test, under mu; cv wakes the test after each
  // check.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> at;  // seconds after the start
  };
  static auto* seen = new Seen();
  const auto start = clock->Now();
  testing::internal::CaptureStderr();
  // The lambda captures only start. clock and seen are statics, reached without capture, so they
  // stay valid for the thread's whole life.
  StartChecker(*clock, [start] {
    const int at = static_cast<int>(duration_cast<seconds>(clock->Now() - start).count());
    {
      std::lock_guard lock(seen->mu);
      seen->at.push_back(at);
    }
    seen->cv.notify_all();
    // The check at 60 s moves the clock to 210 s and throws. The ticks at 120 and 180 fall inside
    // it and leave one waiting tick, which runs at 210 with no sleep.
    if (at == 60) {
      clock->Advance(seconds(150));  // this check takes 150 s
      throw std::runtime_error("check blew up");
    }
  });
  // Three wakes give four checks: 60 s, then 210 s at once from the waiting tick, then 240 s and
  // 300 s on the 60 s grid from the start.
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(clock->WakeNextSleeper());
  std::unique_lock lock(seen->mu);
  // Waits up to 30 real seconds for the fourth check to record itself.
  ASSERT_TRUE(seen->cv.wait_for(lock, seconds(30), [] { return seen->at.size() >= 4; }));
  EXPECT_THAT(seen->at, ElementsAreArray({60, 210, 240, 300}));
  lock.unlock();
  // The check at 300 s has ended once the thread sleeps again.
  ASSERT_TRUE(clock->WaitForSleeper());
  // The exception from the 60 s check was reported on standard error; the flush makes sure that
  // line is in the capture.
  FlushOutputs();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("checker: a check ended with an exception: check blew up"));
}

}  // namespace
}  // namespace lumora::handlers
