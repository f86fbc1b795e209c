/*
 * Tests the whole server over HTTP. Each test clears the login variables, builds the server with
 * NewServer, fills its routes, serves the router on its own port and sends requests with
 * HttpClient. One test runs without a provider and checks each route's status, type and redirect.
 * Another sets login settings and a base path. The last checks that SetupRoutes refuses login
 * paths that are relative or clash with other routes.
 */
#include "internal/web/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/http_client.h"

namespace lumora::web {
namespace {

using testsupport::HttpClient;
using testsupport::TestServer;

// Each test starts from an environment without login settings.
class WebServer : public ::testing::Test {
 protected:
  // Unsetting the variables keeps outside settings or earlier cases from leaving a provider in
  // place.
  void SetUp() override {
    for (const char* name : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                             "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI",
                             "VESMOR_AUTH_OIDC_USERINFO_URI", "VESMOR_AUTH_OIDC_BASE_PATH",
                             "VESMOR_AUTH_OIDC_CALLBACK_PATH"})
      ::unsetenv(name);
  }
  // Sets the client and endpoint variables a provider needs. The base and callback paths keep
  // their defaults unless a test sets them.
  static void WithLoginSettings() {
    ::setenv("VESMOR_AUTH_OIDC_CLIENT_ID", "lumora", 1);
    ::setenv("VESMOR_AUTH_OIDC_CLIENT_SECRET", "s3cret", 1);
    ::setenv("VESMOR_AUTH_OIDC_AUTH_URI", "http://127.0.0.1:1/authorize", 1);
    ::setenv("VESMOR_AUTH_OIDC_TOKEN_URI", "http://127.0.0.1:1/token", 1);
  }
};

TEST_F(WebServer, WithoutLoginServesPagesFilesAndRedirects) {
  Server server = NewServer();
  EXPECT_EQ(server.oidcProvider(), nullptr);
  ASSERT_FALSE(server.SetupRoutes());
  TestServer http(server.engine());
  HttpClient client(http.port());
  // A request with this header is served by the guarded routes below; a request without it is
  // redirected.
  const HttpClient::HeaderList user = {{"x-qv-user-id", "u1"}};

  struct Case {
    std::string method, target;
    HttpClient::HeaderList headers;
    int status;
    std::string content_type, location;
  };
  // Without a provider the login routes are 404 and guarded routes redirect with
  // oidc_not_configured. HEAD exists only for static files. "/static" redirects to "/static/", and
  // a path climbing above the tree is 404.
  const Case cases[] = {
      {"GET", "/login", {}, 200, "text/html; charset=utf-8", ""},
      {"GET", "/auth/oidc/login", {}, 404, "text/plain; charset=utf-8", ""},
      {"GET", "/auth/oidc/callback", {}, 404, "text/plain; charset=utf-8", ""},
      {"GET", "/", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/config.html", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/", user, 200, "text/html; charset=utf-8", ""},
      {"GET", "/config.html", user, 200, "text/html; charset=utf-8", ""},
      {"HEAD", "/", user, 404, "text/plain; charset=utf-8", ""},
      {"GET", "/static/css/style.css", {}, 200, "text/css; charset=utf-8", ""},
      {"GET", "/static/js/app.js", {}, 200, "text/javascript; charset=utf-8", ""},
      {"GET", "/static", {}, 301, "", "/static/"},
      {"GET", "/static/no-such.css", {}, 404, "", ""},
      {"GET", "/static/../index.html", {}, 404, "", ""},
      {"PATCH", "/api/schedules/abc", user, 404, "text/plain; charset=utf-8", ""},
      {"GET", "/logout", {}, 302, "", "/login"},
      {"GET", "/api/led-status/", user, 301, "", "/api/led-status"},
      {"GET", "/api/led-status", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/ledcontrol", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/userinfo", {}, 302, "", "/login?error=oidc_not_configured"},
      {"POST", "/ledcontrol", user, 404, "text/plain; charset=utf-8", ""},
      // the push settings: behind the access layer; no use case in this test
      {"GET", "/api/serverchan/config", {}, 302, "", "/login?error=oidc_not_configured"},
      {"POST", "/api/serverchan/config", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/api/serverchan/config", user, 500, "application/json; charset=utf-8", ""},
      {"POST", "/api/serverchan/config", user, 500, "application/json; charset=utf-8", ""},
      {"PUT", "/api/serverchan/config", user, 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto reply = client.Do(tc.method, tc.target, tc.headers);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, tc.status);
    // An empty content_type means the case does not check the header.
    if (!tc.content_type.empty()) {
      EXPECT_EQ(reply->headers.Get("Content-Type"), tc.content_type);
    }
    // The Location header is always checked; an expected "" means the reply has no redirect.
    EXPECT_EQ(reply->headers.Get("Location"), tc.location);
    // Not-found replies from the file server come with an empty body.
    if (tc.status == 404 && tc.content_type.empty()) {
      EXPECT_EQ(reply->body, "");
    }
  }

  auto login = client.Get("/login");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->body.find("id=\"loginLink\""), std::string::npos)
      << "no login link without login";

  auto css = client.Get("/static/css/style.css");
  auto head = client.Do("HEAD", "/static/css/style.css");
  ASSERT_TRUE(css.ok() && head.ok());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // HEAD reports the same Content-Length as the GET body but sends no body.
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(css->body.size()));
  EXPECT_GT(css->body.size(), 0u);
}

