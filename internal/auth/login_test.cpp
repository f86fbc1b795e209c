// The login over real HTTP: the auth layers and handlers behind the service's router and
// transport on loopback, a browser played by the HTTPS client, and the fake OpenID provider.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/oidc.h"
#include "internal/auth/session.h"
#include "internal/pkg/http/http_server.h"
#include "internal/pkg/http/router.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/oidc/fake_oidc.h"

namespace lumora::auth {
namespace {

using fakeoidc::FakeOIDC;
using fakeoidc::Script;
using http::RequestContext;

// A cookie jar of one browser: names to raw (still escaped) values, as the server set them.
struct Browser {
  // Keyed by cookie name, so a later Set-Cookie for the same name replaces the earlier value, and
  // CookieHeader lists the names in sorted order.
  std::map<std::string, std::string> cookies;

  // Joins every pair as name=value with "; " between them; for example, {a: 1, b: 2} gives "a=1;
  // b=2".
  std::string CookieHeader() const {
    std::string line;
    for (const auto& [k, v] : cookies) line += (line.empty() ? "" : "; ") + k + "=" + v;
    return line;
  }
  // The unescaped value of a cookie, as the server reads it back.
  std::string Value(const std::string& name) const {
    const auto it = cookies.find(name);
    if (it == cookies.end()) return {};
    // A value that does not decode reads as empty, the same as a cookie that is absent.
    return PercentDecode(it->second, true).value_or("");
  }

  // Same as Do with GET, so cookies are sent and stored in the same way.
  httpclient::Response Get(const std::string& url, httpclient::Fields headers = {}) {
    return Do("GET", url, std::move(headers));
  }
  httpclient::Response Do(const std::string& method, const std::string& url,
                          httpclient::Fields headers = {}) {
    // A fresh browser sends no Cookie header at all rather than an empty one.
    if (!cookies.empty()) headers.emplace_back("Cookie", CookieHeader());
    auto reply = httpclient::Do(
        httpclient::Request{.method = method, .url = url, .headers = std::move(headers)});
    // A transport failure fails the test and returns a default Response, so the caller's status
    // checks also report it.
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    if (!reply.ok()) return {};
    for (const auto& [k, v] : reply->headers) {
      if (k != "Set-Cookie") continue;
      // The name runs up to the first '=' and the value up to the first ';'. For
      // "oidc_state=abc%3D; Path=/; Max-Age=300" that gives name oidc_state and value abc%3D. With
      // no ';', semi is npos and substr takes the rest of the line.
      const size_t eq = v.find('='), semi = v.find(';');
      const std::string name = v.substr(0, eq), value = v.substr(eq + 1, semi - eq - 1);
      // A header carrying Max-Age=0 is the server removing the cookie, so the jar drops it; any
      // other header stores the raw value.
      if (v.find("Max-Age=0") != std::string::npos)
        cookies.erase(name);
      else
        cookies[name] = value;
    }
    return *reply;
  }
};

// Each test gets a fresh fake provider, its own router and a server on a port chosen by the
// system, served from a thread of its own until TearDown stops it.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake starts with its default options; its client ID and secret are read back below for
    // the provider.
    auto fake = FakeOIDC::Start({});
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);

    // Listen first: the redirect URL names the service's port.
    server_ = std::make_unique<http::HttpServer>(router_);
    // Listen returns a falsy result on success, like the route registrations below. Port 0 lets
    // the system pick a free port, which Service then reads back.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    // HandleCallback reads the user-information URL from the environment on every callback rather
    // than from the provider's settings, so the fake's endpoint is given here. TearDown unsets it
    // again.
    setenv("VESMOR_AUTH_OIDC_USERINFO_URI", fake_->userinfo_url().c_str(), 1);
    // createOIDCProvider takes the settings directly, whereas NewOIDCProvider reads them from the
    // environment, so the fake's client ID, secret and endpoints are used as they are.
    provider_ = createOIDCProvider({.ClientID = fake_->options().client_id,
                                    .ClientSecret = fake_->options().client_secret,
                                    .RedirectURL = Service("/auth/oidc/callback"),
                                    .AuthURL = fake_->auth_url(),
                                    .TokenURL = fake_->token_url()});

