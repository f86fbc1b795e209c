/*
 * Exercises the router through a real test server and client. A fixture registers a route table
 * with a layer for every request, a catch-all static route for GET and HEAD, and a group whose
 * layer redirects requests that lack a user header. The tests then check statuses, bodies,
 * Location headers and which layers ran. Registration tests, without a server, check what IsQuick
 * reports and which pairs of routes the second registration refuses.
 */
#include "internal/pkg/http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_client.h"

namespace lumora::http {
namespace {

using testsupport::HttpClient;
using testsupport::TestServer;

// The text is captured by value, so each handler keeps its own copy after the argument goes.
Handler Text(std::string text) {
  return [text](RequestContext& c) { c.Data(200, "text/plain", text); };
}

// The route table shape the service uses, over real HTTP.
class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests expect this header on every reply, including 404s and the router's own redirects,
    // which shows that the layer runs whether or not a route matched.
    router_.Use([](RequestContext& c) { c.reply_headers().Set("X-Every", "ran"); });
    ASSERT_FALSE(router_.GET("/login", Text("login")));
    auto static_files = [](RequestContext& c) {
      c.Data(200, "text/css", "file " + std::string(c.Param("filepath")));
    };
    ASSERT_FALSE(router_.GET("/static/*filepath", static_files));
    // HEAD needs a route of its own: the router does not fall back to GET, and the "HEAD /" case
    // below gets a 404.
    ASSERT_FALSE(router_.HEAD("/static/*filepath", static_files));
    auto& group = router_.Group("/");
    // Without the user header the layer answers 302 to /login and aborts, so the route's handler
    // never runs; the table test sends the header on every request to get past it.
    group.Use([](RequestContext& c) {
      c.reply_headers().Set("X-Group", "ran");
      if (c.headers().Get("x-qv-user-id").empty()) {
        c.Redirect(302, "/login");
        c.Abort();
      }
    });
    ASSERT_FALSE(group.GET("/", Text("index")));
    ASSERT_FALSE(group.GET("/api/led-status", Text("led")));
    ASSERT_FALSE(group.GET("/api/schedules", Text("list")));
    ASSERT_FALSE(group.POST("/api/schedules", Text("create")));
    ASSERT_FALSE(group.PUT("/api/schedules/:id", [](RequestContext& c) {
      c.Data(200, "text/plain", "update " + std::string(c.Param("id")));
    }));
    ASSERT_FALSE(group.GET("/api/users/me", Text("me")));
    ASSERT_FALSE(group.GET("/api/users/:id/name", [](RequestContext& c) {
      c.Data(200, "text/plain", "name of " + std::string(c.Param("id")));
    }));
    // The server is started only after every route and layer is in place, since the router is set
    // up before serving.
    server_ = std::make_unique<TestServer>(router_);
  }

  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RouterTable, AnswersByMethodAndPath) {
  struct Case {
    std::string method, target;
    int status;
    std::string body_or_location;
  };
  // For example, "/api/users/me/name" matches the literal "me" first, finds no "name" under it and
  // is then served by ":id" as "me". "PUT /api/schedules/" is a 404 because ":id" needs a
  // non-empty segment and PUT has no "/api/schedules" route to redirect to. "//api/led-status" is
  // not cleaned up.
  const Case cases[] = {
      {"GET", "/api/led-status", 200, "led"},
      {"GET", "/api/led-status/", 301, "/api/led-status"},
      {"GET", "/api/led-status/?x=1&y=%20", 301, "/api/led-status?x=1&y=%20"},
      {"POST", "/api/schedules/", 307, "/api/schedules"},
      {"PUT", "/api/schedules/a%20b%21", 200, "update a b!"},
      {"PUT", "/api/schedules/", 404, "404 page not found"},
      {"PATCH", "/api/schedules/abc", 404, "404 page not found"},
      {"DELETE", "/api/schedules", 404, "404 page not found"},
      {"HEAD", "/", 404, ""},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "//api/led-status", 404, "404 page not found"},
      {"GET", "/static/js/app.js", 200, "file /js/app.js"},
      {"GET", "/static/", 200, "file /"},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/api/users/me", 200, "me"},
      {"GET", "/api/users/bob/name", 200, "name of bob"},
      {"GET", "/api/users/me/name", 200, "name of me"},
  };
  HttpClient client(server_->port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // The user header keeps the group layer from redirecting, so each status comes from the router
    // or the route.
    auto reply = client.Do(tc.method, tc.target, {{"x-qv-user-id", "u1"}});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->headers.Get("X-Every"), "ran");
    if (tc.status == 301 || tc.status == 307) {
      EXPECT_EQ(reply->headers.Get("Location"), tc.body_or_location);
    } else {
      EXPECT_EQ(reply->body, tc.body_or_location);
    }
    // An empty X-Group on a 404 shows that group layers run only for the group's matched routes,
    // unlike the layer added with Router::Use.
    if (tc.status == 404) {
      EXPECT_EQ(reply->headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->headers.Get("X-Group"), "");
    }
  }
}

