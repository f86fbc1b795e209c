/*
 * Tests the LED handlers against the fake platform, calling each handler directly through Serve or
 * on its own RequestContext. Each test resets the global cache to off and drives the fake's
 * reported LED state and failures. It then checks the reply, the cache, the fake's own LED and the
 * list of change requests the fake received. InitLedStatus is checked through the logger's file
 * and the captured standard error.
 */
#include "internal/handlers/led.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/handlers/handler_test_util.h"

namespace lumora::handlers {
namespace {

using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

class LedTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    // ledStatus outlives each test, so SetUp puts it back to off under its mutex.
    std::lock_guard lock(ledMutex);
    ledStatus = false;
  }
  static bool Cached() {
    std::lock_guard lock(ledMutex);
    return ledStatus;
  }
};

TEST_F(LedTest, StatusIsReadAndTheSwitchTogglesFromTheAppliancesState) {
  fake_->SetLed(true);
  auto status = Serve(GetLedStatus, "/api/led-status");
  EXPECT_EQ(status.status(), 200);
  EXPECT_EQ(status.reply_body(), R"({"status":true})");
  EXPECT_TRUE(Cached());

  // "turn" asks for on; the LED is on, so it goes off.
  testing::internal::CaptureStderr();
  // The handler's plain line goes to standard error, where only its ending is checked.
  auto off = Serve(LedControl, "/ledcontrol?turn=on");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith(" led is on, turning off\n"));
  EXPECT_EQ(off.status(), 200);
  EXPECT_EQ(off.reply_body(), R"({"status":false})");
  EXPECT_FALSE(fake_->Led());
  EXPECT_FALSE(Cached());

  // Switched behind the cache's back (a timed task): the switch goes from the present state.
  fake_->SetLed(true);
  testing::internal::CaptureStderr();
  auto again = Serve(LedControl, "/ledcontrol");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith(" led is on, turning off\n"));
  EXPECT_EQ(again.reply_body(), R"({"status":false})");

  testing::internal::CaptureStderr();
  auto on = Serve(LedControl, "/ledcontrol");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith(" led is off, turning on\n"));
  EXPECT_EQ(on.reply_body(), R"({"status":true})");
  EXPECT_TRUE(fake_->Led());
  EXPECT_TRUE(Cached());
  // Three changes were sent: off from on, off again after the fake was set back on, then on from
  // off.
  EXPECT_THAT(fake_->LedChanges(), ElementsAre(false, false, true));
  for (const auto* c : {&status, &off, &again, &on}) EXPECT_THAT(c->errors(), IsEmpty());
}