    // The routes as the service lays them out: session for all, the login routes, logout,
    // and the protected group with the access and cross-site layers.
    OIDCProvider* p = provider_.get();
    // Put on the router itself, the session layer runs for every route, including the public login
    // routes.
    router_.Use(SessionMiddleware);
    ASSERT_FALSE(router_.GET("/auth/oidc/login", [p](RequestContext& c) { p->HandleLogin(c); }));
    ASSERT_FALSE(
        router_.GET("/auth/oidc/callback", [p](RequestContext& c) { p->HandleCallback(c); }));
    ASSERT_FALSE(router_.GET("/logout", HandleLogout));
    ASSERT_FALSE(router_.GET("/login", [](RequestContext& c) { c.Page(200, "login page"); }));
    ASSERT_FALSE(router_.GET("/static/*filepath",
                             [](RequestContext& c) { c.Data(200, "text/plain", "static"); }));
    // Only the routes in this group pass through AuthMiddleware and then CrossSiteMiddleware, in
    // the order they are added. The routes above stay reachable without a session.
    auto& group = router_.Group("/");
    group.Use(AuthMiddleware(p));
    group.Use(CrossSiteMiddleware);
    // Counts every call that gets through the layers and echoes the user and role headers. The
    // tests expect these headers to carry the values from the signed session cookies.
    const auto protected_handler = [this](RequestContext& c) {
      ++reached_;
      c.JSON(200, nlohmann::json{{"user", c.headers().Get("x-qv-user-id")},
                                 {"role", c.headers().Get("x-qv-user-role")}});
    };
    ASSERT_FALSE(group.GET("/", protected_handler));
    ASSERT_FALSE(group.GET("/ledcontrol", protected_handler));
    ASSERT_FALSE(group.GET("/api/led-status", protected_handler));
    ASSERT_FALSE(group.POST("/api/schedules", protected_handler));
    ASSERT_FALSE(group.DELETE("/api/schedules/:id", protected_handler));
    // Serve blocks on this thread until Stop is called.
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // Stop must come before join, or join would wait for a Serve that never returns. The null check
  // covers a SetUp that failed before the server was made.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    unsetenv("VESMOR_AUTH_OIDC_USERINFO_URI");
  }

  std::string Service(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // A login up to the callback's answer, through the fake's authorisation endpoint.
  httpclient::Response Login(Browser& b) {
    // Follows two redirects by hand: from the service to the fake's authorisation URL, then from
    // the fake back to the callback with code and state. The callback's own answer is returned
    // without following it.
    const auto start = b.Get(Service("/auth/oidc/login"));
    EXPECT_EQ(start.status, 302);
    const auto back = b.Get(std::string(start.Header("Location")));
    EXPECT_EQ(back.status, 302);
    const std::string callback(back.Header("Location"));
    EXPECT_TRUE(callback.starts_with(Service("/auth/oidc/callback?"))) << callback;
    return b.Get(callback);
  }

  std::unique_ptr<FakeOIDC> fake_;
  std::unique_ptr<OIDCProvider> provider_;
  http::Router router_;
  // Declared after router_, so it is destroyed before the router it was built on.
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  // Atomic because the handler increments it on the server thread while the test thread reads it.
  std::atomic<int> reached_{0};
};

TEST_F(LoginTest, WholeLogin) {
  Browser b;
  const auto start = b.Get(Service("/auth/oidc/login"));
  ASSERT_EQ(start.status, 302);
  const std::string state = b.Value("oidc_state");
  // 32 random bytes in base64 take 44 characters, with one padding '='. Escaped as %3D on the
  // wire, that '=' adds two characters, giving 46.
  ASSERT_EQ(state.size(), 44u);
  EXPECT_EQ(b.cookies["oidc_state"].size(), 46u);  // the "=" is escaped on the wire
  // The expected query keys are in alphabetical order, not the order in which AuthCodeURL adds
  // them. The space-joined scopes appear with '+'.
  EXPECT_EQ(
      start.Header("Location"),
      fake_->auth_url() +
          "?client_id=lumora&redirect_uri=" + QueryEscape(Service("/auth/oidc/callback")) +
          "&response_type=code&scope=openid+profile+email+groups&state=" + QueryEscape(state));

  const auto back = b.Get(std::string(start.Header("Location")));
  ASSERT_EQ(back.status, 302);
  const auto done = b.Get(std::string(back.Header("Location")));
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.Header("Location"), "/");
  // The callback removes the state cookie once the state has matched.
  EXPECT_FALSE(b.cookies.contains("oidc_state"));
  EXPECT_EQ(verifySessionCookie("user_id", b.Value("user_id")), "alice");
  EXPECT_EQ(verifySessionCookie("user_role", b.Value("user_role")), "ADMIN");

  // One exchange, with Basic credentials, for the code and redirect URI that were issued.
  const auto requests = fake_->token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].basic);
  EXPECT_EQ(requests[0].Form("grant_type"), "authorization_code");
  EXPECT_EQ(requests[0].Form("redirect_uri"), Service("/auth/oidc/callback"));
  // Credentials went in the Basic header, so the form carries no secret.
  EXPECT_EQ(requests[0].Form("client_secret"), "");
  EXPECT_EQ(fake_->counts().userinfo, 1);

  // The session cookies alone now get through the protected group.
  const auto page = b.Get(Service("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(nlohmann::json::parse(page.body),
            (nlohmann::json{{"user", "alice"}, {"role", "ADMIN"}}));

  // Logout ends it: the next request is sent to the login page.
  const auto out = b.Get(Service("/logout"));
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.Header("Location"), "/login");
  // The jar is empty because both session cookies were removed and the state cookie was already
  // gone.
  EXPECT_TRUE(b.cookies.empty());
  const auto again = b.Get(Service("/"));
  // Without a session, the auth layer sends the browser to the login page instead of the handler.
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.Header("Location"), "/login");
}

