// The LED switch, the LED state and the user information through the service's route table
// and its access layers, over loopback HTTP, against the fake platform: what they answer, the
// gateway connection each operation opens, and what a platform that does not answer (and a
// client that leaves meanwhile) does to the other requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/session.h"
#include "internal/handlers/device.h"
#include "internal/handlers/led.h"
#include "internal/pkg/zlog/zlog.h"
#include "internal/platform/gateway.h"
#include "internal/web/server.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/fake_platform.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::HttpClient;

// Runs the LED, LED-state and user-information routes through web::NewServer and SetupRoutes over
// loopback, with the gateway address pointed at a fake platform that counts connections. SetUp
// resets the process-wide LED state under its mutex before building the server, so each test
// starts with the LED off. The tests check the JSON each route returns, that refused requests
// leave no call on the platform, that every operation opens and closes one gateway connection,
// that many hung platform calls hold up no other route, and that clients leaving cancel their
// calls.
class LedAndUserRoutes : public testing::Test {
 protected:
  void SetUp() override {
    // With these unset no login provider is configured, so a request with no user is redirected
    // (302) rather than sent to a provider.
    for (const char* name : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                             "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI"})
      unsetenv(name);
    // count_connections is what makes ConnectionsOpened and ConnectionsOpen meaningful in the
    // per-operation connection test.
    auto fake = fakeplatform::FakePlatform::Start({.count_connections = true});
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    // Set before the server is built and before any handler runs, so every gateway call the
    // service makes reaches the fake.
    setenv(platform::kGatewayAddressEnv, fake_->address().c_str(), 1);
    platform::UserInfo alice;
    alice.set_uid("alice");
    alice.set_nickname("Alice");
    fake_->SetUser(alice);
    {
      // ledStatus is a global shared by all tests in the process; resetting it to false makes the
      // first switch in a test turn the LED on.
      std::lock_guard lock(handlers::ledMutex);
      handlers::ledStatus = false;
    }
    server_.emplace(web::NewServer());
    ASSERT_FALSE(server_->SetupRoutes());
    http_ = std::make_unique<testsupport::TestServer>(server_->engine());
  }
  // The HTTP server is stopped first, so no request is still in flight when the gateway address is
  // removed.
  void TearDown() override {
    http_.reset();
    unsetenv(platform::kGatewayAddressEnv);
  }

  // Each value is signed together with its cookie name; an empty role leaves out the user_role
  // cookie, e.g. ("alice", "normal") gives "user_id=<signed>; user_role=<signed>".
  static std::string SessionCookie(const std::string& user, const std::string& role) {
    std::string cookie = "user_id=" + auth::signSessionCookie("user_id", user);
    if (!role.empty()) cookie += "; user_role=" + auth::signSessionCookie("user_role", role);
    return cookie;
  }

  // Sends GET target with a user from n clients of their own, without reading the replies.
  std::vector<std::unique_ptr<HttpClient>> SendFromMany(int n, const std::string& target) {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<HttpClient>(http_->port()));
      // The user comes from the x-qv-user-id header alone, with no role.
      EXPECT_FALSE(clients.back()->SendRaw("GET " + target +
                                           " HTTP/1.1\r\nHost: x\r\nx-qv-user-id: alice\r\n\r\n"));
    }
    // Returned unread so the caller keeps each connection open; every request stays in flight
    // until the platform answers or the client leaves.
    return clients;
  }

  // Polls cond for a few seconds: far less than the platform call bound (10 s), so that what
  // it waits for cannot have come from a call running out of time.
  static bool Soon(const std::function<bool()>& cond) { return testsupport::Eventually(cond, 5s); }

  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  std::optional<web::Server> server_;
  std::unique_ptr<testsupport::TestServer> http_;
};

TEST_F(LedAndUserRoutes, HeaderAndSessionUsersSwitchTheLedAndSeeThemselves) {
  HttpClient client(http_->port());
  const HttpClient::HeaderList header_user = {
      {"x-qv-user-id", "alice"}, {"x-qv-user-role", "admin"}, {"x-qv-device-id", "box-7"}};
  const HttpClient::HeaderList session_user = {{"Cookie", SessionCookie("alice", "normal")}};

  // The switch toggles the stored state whatever turn says: false becomes true here, and the next
  // call turns it back to false.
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
  // The state read in between changed nothing on the platform, which saw exactly two changes.
  EXPECT_THAT(fake_->LedChanges(), ElementsAre(true, false));

  auto by_header = client.Get("/userinfo", header_user);
  ASSERT_TRUE(by_header.ok());
  // The header user's role and device ID come from its headers; the session user below gets its
  // role from the cookie and an empty DeviceID, while Detail comes from the fake's user in both.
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
  // The forged cookie's signature does not verify, so it is treated as no user at all.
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
  // No recorded platform call shows each refusal happened in the access layers before any handler
  // ran, and the LED stayed off.
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_FALSE(fake_->Led());
}

