/*
 * Tests the cookie signature against a reference MAC, the rejection of altered, foreign and
 * non-canonical values, and that the process key is random. It also runs the layers in server
 * order: SessionMiddleware, then AuthMiddleware, then a recording handler. RunLayers drives that
 * chain and reports what the handler saw, plus status, Location and body. AccessTest unsets the
 * base path before and after, because AuthMiddleware reads it on every request.
 */
#include "internal/auth/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/auth/oidc.h"

namespace lumora::auth {
namespace {

using http::Handler;
using http::Headers;
using http::RequestContext;

// Bytes first, first+1, … first+31, wrapping at 256. KeyOf(0) and KeyOf(1) therefore differ in
// every byte.
detail::SessionKey KeyOf(unsigned char first) {
  detail::SessionKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(first + i);
  return k;
}

TEST(SessionCookie, SignatureIsHmacOfNameEqualsPayload) {
  // Computed apart with: printf 'user_id=alice' | openssl dgst -sha256 -mac HMAC
  //   -macopt hexkey:000102...1f -binary | base64 (URL-safe, unpadded)
  EXPECT_EQ(detail::signWithKey(KeyOf(0), "user_id", "alice"),
            "alice.f-yaj_uWbFH_2QG4QsEpE1lsM9TnzqFKiVUKEULeY1w");
}

TEST(SessionCookie, VerifyTable) {
  const auto key = KeyOf(0);
  const std::string good = detail::signWithKey(key, "user_id", "alice");
  // Only the signature part, which the cases below attach to other payloads.
  const std::string sig = good.substr(good.rfind('.') + 1);
  const std::string dotted = detail::signWithKey(key, "user_id", "a.b.c");
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    std::optional<std::string> want;
  };
  // The rows cover these cases. "bad base64" puts letters outside the alphabet. "padded" fails
  // because decoding is unpadded. "truncated" decodes short and fails the size check. "dots moved"
  // keeps a signature made for "a.b.c" but splits off "a.b". An empty payload is accepted here,
  // and only SessionMiddleware refuses it.
  const Case cases[] = {
      {"valid", "user_id", good, "alice"},
      {"payload altered", "user_id", "mallory." + sig, std::nullopt},
      {"signed for the other cookie", "user_role", good, std::nullopt},
      {"another key", "user_id", detail::signWithKey(KeyOf(1), "user_id", "alice"), std::nullopt},
      {"no dot", "user_id", "alice", std::nullopt},
      {"bad base64", "user_id", "alice.!!!" + sig.substr(3), std::nullopt},
      {"padded signature", "user_id", good + "=", std::nullopt},
      {"truncated signature", "user_id", good.substr(0, good.size() - 2), std::nullopt},
      {"empty signature", "user_id", "alice.", std::nullopt},
      {"payload with dots", "user_id", dotted, "a.b.c"},
      {"dots moved", "user_id", "a.b." + dotted.substr(dotted.rfind('.') + 1), std::nullopt},
      {"empty payload", "user_id", detail::signWithKey(key, "user_id", ""), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::verifyWithKey(key, c.name, c.value), c.want) << c.what;
}

// A 32-byte MAC takes 43 letters, the last of which carries two bits that no byte uses; of the
// four letters that differ only there, only the one with both bits clear verifies.
TEST(SessionCookie, OnlyTheCanonicalSpellingOfASignatureVerifies) {
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto key = KeyOf(0);
  for (const char* user : {"alice", "bob", "carol", "dave"}) {
    const std::string good = detail::signWithKey(key, "user_id", user);
    // 43 letters carry 258 bits, but the 32-byte MAC needs only 256, so the last letter has two
    // spare low bits.
    ASSERT_EQ(good.size() - good.rfind('.') - 1, 43u);
    const size_t canonical = kLetters.find(good.back());
    // An index divisible by four means both spare bits are clear in the canonical letter.
    ASSERT_EQ(canonical % 4, 0u) << good;
    for (size_t low = 0; low < 4; ++low) {
      std::string spelling = good;
      // The next three letters differ only in the spare bits. The test requires all of them to be
      // refused.
      spelling.back() = kLetters[canonical + low];
      EXPECT_EQ(detail::verifyWithKey(key, "user_id", spelling).has_value(), low == 0) << spelling;
    }
  }
}

// A value signed by the process key checks out, and differs from values under both a zero-filled
// key and KeyOf(0). A value signed with KeyOf(0) fails under the process key.
TEST(SessionCookie, ProcessKeyIsRandomNotZero) {
  const std::string signed_value = signSessionCookie("user_id", "alice");
  EXPECT_EQ(verifySessionCookie("user_id", signed_value), "alice");
  EXPECT_NE(signed_value, detail::signWithKey(detail::SessionKey{}, "user_id", "alice"));
  EXPECT_FALSE(verifySessionCookie("user_id", detail::signWithKey(KeyOf(0), "user_id", "alice")));
}

// What the handler behind the layers saw.
struct Seen {
  bool reached = false;
  std::string header_user, header_role;
  // Optional, so that a request value that was never set can be told apart from an empty one.
  std::optional<std::string> value_user, value_role;
};

struct Outcome {
  Seen seen;
  int status = 0;
  std::string location, body;
};

// The final handler sets 200, so a 302 can only come from AuthMiddleware stopping the chain.
Outcome RunLayers(const std::string& path, Headers headers, const OIDCProvider* provider) {
  RequestContext c("GET", path, std::move(headers));
  Seen seen;
  c.SetChain({SessionMiddleware, AuthMiddleware(provider), [&](RequestContext& rc) {
                seen.reached = true;
                seen.header_user = rc.headers().Get(kUserIDHeader);
                seen.header_role = rc.headers().Get(kUserRoleHeader);
                if (auto* v = rc.Get("user_id")) seen.value_user = *v;
                if (auto* v = rc.Get("user_role")) seen.value_role = *v;
                rc.Status(200);
              }});
  c.Next();
  return Outcome{seen, c.status(), std::string(c.reply_headers().Get("Location")), c.reply_body()};
}

// Values are query-escaped and joined with "; ". Repeated names are kept in order.
std::string CookieLine(std::vector<std::pair<std::string, std::string>> cookies) {
  std::string line;
  for (const auto& [k, v] : cookies) line += (line.empty() ? "" : "; ") + k + "=" + QueryEscape(v);
  return line;
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("VESMOR_AUTH_OIDC_BASE_PATH"); }
  void TearDown() override { unsetenv("VESMOR_AUTH_OIDC_BASE_PATH"); }
  // Empty settings still give a non-null provider, and non-nullness is all that AuthMiddleware
  // looks at.
  std::unique_ptr<OIDCProvider> provider_ = createOIDCProvider({});
};

TEST_F(AccessTest, WhoTheUserIs) {
  const std::string bob = signSessionCookie("user_id", "bob");
  const std::string admin = signSessionCookie("user_role", "ADMIN");
  struct Case {
    const char* what;
    Headers headers;
    std::string header_user, header_role;
    std::optional<std::string> value_user, value_role;
  };
  Headers with_header, session, no_role, forged_role, cookie_twice;
  with_header.Add("x-qv-user-id", "alice");
  // Mixed-case header names still match kUserRoleHeader, as the "USER" expected for this row
  // shows.
  with_header.Add("X-Qv-User-Role", "USER");
  with_header.Add("Cookie", CookieLine({{"user_id", bob}, {"user_role", admin}}));
  session.Add("Cookie", CookieLine({{"user_id", bob}, {"user_role", admin}}));
  session.Add("x-qv-user-role", "USER");
  no_role.Add("Cookie", CookieLine({{"user_id", bob}}));
  no_role.Add("x-qv-user-role", "ADMIN");
  // A role signed under the user cookie's name, and a role cookie in an id cookie's place.
  forged_role.Add("Cookie", CookieLine({{"user_id", bob},
                                        {"user_role", signSessionCookie("user_id", "ADMIN")}}));
  // Only the first user_id cookie is read, so the forged second one is never checked.
  cookie_twice.Add("Cookie", CookieLine({{"user_id", bob}, {"user_id", "mallory.x"}}));
  const Case cases[] = {
      // The header's user wins, and nothing of the headers is changed.
      {"header and another user's session", with_header, "alice", "USER", "bob", "ADMIN"},
      // The session's role replaces the client's role header.
      {"session", session, "bob", "ADMIN", "bob", "ADMIN"},
      {"session without role keeps the client's role", no_role, "bob", "ADMIN", "bob", {}},
      {"role signed for the other name", forged_role, "bob", "", "bob", {}},
      {"first of two id cookies counts", cookie_twice, "bob", "", "bob", {}},
  };
  for (const auto& c : cases) {
    const Outcome out = RunLayers("/", c.headers, provider_.get());
    ASSERT_TRUE(out.seen.reached) << c.what;
    EXPECT_EQ(out.seen.header_user, c.header_user) << c.what;
    EXPECT_EQ(out.seen.header_role, c.header_role) << c.what;
    EXPECT_EQ(out.seen.value_user, c.value_user) << c.what;
    EXPECT_EQ(out.seen.value_role, c.value_role) << c.what;
  }
}

TEST_F(AccessTest, NoUserIsRedirected) {
  const std::string bob = signSessionCookie("user_id", "bob");
  // None of these carries a usable user. role_only has no user to go with it. tampered is bob's
  // signature on "alice". empty_header is an empty identity header. empty_payload is a signed
  // empty payload.
  Headers none, role_only, tampered, empty_header, empty_payload;
  role_only.Add("Cookie", CookieLine({{"user_role", signSessionCookie("user_role", "ADMIN")}}));
  tampered.Add("Cookie", CookieLine({{"user_id", "alice" + bob.substr(3)}}));
  empty_header.Add("x-qv-user-id", "");
  empty_payload.Add("Cookie", CookieLine({{"user_id", signSessionCookie("user_id", "")}}));
  for (const Headers& h : {none, role_only, tampered, empty_header, empty_payload}) {
    Outcome out = RunLayers("/", h, provider_.get());
    EXPECT_FALSE(out.seen.reached);
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.location, "/login");
    // With no provider, the same request is sent to the login page with an error instead.
    out = RunLayers("/api/led-status", h, nullptr);
    EXPECT_FALSE(out.seen.reached);
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.location, "/login?error=oidc_not_configured");
  }
}