// A refused Basic exchange is retried with the credentials in the form. The style that worked is
// remembered for this token URL, so the next login makes only one request.
TEST_F(LoginTest, BasicRefusedThenFormCredentialsRemembered) {
  fake_->SetScript(Script{.refuse_basic = true});
  Browser first;
  ASSERT_EQ(Login(first).status, 302);
  auto requests = fake_->token_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].basic);
  EXPECT_FALSE(requests[1].basic);
  EXPECT_EQ(requests[1].Form("client_id"), "lumora");
  EXPECT_EQ(requests[1].Form("client_secret"), "fake-secret");

  // The second login goes straight to the way that worked.
  Browser second;
  ASSERT_EQ(Login(second).status, 302);
  requests = fake_->token_requests();
  // Two requests for the first login and one for the second.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2].basic);
  EXPECT_EQ(verifySessionCookie("user_id", second.Value("user_id")), "alice");
}

TEST_F(LoginTest, FormTokenReply) {
  // An upper-case "BEARER" still becomes "Bearer" through Token::Type when the user information is
  // fetched.
  fake_->SetScript(Script{.form_reply = true, .token_type = "BEARER"});
  Browser b;
  const auto done = Login(b);
  EXPECT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(verifySessionCookie("user_id", b.Value("user_id")), "alice");
}

TEST_F(LoginTest, TokenFailures) {
  // One case fails the token endpoint outright; the other answers without an access token, which
  // parseTokenReply also treats as a failure.
  for (const Script& script : {Script{.fail_token = true}, Script{.omit_access_token = true}}) {
    fake_->SetScript(script);
    const size_t before = fake_->token_requests().size();
    Browser b;
    const auto done = Login(b);
    EXPECT_EQ(done.status, 500);
    EXPECT_EQ(done.body, R"({"error":"Failed to exchange token"})");
    EXPECT_EQ(done.Header("Content-Type"), "application/json; charset=utf-8");
    // Both ways were tried; neither is remembered.
    EXPECT_EQ(fake_->token_requests().size(), before + 2);
    // The state cookie is deleted before the exchange starts, so it goes even when the exchange
    // fails.
    EXPECT_FALSE(b.cookies.contains("oidc_state"));  // deleted all the same
    EXPECT_FALSE(b.cookies.contains("user_id"));
    // The user information is never requested without a token.
    EXPECT_EQ(fake_->counts().userinfo, 0);
  }
  // Nothing was remembered: a good login starts with Basic again.
  fake_->SetScript(Script{});
  Browser b;
  EXPECT_EQ(Login(b).status, 302);
  // Since neither style was remembered, the next exchange starts with Basic again.
  EXPECT_TRUE(fake_->token_requests().back().basic);
}

TEST_F(LoginTest, ClaimsDecideUserAndRole) {
  struct Case {
    const char* what;
    Script script;
    std::string user;  // "" : 500 "Failed to get user ID"
    std::string role;
  };
  const auto claims = [](nlohmann::json j) { return Script{.claims = std::move(j)}; };
  const auto body = [](std::string text) { return Script{.userinfo_body = std::move(text)}; };
  // A sub that is a text wins even when empty, so "empty sub wins" fails instead of falling back
  // to preferred_username. A sub of any other type is skipped. Only an exact "ADMIN" inside a
  // groups array gives the ADMIN role.
  const Case cases[] = {
      {"sub and admin group", claims({{"sub", "bob"}, {"groups", {"USER", "ADMIN"}}}), "bob",
       "ADMIN"},
      {"empty sub wins", claims({{"sub", ""}, {"preferred_username", "bob"}}), "", ""},
      {"no sub", claims({{"preferred_username", "bob"}}), "bob", "USER"},
      {"sub not a text", claims({{"sub", 42}, {"preferred_username", "bob"}}), "bob", "USER"},
      {"lower-case group", claims({{"sub", "bob"}, {"groups", {"admin"}}}), "bob", "USER"},
      {"number among groups", claims({{"sub", "bob"}, {"groups", {1, "ADMIN"}}}), "bob", "ADMIN"},
      {"groups as one text", claims({{"sub", "bob"}, {"groups", "ADMIN"}}), "bob", "USER"},
      {"no claims", claims(nlohmann::json::object()), "", ""},
      {"not JSON", body("<html>oops</html>"), "", ""},
      {"JSON but no object", body(R"(["sub","bob"])"), "", ""},
      {"first value counts", body(R"({"sub":"bob"} {"sub":"eve"})"), "bob", "USER"},
  };
  for (const auto& c : cases) {
    fake_->SetScript(c.script);
    Browser b;
    const auto done = Login(b);
    if (c.user.empty()) {
      EXPECT_EQ(done.status, 500) << c.what;
      EXPECT_EQ(done.body, R"({"error":"Failed to get user ID"})") << c.what;
      EXPECT_FALSE(b.cookies.contains("user_id")) << c.what;
    } else {
      EXPECT_EQ(done.status, 302) << c.what << ": " << done.body;
      EXPECT_EQ(verifySessionCookie("user_id", b.Value("user_id")), c.user) << c.what;
      EXPECT_EQ(verifySessionCookie("user_role", b.Value("user_role")), c.role) << c.what;
    }
  }

  // Without a user-information endpoint no login can complete.
  unsetenv("VESMOR_AUTH_OIDC_USERINFO_URI");
  // With the variable unset, no user-information request is made, so the fake's count must not
  // move.
  fake_->SetScript(Script{});
  const int userinfo = fake_->counts().userinfo;
  Browser b;
  const auto done = Login(b);
  EXPECT_EQ(done.status, 500);
  EXPECT_EQ(done.body, R"({"error":"Failed to get user ID"})");
  EXPECT_EQ(fake_->counts().userinfo, userinfo);
}

