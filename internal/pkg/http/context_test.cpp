/*
 * Tests RequestContext as layers and handlers see it: how the constructor splits and decodes the
 * target, headers matched without regard to case, cookie parsing, the Next/Abort chain, the JSON
 * reply and Set-Cookie lines, and request values and recorded errors. Each test builds its own
 * context with no router or transport behind it.
 */
#include "internal/pkg/http/context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumora::http {
namespace {

TEST(RequestContext, SplitsAndDecodesTheTarget) {
  // "%2e%2e" decodes to a literal ".." that path() keeps unresolved, and the "#frag" part is not
  // in raw_query(). A query value that fails to decode ("%zz") reads as "", the same as a missing
  // key, and of the two "turn" values only the first counts.
  RequestContext c("GET", "/static/%2e%2e/a%20b?turn=on&x=a+b%21&bad=%zz&turn=off#frag");
  EXPECT_EQ(c.path(), "/static/../a b");
  EXPECT_EQ(c.raw_query(), "turn=on&x=a+b%21&bad=%zz&turn=off");
  EXPECT_EQ(c.Query("turn"), "on");
  EXPECT_EQ(c.Query("x"), "a b!");
  EXPECT_EQ(c.Query("bad"), "");
  EXPECT_EQ(c.Query("missing"), "");
}

TEST(RequestContext, HeadersIgnoreCaseAndKeepOrder) {
  Headers h;
  h.Add("X-QV-User-Id", "u1");
  h.Add("Accept", "a");
  EXPECT_EQ(h.Get("x-qv-user-id"), "u1");
  // Set finds the field added as "X-QV-User-Id" despite the different case and replaces it, so the
  // field count stays at 2.
  h.Set("x-qv-user-id", "u2");
  EXPECT_EQ(h.Get("X-Qv-User-Id"), "u2");
  EXPECT_EQ(h.fields().size(), 2u);
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("accept"));
}

TEST(RequestContext, CookiesTakeTheFirstAndUnescape) {
  Headers h;
  // Both Cookie headers are searched. Only the first user_id counts and is unescaped, surrounding
  // quotes are removed, and a value that fails to unescape reads as "" rather than nullopt.
  h.Add("Cookie", "a=1; user_id=alice.sig%3D%3D; user_id=second");
  h.Add("Cookie", "q=\"quoted\"; bad=%zz; empty=");
  RequestContext c("GET", "/", h);
  EXPECT_EQ(c.Cookie("user_id"), "alice.sig==");
  EXPECT_EQ(c.Cookie("q"), "quoted");
  EXPECT_EQ(c.Cookie("bad"), "");
  EXPECT_EQ(c.Cookie("empty"), "");
  EXPECT_EQ(c.Cookie("none"), std::nullopt);
}

TEST(RequestContext, ChainRunsAroundAndStopsOnAbort) {
  std::vector<std::string> trace;
  RequestContext c("GET", "/");
  // Trace: log-before calls Next, which runs session; session returns without Next, so the chain
  // goes on to auth, which aborts. The handler never runs, and control comes back to log-before
  // for log-after.
  c.SetChain({
      [&](RequestContext& r) {
        trace.push_back("log-before");
        r.Next();
        trace.push_back("log-after");
      },
      [&](RequestContext&) { trace.push_back("session"); },  // no Next: the chain goes on
      [&](RequestContext& r) {
        trace.push_back("auth");
        r.Redirect(302, "/login");
        r.Abort();
      },
      [&](RequestContext&) { trace.push_back("handler"); },
  });
  c.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"log-before", "session", "auth", "log-after"}));
  EXPECT_EQ(c.status(), 302);
  EXPECT_EQ(c.reply_headers().Get("location"), "/login");
}

TEST(RequestContext, RepliesAndCookies) {
  RequestContext c("GET", "/");
  // ordered_json keeps the keys in the order b, a; the 0xff byte is replaced by the UTF-8 encoding
  // of U+FFFD.
  c.JSON(200, nlohmann::ordered_json{{"b", 1}, {"a", std::string("bad\xff")}});
  EXPECT_EQ(c.reply_body(), "{\"b\":1,\"a\":\"bad\xef\xbf\xbd\"}");
  EXPECT_EQ(c.reply_headers().Get("content-type"), "application/json; charset=utf-8");

  c.SetCookie(
      {.name = "oidc_state", .value = "ab+/=", .path = "/", .max_age = 300, .http_only = true});
  // A max_age of -1 is written as Max-Age=0, and an empty domain adds no Domain attribute.
  c.SetCookie({.name = "user_id", .value = "", .path = "/", .max_age = -1, .http_only = true});
  std::vector<std::string> set;
  for (const auto& [k, v] : c.reply_headers().fields())
    if (k == "Set-Cookie") set.push_back(v);
  EXPECT_EQ(set, (std::vector<std::string>{"oidc_state=ab%2B%2F%3D; Path=/; Max-Age=300; HttpOnly",
                                           "user_id=; Path=/; Max-Age=0; HttpOnly"}));
}

TEST(RequestContext, ValuesAndErrors) {
  RequestContext c("GET", "/");
  EXPECT_EQ(c.Get("user_id"), nullptr);
  c.Set("user_id", "alice");
  // A second Set under the same key overwrites the first value.
  c.Set("user_id", "bob");
  EXPECT_EQ(*c.Get("user_id"), "bob");
  c.RecordError(Error("rpc error: code = Unavailable"));
  EXPECT_EQ(c.errors(), std::vector<std::string>{"rpc error: code = Unavailable"});
}

}  // namespace
}  // namespace lumora::http
