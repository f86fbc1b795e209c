/*
 * Calls GetUserInfo directly against the fake platform of FakePlatformTest, in which SetUp
 * registers two users. The table test builds one RequestContext per case from headers and session
 * values and compares status and exact body. Afterwards it checks the ids that the fake's users
 * service received. The second test stops the platform to reach the gateway failure.
 */
#include "internal/handlers/userinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/handlers/handler_test_util.h"

namespace lumora::handlers {
namespace {

// alice has every field of the record set, and bob only a uid and a nickname. carol is never
// registered, so a query for her fails.
class UserInfoTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    platform::UserInfo admin;
    admin.set_uid("alice");
    admin.set_nickname("Alice");
    admin.set_avatar("https://example.test/a.png");
    admin.set_role(cloud::vesmor::apis::common::ROLE_ADMIN);
    admin.add_phone_number("+1 555 0100");
    admin.add_phone_number("+1 555 0101");
    admin.set_has_app_install_permission(true);
    fake_->SetUser(admin);
    platform::UserInfo normal;  // role normal, no phone, nothing but a uid and a name
    normal.set_uid("bob");
    normal.set_nickname("Bob");
    fake_->SetUser(normal);
  }
};

// ROLE_ADMIN is written as 1, and the fields come in the order UserDetail adds them.
constexpr char kAliceDetail[] =
    R"({"uid":"alice","nickname":"Alice","avatar":"https://example.test/a.png","role":1,)"
    R"("phone_number":["+1 555 0100","+1 555 0101"],"has_app_install_permission":true})";

TEST_F(UserInfoTest, RepliesWithTheRequestsIdentityAndThePlatformsRecord) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers, session;
    std::string body;
  };
  // The last case is the only one with no user id in headers or session, and the only one expected
  // to answer 401.
  const Case cases[] = {
      {"all headers",
       {{"x-qv-user-id", "alice"},
        {"x-qv-user-role", "admin"},
        {"x-qv-device-id", "dev-1"},
        {"x-qv-device-version", "5.1"}},
       {},
       std::string(R"({"CurrentUserInfo":{"DeviceID":"dev-1","DeviceVersion":"5.1","UserId":)"
                   R"("alice","UserRole":"admin"},"Detail":)") +
           kAliceDetail + "}"},
      {"no device headers, no role",
       {{"x-qv-user-id", "bob"}},
       {},
       R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"bob","UserRole":""},)"
       R"("Detail":{"uid":"bob","nickname":"Bob"}})"},
      {"session user and role, header role replaced",
       {{"x-qv-user-role", "guest"}},
       {{"user_id", "bob"}, {"user_role", "normal"}},
       R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"bob",)"
       R"("UserRole":"normal"},"Detail":{"uid":"bob","nickname":"Bob"}})"},
      {"session user without a role keeps the header role",
       {{"x-qv-user-role", "guest"}},
       {{"user_id", "bob"}},
       R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"bob",)"
       R"("UserRole":"guest"},"Detail":{"uid":"bob","nickname":"Bob"}})"},
      {"header user wins over the session",
       {{"x-qv-user-id", "bob"}},
       {{"user_id", "alice"}, {"user_role", "admin"}},
       R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"bob","UserRole":""},)"
       R"("Detail":{"uid":"bob","nickname":"Bob"}})"},
      {"platform error for the user",
       {{"x-qv-user-id", "carol"}},
       {},
       R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"carol",)"
       R"("UserRole":""},"Detail":null})"},
      {"no user", {{"x-qv-user-role", "admin"}}, {}, R"({"error":"Unauthorized"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    http::RequestContext c("GET", "/userinfo");
    for (const auto& [name, value] : k.headers) c.headers().Set(name, value);
    for (const auto& [key, value] : k.session) c.Set(key, value);
    GetUserInfo(c);
    // The 401 status is chosen by matching the expected body, so every other case must answer 200,
    // carol's failed look-up included.
    EXPECT_EQ(c.status(), k.body == R"({"error":"Unauthorized"})" ? 401 : 200);
    EXPECT_EQ(c.reply_body(), k.body);
    // No case records an error on the context, not even the failed look-up.
    EXPECT_TRUE(c.errors().empty());
  }
  // Only requests with a user reach the users service, with that user's id.
  std::vector<std::string> asked;
  for (const auto& call : fake_->Calls("QueryUserInfo")) asked.push_back(call.request);
  // Six calls come in case order. The no-user case is the one missing, and the session's alice is
  // never asked when a header names bob.
  EXPECT_THAT(asked, testing::ElementsAre(R"(uid: "alice")", R"(uid: "bob")", R"(uid: "bob")",
                                          R"(uid: "bob")", R"(uid: "bob")", R"(uid: "carol")"));
}

TEST_F(UserInfoTest, UnreachablePlatformAnswersAnEmpty500EvenForAKnownUser) {
  // With the platform stopped the gateway cannot connect, so even alice, a known user, gets a bare
  // 500.
  StopPlatform();
  http::Headers headers;
  headers.Set("x-qv-user-id", "alice");
  auto c = Serve(GetUserInfo, "/userinfo", headers);
  EXPECT_EQ(c.status(), 500);
  EXPECT_EQ(c.reply_body(), "");
  // The failure is recorded once on the context instead of being put in the body.
  ASSERT_EQ(c.errors().size(), 1u);
  EXPECT_THAT(c.errors()[0], testing::HasSubstr("failed to connect"));
  // Without a user too: the gateway is opened before anything else.
  EXPECT_EQ(Serve(GetUserInfo, "/userinfo").status(), 500);
}

}  // namespace
}  // namespace lumora::handlers