// The second login overwrites the state cookie. The first callback's state then no longer matches
// and gets 400, and the cookie is kept because a mismatch returns before it is deleted.
TEST_F(LoginTest, ASecondLoginReplacesTheState) {
  Browser b;
  const auto first = b.Get(Service("/auth/oidc/login"));
  const auto first_back = b.Get(std::string(first.Header("Location")));
  const auto second = b.Get(Service("/auth/oidc/login"));  // another tab
  (void)second;
  const auto done = b.Get(std::string(first_back.Header("Location")));
  EXPECT_EQ(done.status, 400);
  EXPECT_EQ(done.body, R"({"error":"Invalid state"})");
  EXPECT_TRUE(b.cookies.contains("oidc_state"));  // the second tab's login can still finish
}

TEST_F(LoginTest, DotSegmentsNeverReachAProtectedHandlerWithoutAUser) {
  // Sent byte for byte (a client library would resolve the dot segments itself).
  testsupport::HttpClient raw(server_->port());
  const char* const targets[] = {
      "/static/../ledcontrol",
      "/static/%2e%2e/ledcontrol",
      "/static/%2E%2E%2Fledcontrol",
      "/login/../ledcontrol",
      "/login%2f..%2fledcontrol",
      "/auth/oidc/../../ledcontrol",
      "/auth/oidc/%2e%2e/%2e%2e/ledcontrol",
      "/./ledcontrol",
      "/%2e/ledcontrol",
      "/ledcontrol/.",
      "/ledcontrol/..",
      "//ledcontrol",
      "/static/..",
      "/login/..",
      "/static/../api/led-status",
      "/static/../",
      "/login/../",
      "/static%2f..%2f",
      "/login/%2e%2e/?x=1",
  };
  for (const char* target : targets) {
    const auto reply = raw.Get(target);
    ASSERT_TRUE(reply.ok()) << target << ": " << reply.error().message();
    // reached_ is cumulative, so it must still be zero after every target, whatever status each
    // one got.
    EXPECT_EQ(reached_, 0) << target << " answered " << reply->status << " " << reply->body;
  }
}

// Logs in first so that only the cross-site layer can refuse. The table shows cross-site refused
// on the POST, GET and DELETE routes, a missing header allowed, and GET /api/led-status allowed
// even from another site.
TEST_F(LoginTest, CrossSiteStateChangesRefused) {
  Browser b;
  ASSERT_EQ(Login(b).status, 302);
  struct Case {
    const char* method;
    const char* path;
    const char* site;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/schedules", "cross-site", 403},
      {"GET", "/ledcontrol", "cross-site", 403},
      {"DELETE", "/api/schedules/7", "cross-site", 403},
      {"POST", "/api/schedules", "same-origin", 200},
      {"GET", "/ledcontrol", "same-origin", 200},
      {"GET", "/ledcontrol", nullptr, 200},
      {"GET", "/api/led-status", "cross-site", 200},
  };
  for (const auto& c : cases) {
    httpclient::Fields headers;
    if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    const auto reply = b.Do(c.method, Service(c.path), headers);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.path << " " << (c.site ? c.site : "-");
    if (c.status == 403) {
      // A refusal carries this exact JSON body.
      EXPECT_EQ(reply.body, R"({"error":"cross-site request refused"})");
    }
  }
}

}  // namespace
}  // namespace lumora::auth
