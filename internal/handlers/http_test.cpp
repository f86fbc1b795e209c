// The LED and user-information routes over real HTTP on loopback, with the access log layer in
// front, against the fake platform.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/handlers/handler_test_util.h"
#include "internal/handlers/led.h"
#include "internal/handlers/userinfo.h"
#include "internal/pkg/http/access_log.h"
#include "internal/pkg/http/router.h"
#include "internal/pkg/log_output.h"
#include "tests/support/http_client.h"

namespace lumora::handlers {
namespace {

using testing::HasSubstr;
using testsupport::HttpClient;

// Serves the router on a loopback port with the access log layer in front, and checks replies and
// access log lines as they come out.
class HttpTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    {
      // ledStatus is a process-wide global, so each test starts it at off.
      std::lock_guard lock(ledMutex);
      ledStatus = false;
    }
    // The access log file is named by process id and truncated on open.
    log_path_ = std::filesystem::temp_directory_path() /
                ("lumora-access-" + std::to_string(getpid()) + ".log");
    log_fd_ = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    router_.Use(http::AccessLog(log_fd_, false));
    ASSERT_TRUE(router_.GET("/ledcontrol", LedControl).ok());
    ASSERT_TRUE(router_.GET("/api/led-status", GetLedStatus).ok());
    ASSERT_TRUE(router_.GET("/userinfo", GetUserInfo).ok());
    server_ = std::make_unique<testsupport::TestServer>(router_);
    platform::UserInfo alice;
    alice.set_uid("alice");
    fake_->SetUser(alice);
  }
  void TearDown() override {
    // The server stops first, while the log descriptor is still open; the base class restores the
    // environment last.
    server_.reset();
    FlushOutputs();
    close(log_fd_);
    std::filesystem::remove(log_path_);
    FakePlatformTest::TearDown();
  }
  std::string AccessLog() const {
    FlushOutputs();
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  http::Router router_;
  std::unique_ptr<testsupport::TestServer> server_;
  std::filesystem::path log_path_;
  int log_fd_ = -1;
  const HttpClient::HeaderList alice_{{"x-qv-user-id", "alice"}};
};

TEST_F(HttpTest, RoutesAnswerJsonAndPlatformFailuresAnEmpty500WithTheErrorLogged) {
  HttpClient client(server_->port());
  auto status = client.Get("/api/led-status");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The fake reports the LED off, so the status read answers false.
  EXPECT_EQ(status->body, R"({"status":false})");
  // The turn parameter is ignored: the switch goes opposite to the reported off and answers true.
  auto on = client.Get("/ledcontrol?turn=off");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->body, R"({"status":true})");
  auto user = client.Get("/userinfo", alice_);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->status, 200);
  EXPECT_THAT(user->body, HasSubstr(R"("Detail":{"uid":"alice"})"));

  // With nothing listening at the gateway address, each route gives up and answers an empty 500.
  StopPlatform();
  for (const char* target : {"/ledcontrol", "/api/led-status", "/userinfo"}) {
    SCOPED_TRACE(target);
    auto failed = client.Get(target, alice_);
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "");
  }
  const std::string log = AccessLog();
  EXPECT_THAT(log, HasSubstr("| 500 |"));
  EXPECT_THAT(log, HasSubstr("Error #01: failed to connect to platform gateway"));
}

// The platform's status message reaches the access log, but cannot write a line of its own.
TEST_F(HttpTest, APlatformStatusMessageCannotForgeAnAccessLine) {
  // A message with carriage return, line feed and escape bytes, laid out like an access line.
  fake_->Fail("QueryInfo",
              grpc::Status(grpc::StatusCode::INTERNAL,
                           "down\r\n[ACCESS] 2026/01/02 - 03:04:05 | 200 |\x1b[2J%0A"));
  HttpClient client(server_->port());
  auto failed = client.Get("/api/led-status");
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_EQ(failed->status, 500);
  const std::string log = AccessLog();
  // Exactly two newlines in the whole log: the control bytes in the message did not start lines of
  // their own.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("\n[ACCESS]"), std::string::npos) << log;
  // They appear as written escapes instead, and the message's line ends right after them.
  EXPECT_THAT(log, HasSubstr(R"(down\r\n[ACCESS] 2026/01/02 - 03:04:05 | 200 |\x1b[2J%0A)"
                             "\n"));
}

TEST_F(HttpTest, HungChangeCallEndsAtTheCallBoundAndTheServiceKeepsServing) {
  fake_->Hang("ChangePowerLed");
  const auto start = std::chrono::steady_clock::now();
  Result<testsupport::HttpReply> hung = Error("not answered");
  // The client waits up to 30 s, twice the 15 s checked below, so the server's call bound is what
  // ends the request.
  std::thread t([&] {
    HttpClient client(server_->port(), std::chrono::seconds(30));
    hung = client.Get("/ledcontrol");
  });
  // Waits until the fake has the change call, so the handler now holds ledMutex and is hung.
  while (fake_->Calls("ChangePowerLed").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Other requests are answered meanwhile.
  HttpClient other(server_->port());
  // Answered while the switch still hangs: the server keeps serving.
  auto user = other.Get("/userinfo", alice_);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->status, 200);
  t.join();
  ASSERT_TRUE(hung.ok()) << hung.error().message();
  EXPECT_EQ(hung->status, 500);
  EXPECT_EQ(hung->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_THAT(AccessLog(), HasSubstr("code = DeadlineExceeded"));

  // The LED mutex was let go: the next switch goes through.
  fake_->Clear("ChangePowerLed");
  // The hung change never took effect, so the query still reads off and the switch answers true.
  auto next = other.Get("/ledcontrol");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->body, R"({"status":true})");
}

}  // namespace
}  // namespace lumora::handlers
