// The schedule routes through the service's route table and its access layers, over loopback
// HTTP, with a use case on a temporary SQLite file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/auth/session.h"
#include "internal/handlers/schedule.h"
#include "internal/platform/gateway.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/fake_platform.h"

namespace lumora {
namespace {

using testsupport::HttpClient;

// Exercises the schedule routes through web::NewServer, SetupRoutes and the access layers over
// loopback, with the global scheduleUseCase built on a SQLite file in a fresh temporary directory.
// SetUp starts the fake platform, points the gateway at it and sends the logger's console output
// to /dev/null; TearDown undoes these in reverse order. The tests cover a session user's create,
// edit, list and delete, the answers the router and access layers give before any handler runs,
// and the 500 the schedule routes alone return once the use case is gone.
class ScheduleRoutesE2E : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                             "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI"})
      unsetenv(name);
    auto fake = fakeplatform::FakePlatform::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    setenv(platform::kGatewayAddressEnv, fake_->address().c_str(), 1);

    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created directory's path
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "e2e-sched-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger_.emplace(zlog::NewLogger({.LogLevel = "info"}, {.console_fd = null_fd_}));
    // handlers::scheduleUseCase is a global the schedule handlers read; it must be set before
    // routes serve a request.
    handlers::scheduleUseCase = biz::NewScheduleUseCase(dir_ + "/lumora.db", *logger_);
    ASSERT_NE(handlers::scheduleUseCase, nullptr);

    server_.emplace(web::NewServer());
    ASSERT_FALSE(server_->SetupRoutes());
    http_ = std::make_unique<testsupport::TestServer>(server_->engine());
    client_ = std::make_unique<HttpClient>(http_->port());
  }
  // Client and server go first so no request touches the use case while it is destroyed; the
  // directory is removed only after the use case is released.
  void TearDown() override {
    client_.reset();
    http_.reset();
    handlers::scheduleUseCase.reset();
    logger_.reset();
    close(null_fd_);
    std::filesystem::remove_all(dir_);
    unsetenv(platform::kGatewayAddressEnv);
  }

  // A failed exchange is recorded as a test failure and a default reply returned, so one broken
  // request does not abort the remaining checks.
  testsupport::HttpReply Do(std::string_view method, std::string_view target,
                            const HttpClient::HeaderList& headers, std::string_view body = {}) {
    auto r = client_->Do(method, target, headers, body);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : testsupport::HttpReply{};
  }

  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  std::string dir_;
  int null_fd_ = -1;
  std::optional<zlog::Logger> logger_;
  std::optional<web::Server> server_;
  std::unique_ptr<testsupport::TestServer> http_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(ScheduleRoutesE2E, ASessionUserCreatesEditsListsAndDeletes) {
  const HttpClient::HeaderList session{
      {"Cookie", "user_id=" + auth::signSessionCookie("user_id", "erin")}};
  // A session user with no role cookie can still create; creatorId is taken from the session user,
  // not from the body.
  auto created = Do("POST", "/api/schedules", session, R"({"name":"开灯","hour":6})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = nlohmann::json::parse(created.body).at("id");
  EXPECT_EQ(nlohmann::json::parse(created.body).at("creatorId"), "erin");

  auto edited = Do("PUT", "/api/schedules/" + id, session, R"({"name":"关灯","operation":"off"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto list = Do("GET", "/api/schedules", session);
  ASSERT_EQ(list.status, 200);
  const auto tasks = nlohmann::json::parse(list.body);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].at("name"), "关灯");
  EXPECT_EQ(tasks[0].at("operation"), "off");

  EXPECT_EQ(Do("DELETE", "/api/schedules/" + id, session).status, 200);
  EXPECT_EQ(Do("GET", "/api/schedules", session).body, "[]");
  // The schedule routes take the user from the session alone and never ask the platform for user
  // information.
  EXPECT_TRUE(fake_->Calls("QueryUserInfo").empty());
}

TEST_F(ScheduleRoutesE2E, TheRouteTableAndAccessLayersComeFirst) {
  const HttpClient::HeaderList alice{{"x-qv-user-id", "alice"}};
  // Without a user the access layer redirects; the handler never runs.
  auto anonymous = Do("GET", "/api/schedules", {});
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.headers.Get("Location"), "/login?error=oidc_not_configured");
  EXPECT_TRUE(fake_->Calls("QueryUserInfo").empty());

  auto slash = Do("POST", "/api/schedules/", alice, "{}");
  // A trailing slash is redirected with 307, which keeps the method and body of the POST, to the
  // path without it.
  EXPECT_EQ(slash.status, 307);
  EXPECT_EQ(slash.headers.Get("Location"), "/api/schedules");
  auto patch = Do("PATCH", "/api/schedules/0b3f1c2e-4a5d-4e6f-8a9b-0c1d2e3f4a5b", alice, "{}");
  // PATCH has no route, so the router's own plain-text 404 answers.
  EXPECT_EQ(patch.status, 404);
  EXPECT_EQ(patch.body, "404 page not found");
  HttpClient::HeaderList cross = alice;
  cross.emplace_back("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(Do("POST", "/api/schedules", cross, "{}").status, 403);
  // None of the refused or redirected requests above created a task.
  EXPECT_EQ(Do("GET", "/api/schedules", alice).body, "[]");
}

TEST_F(ScheduleRoutesE2E, WithoutAUseCaseOnlyTheScheduleRoutesFail) {
  handlers::scheduleUseCase.reset();
  const HttpClient::HeaderList alice{{"x-qv-user-id", "alice"}};
  // Even for the ID abc the reply is the same 500, so the missing use case is reported before any
  // ID is looked at.
  for (const auto& [method, target] : {std::pair{"GET", "/api/schedules"},
                                       {"POST", "/api/schedules"},
                                       {"PUT", "/api/schedules/abc"},
                                       {"DELETE", "/api/schedules/abc"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto r = Do(method, target, alice, "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"定时任务服务未初始化"})");
  }
  // Static files and the LED state do not depend on the use case and keep answering 200.
  EXPECT_EQ(Do("GET", "/static/css/style.css", {}).status, 200);
  EXPECT_EQ(Do("GET", "/api/led-status", alice).status, 200);
}

}  // namespace
}  // namespace lumora