// Matching is a case-sensitive prefix test on the decoded path. A base path of "/api" exempts API
// routes and no longer exempts "/auth/oidc/login".
TEST_F(AccessTest, ExemptPrefixes) {
  struct Case {
    const char* base_path;  // nullptr: unset
    const char* path;
    bool passes;
  };
  const Case cases[] = {
      {nullptr, "/login", true},
      {nullptr, "/loginx", true},
      {nullptr, "/static/css/style.css", true},
      {nullptr, "/auth/oidc/login", true},
      {nullptr, "/auth/oidcx", true},
      {nullptr, "/api/led-status", false},
      {nullptr, "/Login", false},
      {nullptr, "/%6Cogin", true},  // decoded before the test, as for the router
      {"", "/auth/oidc/callback", true},
      {"/api", "/api/led-status", true},
      {"/api", "/api/schedules", true},
      {"/api", "/auth/oidc/login", false},
      {"/api", "/ledcontrol", false},
  };
  for (const auto& c : cases) {
    if (c.base_path)
      setenv("VESMOR_AUTH_OIDC_BASE_PATH", c.base_path, 1);
    else
      unsetenv("VESMOR_AUTH_OIDC_BASE_PATH");
    const Outcome out = RunLayers(c.path, {}, provider_.get());
    EXPECT_EQ(out.seen.reached, c.passes)
        << c.path << " base " << (c.base_path ? c.base_path : "-");
    // An exempt request carries no user to the handler.
    if (out.seen.reached) {
      EXPECT_EQ(out.seen.header_user, "") << c.path;
    }
  }
}