TEST_F(LedAndUserRoutes, EachOperationOpensAConnectionOfItsOwnAndClosesIt) {
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  HttpClient client(http_->port());
  const HttpClient::HeaderList user = {{"x-qv-user-id", "alice"}};
  const auto get = [&](const char* target) {
    // Captures client and user by reference and target by value; each closure runs inside the loop
    // below while client is still alive.
    return [&client, &user, target] {
      auto reply = client.Get(target, user);
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
    };
  };
  const Case cases[] = {
      {"start-up read",
       [] { handlers::InitLedStatus(Context::Background(), zlog::NewLogger({})); }},
      {"LED state", get("/api/led-status")},
      {"LED switch", get("/ledcontrol")},
      {"user information", get("/userinfo")},
      {"device action: LED",
       [] { EXPECT_FALSE(handlers::SetLedStatus(Context::Background(), true)); }},
      {"device action: reboot", [] { EXPECT_FALSE(handlers::Reboot(Context::Background())); }},
      {"device action: power off", [] { EXPECT_FALSE(handlers::Shutdown(Context::Background())); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int before = fake_->ConnectionsOpened();
    k.run();
    // Exactly one new connection per operation, and the wait that follows shows it was closed, not
    // kept for reuse.
    EXPECT_EQ(fake_->ConnectionsOpened(), before + 1);
    EXPECT_TRUE(Soon([&] { return fake_->ConnectionsOpen() == 0; }))
        << fake_->ConnectionsOpen() << " connections left open";
  }
}

TEST_F(LedAndUserRoutes, HungPlatformCallsHoldNoOtherRequest) {
  // Every QueryInfo call now blocks on the platform until cleared.
  fake_->Hang("QueryInfo");
  constexpr int kHung = 64;
  auto hung = SendFromMany(kHung, "/api/led-status");
  // All 64 reaching the platform shows they are in flight at once, not queued one behind another.
  ASSERT_TRUE(Soon([&] { return fake_->Calls("QueryInfo").size() == kHung; }))
      << fake_->Calls("QueryInfo").size() << " of the LED requests reached the platform";

  // Each answers well inside the hang, the user information with its own platform call.
  HttpClient other(http_->port(), 5s);
  for (const char* target : {"/userinfo", "/", "/config.html", "/static/css/style.css", "/login"}) {
    SCOPED_TRACE(target);
    auto reply = other.Get(target, {{"x-qv-user-id", "alice"}});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
  }
  // Only /userinfo asks for user information; the pages, static file and login route make no such
  // call.
  EXPECT_EQ(fake_->Calls("QueryUserInfo").size(), 1u);
}

TEST_F(LedAndUserRoutes, ClientsThatLeaveCancelTheirPlatformCalls) {
  fake_->Hang("QueryInfo");
  constexpr int kLeaving = 64;
  auto leaving = SendFromMany(kLeaving, "/api/led-status");
  ASSERT_TRUE(Soon([&] { return fake_->Calls("QueryInfo").size() == kLeaving; }));
  // Even-numbered clients close normally and odd-numbered ones reset, so both ways of leaving are
  // covered.
  for (size_t i = 0; i < leaving.size(); ++i) {
    if (i % 2 == 0) {
      leaving[i]->Close();
    } else {
      leaving[i]->Reset();
    }
  }
  EXPECT_TRUE(Soon([&] { return fake_->CancelledCalls("QueryInfo") == kLeaving; }))
      << fake_->CancelledCalls("QueryInfo") << " of the calls were cancelled";

  // Nothing the leaving requests held is still held: the next one is served at once.
  fake_->Clear("QueryInfo");
  // Setting the LED on makes a true reply prove that a fresh platform read was done, not a stale
  // value returned.
  fake_->SetLed(true);
  HttpClient next(http_->port(), 5s);
  auto reply = next.Get("/api/led-status", {{"x-qv-user-id", "alice"}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, R"({"status":true})");
  EXPECT_TRUE(Soon([&] { return fake_->ConnectionsOpen() == 0; }));
}

}  // namespace
}  // namespace lumora