TEST_F(WebServer, LoginRoutesFollowTheEnvironment) {
  WithLoginSettings();
  ::setenv("VESMOR_AUTH_OIDC_BASE_PATH", "/sso", 1);
  Server server = NewServer();
  ASSERT_NE(server.oidcProvider(), nullptr);
  ASSERT_FALSE(server.SetupRoutes());
  TestServer http(server.engine());
  HttpClient client(http.port());

  auto login = client.Get("/sso/login");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->status, 302);
  // rfind with position 0 is a prefix test: the redirect must go to the authorize URI with a
  // query.
  EXPECT_EQ(login->headers.Get("Location").rfind("http://127.0.0.1:1/authorize?", 0), 0u);

  auto page = client.Get("/login");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->body.find("href=\"/sso/login\""), std::string::npos) << page->body;

  // The callback does not follow the base path.
  auto callback = client.Get("/auth/oidc/callback");
  ASSERT_TRUE(callback.ok());
  // The callback stays at its default path even with base path "/sso", so it must not be 404.
  EXPECT_NE(callback->status, 404);
  auto old_login = client.Get("/auth/oidc/login");
  ASSERT_TRUE(old_login.ok());
  // With a base path set, the default login path no longer exists.
  EXPECT_EQ(old_login->status, 404);

  // With a provider, a request without a user goes to the login page.
  auto index = client.Get("/");
  ASSERT_TRUE(index.ok());
  // With a provider, a request without a user goes to plain "/login", without the error parameter.
  EXPECT_EQ(index->headers.Get("Location"), "/login");
}

TEST_F(WebServer, RefusesLoginPathsThatCannotBeRoutes) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // Covers relative values, and absolute values that clash with existing routes: the static files,
  // logout, the index page, or the login route under "/sso".
  const Case cases[] = {
      {"VESMOR_AUTH_OIDC_BASE_PATH", "sso"},
      {"VESMOR_AUTH_OIDC_BASE_PATH", "/static"},
      {"VESMOR_AUTH_OIDC_CALLBACK_PATH", "callback"},
      {"VESMOR_AUTH_OIDC_CALLBACK_PATH", "/logout"},
      {"VESMOR_AUTH_OIDC_CALLBACK_PATH", "/"},
      {"VESMOR_AUTH_OIDC_CALLBACK_PATH", "/sso/login"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.variable) + "=" + tc.value);
    // Calls SetUp directly to reset the environment between cases within this single test.
    SetUp();
    WithLoginSettings();
    ::setenv("VESMOR_AUTH_OIDC_BASE_PATH", "/sso", 1);
    ::setenv(tc.variable, tc.value, 1);
    Server server = NewServer();
    const Error err = server.SetupRoutes();
    ASSERT_TRUE(err);
    // The error must contain the offending value so the setting can be found.
    EXPECT_NE(err.message().find(tc.value), std::string::npos) << err.message();
  }
  // Without a provider the login routes do not exist, so nothing clashes.
  SetUp();
  ::setenv("VESMOR_AUTH_OIDC_CALLBACK_PATH", "/logout", 1);
  Server server = NewServer();
  // With no provider, a clashing callback path is never registered, so SetupRoutes succeeds.
  EXPECT_FALSE(server.SetupRoutes());
}

}  // namespace
}  // namespace lumora::web