// Only a POST, PUT or DELETE, or a GET of "/ledcontrol", with Sec-Fetch-Site exactly "cross-site"
// is refused. A missing header passes, and "/ledcontrol?x=1" still counts as "/ledcontrol".
TEST(CrossSite, StateChangingRequestsFromAnotherSiteAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    const char* sec_fetch_site;  // nullptr: no header
    bool refused;
  };
  const Case cases[] = {
      {"POST", "/api/schedules", "cross-site", true},
      {"PUT", "/api/schedules/1", "cross-site", true},
      {"DELETE", "/api/schedules/1", "cross-site", true},
      {"GET", "/ledcontrol", "cross-site", true},
      {"GET", "/ledcontrol?x=1", "cross-site", true},
      {"POST", "/api/serverchan/config", "same-origin", false},
      {"GET", "/ledcontrol", "same-origin", false},
      {"GET", "/ledcontrol", "same-site", false},
      {"GET", "/ledcontrol", "none", false},
      {"GET", "/ledcontrol", nullptr, false},
      {"POST", "/api/schedules", nullptr, false},
      {"GET", "/api/led-status", "cross-site", false},
      {"GET", "/", "cross-site", false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.sec_fetch_site) h.Add("Sec-Fetch-Site", c.sec_fetch_site);
    RequestContext rc(c.method, c.path, h);
    bool reached = false;
    // reached stays false only when the layer aborted before the handler ran.
    rc.SetChain({CrossSiteMiddleware, [&](RequestContext&) { reached = true; }});
    rc.Next();
    EXPECT_EQ(reached, !c.refused) << c.method << " " << c.path;
    if (c.refused) {
      EXPECT_EQ(rc.status(), 403);
      EXPECT_EQ(rc.reply_body(), R"({"error":"cross-site request refused"})");
      EXPECT_EQ(rc.reply_headers().Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace lumora::auth
