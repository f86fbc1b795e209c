// The LED switch, the LED state and the user information through the service's route table
// and its access layers, over loopback HTTP, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/auth/session.h"
#include "internal/handlers/led.h"
#include "internal/platform/gateway.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/fake_platform.h"

namespace lumora {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::HttpClient;

class LedAndUserRoutes : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                             "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI"})
      unsetenv(name);
    auto fake = fakeplatform::FakePlatform::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    setenv(platform::kGatewayAddressEnv, fake_->address().c_str(), 1);
    platform::UserInfo alice;
    alice.set_uid("alice");
    alice.set_nickname("Alice");
    fake_->SetUser(alice);
    {
      std::lock_guard lock(handlers::ledMutex);
      handlers::ledStatus = false;
    }
    server_.emplace(web::NewServer());
    ASSERT_FALSE(server_->SetupRoutes());
    http_ = std::make_unique<testsupport::TestServer>(server_->engine());
  }
  void TearDown() override {
    http_.reset();
    unsetenv(platform::kGatewayAddressEnv);
  }

  static std::string SessionCookie(const std::string& user, const std::string& role) {
    std::string cookie = "user_id=" + auth::signSessionCookie("user_id", user);
    if (!role.empty()) cookie += "; user_role=" + auth::signSessionCookie("user_role", role);
    return cookie;
  }

  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  std::optional<web::Server> server_;
  std::unique_ptr<testsupport::TestServer> http_;
};

TEST_F(LedAndUserRoutes, HeaderAndSessionUsersSwitchTheLedAndSeeThemselves) {
  HttpClient client(http_->port());
  const HttpClient::HeaderList header_user = {
      {"x-qv-user-id", "alice"}, {"x-qv-user-role", "admin"}, {"x-qv-device-id", "box-7"}};
  const HttpClient::HeaderList session_user = {{"Cookie", SessionCookie("alice", "normal")}};

  auto on = client.Get("/ledcontrol?turn=off", header_user);
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_EQ(on->status, 200);
  EXPECT_EQ(on->body, R"({"status":true})");
  auto off = client.Get("/ledcontrol", session_user);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->body, R"({"status":false})");
  auto status = client.Get("/api/led-status", session_user);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->body, R"({"status":false})");
  EXPECT_THAT(fake_->LedChanges(), ElementsAre(true, false));

  auto by_header = client.Get("/userinfo", header_user);
  ASSERT_TRUE(by_header.ok());
  EXPECT_EQ(by_header->body,
            R"({"CurrentUserInfo":{"DeviceID":"box-7","DeviceVersion":"","UserId":"alice",)"
            R"("UserRole":"admin"},"Detail":{"uid":"alice","nickname":"Alice"}})");
  auto by_session = client.Get("/userinfo", session_user);
  ASSERT_TRUE(by_session.ok());
  EXPECT_EQ(by_session->body,
            R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"alice",)"
            R"("UserRole":"normal"},"Detail":{"uid":"alice","nickname":"Alice"}})");
}

TEST_F(LedAndUserRoutes, RequestsTheAccessLayersRefuseNeverReachThePlatform) {
  HttpClient client(http_->port());
  struct Case {
    const char* what;
    HttpClient::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {"no user", {}, 302},
      {"forged session", {{"Cookie", "user_id=alice.AAAA"}}, 302},
      {"cross-site switch", {{"x-qv-user-id", "alice"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto reply = client.Get("/ledcontrol", k.headers);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, k.status);
  }
  auto userinfo = client.Get("/userinfo");
  ASSERT_TRUE(userinfo.ok());
  EXPECT_EQ(userinfo->status, 302);
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_FALSE(fake_->Led());
}

}  // namespace
}  // namespace lumora
