// A login through the service's own route table (NewServer, SetupRoutes) and the fake OpenID
// provider, over real HTTP on loopback, from the login route to the main page and out again.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/auth/session.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/oidc/fake_oidc.h"

namespace lumora::e2e {
namespace {

// Walks a full login through web::NewServer and its route table, with the fake OpenID provider's
// URLs and credentials placed in these variables before the server is built. The test follows the
// redirects by hand: the login route sets an oidc_state cookie and sends the browser to the
// provider, the provider sends it back to the callback, and the callback sets the session cookies.
// Those cookies then open the main page, are refused by the cross-site check on the LED switch,
// and are cleared by logout. Every variable listed is unset before and after each test so no value
// leaks between tests.
const char* const kLoginVariables[] = {
    "VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET", "VESMOR_AUTH_OIDC_AUTH_URI",
    "VESMOR_AUTH_OIDC_TOKEN_URI", "VESMOR_AUTH_OIDC_USERINFO_URI",  "VESMOR_AUTH_OIDC_REDIRECT_URL",
    "VESMOR_APP_DOMAIN",          "VESMOR_AUTH_OIDC_CALLBACK_PATH", "VESMOR_AUTH_OIDC_BASE_PATH",
};

class ServiceLogin : public ::testing::Test {
 protected:
  // Only the four URLs and credentials come from the fake; the redirect URL, domain and paths stay
  // unset so the service's defaults apply, which the callback origin check below depends on.
  void SetUp() override {
    for (const char* v : kLoginVariables) unsetenv(v);
    auto fake = fakeoidc::FakeOIDC::Start({});
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    setenv("VESMOR_AUTH_OIDC_CLIENT_ID", fake_->options().client_id.c_str(), 1);
    setenv("VESMOR_AUTH_OIDC_CLIENT_SECRET", fake_->options().client_secret.c_str(), 1);
    setenv("VESMOR_AUTH_OIDC_AUTH_URI", fake_->auth_url().c_str(), 1);
    setenv("VESMOR_AUTH_OIDC_TOKEN_URI", fake_->token_url().c_str(), 1);
    setenv("VESMOR_AUTH_OIDC_USERINFO_URI", fake_->userinfo_url().c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kLoginVariables) unsetenv(v);
  }

  std::unique_ptr<fakeoidc::FakeOIDC> fake_;
};

// Returns the value of the first Set-Cookie for name, up to its first ';': "user_id=abc; Path=/"
// gives "abc"; with no ';', find returns npos and substr runs to the end; with no such cookie the
// result is empty.
std::string CookieValue(const testsupport::HttpReply& reply, std::string_view name) {
  for (const auto& [k, v] : reply.headers.fields())
    if (k == "Set-Cookie" && v.starts_with(std::string(name) + "="))
      return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
  return {};
}

TEST_F(ServiceLogin, FromTheLoginRouteToTheMainPage) {
  // Captured output is discarded so the provider's start-up lines do not reach the test log.
  testing::internal::CaptureStderr();  // the provider's start-up lines
  web::Server server = web::NewServer();
  testing::internal::GetCapturedStderr();
  // A non-null provider shows the variables set in SetUp were picked up.
  ASSERT_NE(server.oidcProvider(), nullptr);
  ASSERT_FALSE(server.SetupRoutes());
  testsupport::TestServer http(server.engine());
  testsupport::HttpClient browser(http.port());

  auto login = browser.Get("/auth/oidc/login");
  ASSERT_TRUE(login.ok()) << login.error().message();
  ASSERT_EQ(login->status, 302);
  // The callback later needs this state back as a cookie, as a browser would send it.
  const std::string state = CookieValue(*login, "oidc_state");
  ASSERT_FALSE(state.empty());

  // The fake provider sends the browser back at once, to the default redirect URL.
  auto back = httpclient::Do({.url = std::string(login->headers.Get("Location"))});
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->status, 302);
  const std::string redirect(back->Header("Location"));
  const std::string origin = "https://localhost:3000";
  ASSERT_TRUE(redirect.starts_with(origin + "/auth/oidc/callback?")) << redirect;

  // Only the path and query are sent to the loopback server, with the state cookie, so the
  // callback can match the state it issued.
  auto done = browser.Get(redirect.substr(origin.size()), {{"Cookie", "oidc_state=" + state}});
  ASSERT_TRUE(done.ok());
  ASSERT_EQ(done->status, 302) << done->body;
  EXPECT_EQ(done->headers.Get("Location"), "/");
  const std::string session =
      "user_id=" + CookieValue(*done, "user_id") + "; user_role=" + CookieValue(*done, "user_role");

  auto page = browser.Get("/", {{"Cookie", session}});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Get("Content-Type"), "text/html; charset=utf-8");

  // The route table puts the cross-site refusal in front of the LED switch.
  auto led = browser.Get("/ledcontrol", {{"Cookie", session}, {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(led.ok());
  EXPECT_EQ(led->status, 403);
  EXPECT_EQ(led->body, R"({"error":"cross-site request refused"})");

  auto out = browser.Get("/logout", {{"Cookie", session}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->headers.Get("Location"), "/login");
  // Logout answers with a Set-Cookie whose user_id value is empty, clearing the session.
  EXPECT_EQ(CookieValue(*out, "user_id"), "");
  auto after = browser.Get("/");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 302);
  EXPECT_EQ(after->headers.Get("Location"), "/login");
}

}  // namespace
}  // namespace lumora::e2e