TEST_F(LedTest, PlatformFailuresAnswerAnEmpty500AndSwitchNothing) {
  struct Case {
    const char* what;
    const char* failing;  // the call that fails; "" when the platform is down
    bool status_read_fails;
    // The change requests the fake receives, in order.
    std::vector<bool> changes_sent;
  };
  const Case cases[] = {
      {"state query fails", "QueryInfo", true, {}},
      {"change refused", "ChangePowerLed", false, {false}},
      {"platform down", "", true, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // SetUp runs again for each case, giving a new fake platform at a new address and the cache
    // back at off, so no case sees another's failure.
    SetUp();
    fake_->SetLed(true);
    // The successful read makes the cache true before anything fails.
    ASSERT_EQ(Serve(GetLedStatus, "/api/led-status").status(), 200);
    const std::string failing = k.failing;
    if (failing.empty())
      StopPlatform();
    else
      fake_->Fail(failing, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused"));

    const auto start = steady_clock::now();
    auto control = Serve(LedControl, "/ledcontrol");
    auto status = Serve(GetLedStatus, "/api/led-status");
    // Within the connect bound even when nothing listens.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
    std::vector<http::RequestContext*> failed{&control};
    if (k.status_read_fails)
      failed.push_back(&status);
    else
      EXPECT_EQ(status.reply_body(), R"({"status":true})");  // the unchanged state
    for (auto* c : failed) {
      EXPECT_EQ(c->status(), 500);
      EXPECT_EQ(c->reply_body(), "");
      ASSERT_THAT(c->errors(), SizeIs(1));
      EXPECT_THAT(c->errors()[0], HasSubstr(failing.empty() ? "failed to connect" : "refused"));
    }
    // The cache stays true: the read above set it, and no failing path writes to it.
    EXPECT_TRUE(Cached());
    // The fake's own state is checked only while it runs; a stopped fake is left out.
    if (!failing.empty()) {
      EXPECT_TRUE(fake_->Led());
      // A refused change still reaches the fake, sent as off since the LED was on; a failed query
      // sends nothing.
      EXPECT_EQ(fake_->LedChanges(), k.changes_sent);
    }
  }
}

TEST_F(LedTest, SwitchesThatReadTheSameStateSendTheSameNewState) {
  // Both state queries are answered only once both have arrived, so both read "off".
  fake_->Gather("QueryInfo", 2);
  http::RequestContext first("GET", "/ledcontrol"), second("GET", "/ledcontrol");
  std::thread a([&] { LedControl(first); });
  std::thread b([&] { LedControl(second); });
  a.join();
  b.join();
  // Each switch read off and asked for on, so both answer true and the fake receives two changes,
  // both on.
  EXPECT_EQ(first.reply_body(), R"({"status":true})");
  EXPECT_EQ(second.reply_body(), R"({"status":true})");
  EXPECT_THAT(fake_->LedChanges(), ElementsAre(true, true));
  EXPECT_TRUE(fake_->Led());
  EXPECT_TRUE(Cached());
}

class InitLedStatusTest : public LedTest {
 protected:
  void SetUp() override {
    LedTest::SetUp();
    // Each test gets a fresh directory for the logger's file, removed with everything in it at
    // TearDown.
    char tmpl[] = "/tmp/lumora-led-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    null_fd_ = open("/dev/null", O_WRONLY);
  }
  void TearDown() override {
    close(null_fd_);
    std::filesystem::remove_all(dir_);
    LedTest::TearDown();
  }

  // Runs InitLedStatus with a logger whose file is read back: the JSON lines it wrote.
  std::string Init() {
    zlog::LogConfig config{.LogLevel = "info", .LogDir = dir_, .LogFileName = "app.log"};
    zlog::Logger logger = zlog::NewLogger(config, {.console_fd = null_fd_, .error_fd = null_fd_});
    InitLedStatus(Context::Background(), logger);
    std::ifstream in(dir_ + "/app.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  int null_fd_ = -1;
};

TEST_F(InitLedStatusTest, SuccessSetsTheCache) {
  fake_->SetLed(true);
  testing::internal::CaptureStderr();
  // Success writes nothing to the log file; the initial state is printed as a plain line on
  // standard error.
  EXPECT_EQ(Init(), "");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith(" LED status initialized: true\n"));
  EXPECT_TRUE(Cached());
}

TEST_F(InitLedStatusTest, FailuresAreLoggedAndLeaveTheCacheOff) {
  fake_->SetLed(true);
  fake_->Fail("QueryInfo", grpc::Status(grpc::StatusCode::UNAVAILABLE, "box busy"));
  std::string log = Init();
  EXPECT_THAT(log, HasSubstr(R"({"level":"error","error":"rpc error: code = Unavailable desc = )"
                             R"(box busy","time":)"));
  EXPECT_THAT(log, HasSubstr(R"("message":"Error querying box info for LED status )"
                             R"(initialization"})"));
  // LedTest::SetUp left the cache off, and a failed query leaves it there.
  EXPECT_FALSE(Cached());

  StopPlatform();
  // The first run's file is removed so that the second read holds only the gateway failure.
  std::filesystem::remove(dir_ + "/app.log");
  log = Init();
  EXPECT_THAT(log, HasSubstr(R"({"level":"error","error":"failed to connect)"));
  EXPECT_THAT(log, HasSubstr(R"("message":"Error creating API gateway for LED status )"
                             R"(initialization"})"));
  EXPECT_FALSE(Cached());
}

}  // namespace
}  // namespace lumora::handlers