// A redirect's Location is the decoded path escaped again: what a path may hold as it is stays,
// every other byte is written %XX in upper-case hex.
TEST_F(RouterTable, ARedirectEscapesWhatAPathMayNotHold) {
  // The first row stays as sent; the second has each byte escaped; in the third, lower-case hex
  // such as %7f comes back as %7F.
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api/schedules/!$&'()*+,;=:@-._~AZaz09/", "/api/schedules/!$&'()*+,;=:@-._~AZaz09"},
      {"/api/schedules/%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%20/",
       "/api/schedules/%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%20"},
      {"/api/schedules/%01%09%7f%c3%a9%FF/", "/api/schedules/%01%09%7F%C3%A9%FF"},
  };
  HttpClient client(server_->port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // PUT has "/api/schedules/:id", so a trailing slash gives 307 to the path without it.
    auto reply = client.Do("PUT", tc.target, {{"x-qv-user-id", "u1"}});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 307);
    EXPECT_EQ(reply->headers.Get("Location"), tc.location);
  }
}

TEST_F(RouterTable, HeadHasTheLengthOfGetAndNoBody) {
  HttpClient client(server_->port());
  // The GET body's size is the length that HEAD must announce.
  auto get = client.Get("/static/css/style.css");
  ASSERT_TRUE(get.ok());
  // The HEAD route runs the same handler, which writes a body, so the reply keeps Content-Length
  // but must drop the body.
  auto head = client.Do("HEAD", "/static/css/style.css");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(get->body.size()));
  // Had the HEAD reply carried a body, this reply would not parse on the same connection.
  auto after = client.Get("/login");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->body, "login");
}

// No user header is sent, so the group layer answers with its redirect and aborts before the
// handler, leaving the body empty.
TEST_F(RouterTable, GroupLayerStopsTheChain) {
  HttpClient client(server_->port());
  auto reply = client.Get("/api/led-status");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->headers.Get("Location"), "/login");
  EXPECT_EQ(reply->body, "");
  // Outside the group the layer does not run.
  reply = client.Get("/login");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->body, "login");
  EXPECT_EQ(reply->headers.Get("X-Group"), "");
}

// The layer added with Use does not make a request slow, because layers are taken to be quick;
// only the route's handler decides.
TEST(RouterRegistration, KnowsWhichRequestsAreQuick) {
  Router r;
  r.Use([](RequestContext&) {});
  ASSERT_FALSE(r.GET("/files/*path", Quick(Text("file"))));
  ASSERT_FALSE(r.GET("/api/led", Text("waits on the platform")));
  EXPECT_TRUE(r.IsQuick("GET", "/files/a.css"));
  EXPECT_FALSE(r.IsQuick("GET", "/api/led"));
  EXPECT_TRUE(r.IsQuick("GET", "/api/led/"));  // the router's own redirect
  EXPECT_TRUE(r.IsQuick("POST", "/api/led"));  // the router's own 404
}

TEST(RouterRegistration, RefusesClashesAndBadPaths) {
  struct Case {
    std::string first, second;  // both GET; second must fail
  };
  // Refused: a literal and a catch-all at the same place in either order, "/static/" beside a
  // catch-all that already covers it, two parameter names at one place, a catch-all before the
  // end, a path not starting with "/", an empty path, and a parameter without a name.
  const Case cases[] = {
      {"/logout", "/logout"},
      {"/static/login", "/static/*filepath"},
      {"/static/*filepath", "/static/login"},
      {"/static/*filepath", "/static/"},
      {"/api/schedules/:id", "/api/schedules/:name"},
      {"/a", "/b/*rest/c"},
      {"/a", "sso/login"},
      {"/a", ""},
      {"/a", "/b/:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first + " then " + tc.second);
    Router r;
    ASSERT_FALSE(r.GET(tc.first, Text("1")));
    const Error err = r.GET(tc.second, Text("2"));
    EXPECT_TRUE(err);
  }
  // Another method, a trailing-slash variant, and a parameter beside a literal are all accepted;
  // only an exact duplicate fails, and its message quotes the path.
  Router r;
  EXPECT_FALSE(r.GET("/x", Text("1")));
  EXPECT_FALSE(r.POST("/x", Text("1")));
  EXPECT_FALSE(r.GET("/x/", Text("1")));
  EXPECT_FALSE(r.GET("/x/:id", Text("1")));
  EXPECT_FALSE(r.GET("/x/literal", Text("1")));
  const Error err = r.GET("/x", Text("2"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("\"/x\""), std::string::npos) << err.message();
}

}  // namespace
}  // namespace lumora::http
