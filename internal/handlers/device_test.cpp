/*
 * Tests of the device actions against the fake platform from FakePlatformTest. They cover the
 * values sent, the rpc error strings returned for refused calls, the plain lines written to
 * standard error, the time bounds when the platform is down or hangs, and the fake's announcements
 * of answered shutdowns.
 */
#include "internal/handlers/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "internal/handlers/handler_test_util.h"
#include "internal/handlers/led.h"
#include "internal/pkg/log_output.h"

namespace lumora::handlers {
namespace {

using platform::ShutdownRequest;
using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

class DeviceTest : public FakePlatformTest {
 protected:
  // Runs fn with standard error captured; returns what it wrote there.
  template <class Fn>
  static std::string Stderr(Fn&& fn) {
    testing::internal::CaptureStderr();
    fn();
    FlushOutputs();
    return testing::internal::GetCapturedStderr();
  }
};

// The cache is set to off first. After the device turns the fake's LED on, ledStatus is still off,
// which shows the action never wrote it.
TEST_F(DeviceTest, ActionsSendTheirValuesAndLeaveTheCachedLedAlone) {
  {
    std::lock_guard lock(ledMutex);
    ledStatus = false;
  }
  Error err;
  EXPECT_THAT(Stderr([&] { err = SetLedStatus(Context::Background(), true); }),
              EndsWith(" LED status changed to: true\n"));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(fake_->Led());
  EXPECT_THAT(Stderr([&] { err = SetLedStatus(Context::Background(), false); }),
              EndsWith(" LED status changed to: false\n"));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fake_->Led());
  EXPECT_THAT(fake_->LedChanges(), ElementsAre(true, false));

  // Reboot and power-off say nothing on standard error.
  EXPECT_EQ(Stderr([&] { err = Reboot(Context::Background()); }), "");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Stderr([&] { err = Shutdown(Context::Background()); }), "");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(fake_->ShutdownActions(),
              ElementsAre(ShutdownRequest::Reboot, ShutdownRequest::Poweroff));

  // Only the device actions' calls reached the platform: no state query, no cache update.
  EXPECT_THAT(fake_->Calls("QueryInfo"), IsEmpty());
  std::lock_guard lock(ledMutex);
  EXPECT_FALSE(ledStatus);
}

// Reboot and power-off both go through the Shutdown call, so one scripted failure refuses both.
// The fake still records each refused call's action.
TEST_F(DeviceTest, RefusedCallsAreReturned) {
  fake_->Fail("ChangePowerLed", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
  fake_->Fail("Shutdown", grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "busy"));
  Error err;
  EXPECT_THAT(Stderr([&] { err = SetLedStatus(Context::Background(), true); }),
              EndsWith(" Error changing LED status to true: rpc error: code = PermissionDenied "
                       "desc = refused\n"));
  EXPECT_EQ(err.message(), "rpc error: code = PermissionDenied desc = refused");
  // A refused LED call leaves the fake's LED off.
  EXPECT_FALSE(fake_->Led());
  EXPECT_EQ(Reboot(Context::Background()).message(),
            "rpc error: code = FailedPrecondition desc = busy");
  EXPECT_EQ(Shutdown(Context::Background()).message(),
            "rpc error: code = FailedPrecondition desc = busy");
  EXPECT_THAT(fake_->ShutdownActions(),
              ElementsAre(ShutdownRequest::Reboot, ShutdownRequest::Poweroff));
}

// With the platform stopped, each action fails at connect. All three together must finish in under
// 10 s.
TEST_F(DeviceTest, APlatformThatIsDownFailsEachActionWithinTheConnectBound) {
  StopPlatform();
  const auto start = steady_clock::now();
  Error led, reboot, shutdown;
  const std::string said = Stderr([&] {
    led = SetLedStatus(Context::Background(), true);
    reboot = Reboot(Context::Background());
    shutdown = Shutdown(Context::Background());
  });
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  for (const Error* e : {&led, &reboot, &shutdown})
    EXPECT_THAT(e->message(), StartsWith("failed to connect to platform gateway"));
  // One line, from the LED action; reboot and power-off fail without a word.
  EXPECT_THAT(said, HasSubstr(" Error creating API gateway: failed to connect"));
  // The count of newlines pins the output to the LED action's single line.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Reboot is used because it goes through the hung Shutdown call. It returns DeadlineExceeded in
// under 30 s.
TEST_F(DeviceTest, AHungGatewayEndsWithinTheCallDeadline) {
  fake_->Hang("Shutdown");
  const auto start = steady_clock::now();
  const Error err = Reboot(Context::Background());
  const auto took = steady_clock::now() - start;
  EXPECT_THAT(err.message(), StartsWith("rpc error: code = DeadlineExceeded"));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Uses a fake of its own, outside the fixture. The failure is scripted for one call only, so the
// first Reboot is refused and the second answered. on_shutdown saw only the two answered calls,
// while ShutdownActions records all three.
TEST(FakePlatformShutdownTest, AnAnsweredShutdownIsAnnouncedWithItsAction) {
  std::mutex mu;
  std::vector<ShutdownRequest::Action> announced;
  auto fake = fakeplatform::FakePlatform::Start({.on_shutdown = [&](ShutdownRequest::Action a) {
    std::lock_guard lock(mu);
    announced.push_back(a);
  }});
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // Points the device actions at this fake through the gateway's address variable.
  setenv(platform::kGatewayAddressEnv, (*fake)->address().c_str(), 1);
  EXPECT_TRUE(Shutdown(Context::Background()).ok());
  (*fake)->Fail("Shutdown", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1);
  EXPECT_FALSE(Reboot(Context::Background()).ok());
  EXPECT_TRUE(Reboot(Context::Background()).ok());
  unsetenv(platform::kGatewayAddressEnv);
  (*fake)->Stop();
  EXPECT_THAT(announced, ElementsAre(ShutdownRequest::Poweroff, ShutdownRequest::Reboot));
  EXPECT_THAT(
      (*fake)->ShutdownActions(),
      ElementsAre(ShutdownRequest::Poweroff, ShutdownRequest::Reboot, ShutdownRequest::Reboot));
}

}  // namespace
}  // namespace lumora::handlers
