/*
 * Checks the login flow in process: settings read from the environment, how the redirect URL is
 * put together, state generation, the login redirect with its state cookie, the order of checks in
 * the callback, logout, and how token types are spelled. Each handler runs on a bare
 * RequestContext, and the test then reads its status, reply headers and body. The callback's token
 * endpoint is a closed loopback port, so an exchange fails with no network and no real provider.
 * Every OIDCTest clears all the login variables before and after it runs, because these functions
 * read the environment again on each call.
 */
#include "internal/auth/oidc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "internal/auth/session.h"
#include "internal/pkg/base64.h"
#include "tests/support/loopback.h"

namespace lumora::auth {
namespace {

using http::Headers;
using http::RequestContext;

// Every environment variable that the login code reads in these tests. Clear unsets each one, so
// that every case starts from the built-in defaults.
const char* const kLoginVariables[] = {
    "VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET", "VESMOR_AUTH_OIDC_AUTH_URI",
    "VESMOR_AUTH_OIDC_TOKEN_URI", "VESMOR_AUTH_OIDC_USERINFO_URI",  "VESMOR_AUTH_OIDC_REDIRECT_URL",
    "VESMOR_APP_DOMAIN",          "VESMOR_AUTH_OIDC_CALLBACK_PATH", "VESMOR_AUTH_OIDC_BASE_PATH",
};

class OIDCTest : public ::testing::Test {
 protected:
  // Clearing at both ends stops a variable set by one test from changing the defaults that the
  // next test sees.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kLoginVariables) unsetenv(v);
  }
  // Only the four settings that NewOIDCProvider requires. The redirect URL, domain and paths stay
  // unset, so their defaults apply.
  static void SetComplete() {
    setenv("VESMOR_AUTH_OIDC_CLIENT_ID", "lumora-app", 1);
    setenv("VESMOR_AUTH_OIDC_CLIENT_SECRET", "s3cr3t-value", 1);
    setenv("VESMOR_AUTH_OIDC_AUTH_URI", "https://id.example/authorize", 1);
    setenv("VESMOR_AUTH_OIDC_TOKEN_URI", "https://id.example/token", 1);
  }
};

// Each pass sets all four settings and then blanks one of them. It uses setenv with "" instead of
// unsetenv, to show that an empty value is refused just like a missing one, and that the refusal
// writes nothing to stderr.
TEST_F(OIDCTest, NewProviderNeedsTheFourSettings) {
  for (const char* missing : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                              "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI"}) {
    SetComplete();
    setenv(missing, "", 1);  // empty counts as unset
    testing::internal::CaptureStderr();
    auto provider = NewOIDCProvider();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(provider.ok()) << missing;
    EXPECT_EQ(provider.error().message(), "missing required OIDC configuration");
    EXPECT_EQ(err, "") << missing;
  }
}

TEST_F(OIDCTest, NewProviderFromTheEnvironment) {
  SetComplete();
  testing::internal::CaptureStderr();
  auto provider = NewOIDCProvider();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(provider.ok()) << provider.error().message();

  const OAuth2Config& c = (*provider)->config();
  EXPECT_EQ(c.client_id, "lumora-app");
  EXPECT_EQ(c.client_secret, "s3cr3t-value");
  EXPECT_EQ(c.auth_url, "https://id.example/authorize");
  EXPECT_EQ(c.token_url, "https://id.example/token");
  // This comes from the defaults alone: host "localhost:3000" over https, joined with the default
  // callback path "/auth/oidc/callback".
  EXPECT_EQ(c.redirect_url, "https://localhost:3000/auth/oidc/callback");
  EXPECT_EQ(c.scopes, (std::vector<std::string>{"openid", "profile", "email", "groups"}));

  // Two plain lines, dated; never the secret.
  EXPECT_NE(err.find(" OIDC client ID: lumora-app\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" OIDC client secret set: true\n"), std::string::npos) << err;
  // Counting newlines fixes the log at exactly the client-ID line and the secret-set flag, so any
  // extra line fails the test.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
}

// The rows show that empty values act like unset ones (row 2 gives the defaults), that the domain
// replaces host and port, and that the callback path replaces the path. An explicit redirect URL
// wins over both of them.
TEST_F(OIDCTest, RedirectURL) {
  struct Case {
    const char *redirect, *domain, *callback;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "https://localhost:3000/auth/oidc/callback"},
      {"", "", "", "https://localhost:3000/auth/oidc/callback"},
      {nullptr, "box.local:8443", nullptr, "https://box.local:8443/auth/oidc/callback"},
      {nullptr, nullptr, "/cb", "https://localhost:3000/cb"},
      {"http://127.0.0.1:3000/x", "box.local", "/cb", "http://127.0.0.1:3000/x"},
  };
  // Clear runs before every row, because the rows set different subsets of the variables.
  for (const auto& c : cases) {
    Clear();
    if (c.redirect) setenv("VESMOR_AUTH_OIDC_REDIRECT_URL", c.redirect, 1);
    if (c.domain) setenv("VESMOR_APP_DOMAIN", c.domain, 1);
    if (c.callback) setenv("VESMOR_AUTH_OIDC_CALLBACK_PATH", c.callback, 1);
    EXPECT_EQ(getRedirectURL(), c.want);
  }
  // The base path does not move the callback.
  Clear();
  setenv("VESMOR_AUTH_OIDC_BASE_PATH", "/sso", 1);
  EXPECT_EQ(loginBasePath(), "/sso");
  EXPECT_EQ(callbackPath(), "/auth/oidc/callback");
}

// 32 bytes make 11 four-letter groups (ceil(32/3) = 11), which is 44 letters. The last group holds
// only 2 bytes, so it ends in one "=". All 64 draws must be different.
TEST_F(OIDCTest, StateIs32RandomBytesInPaddedUrlSafeBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto state = generateState();
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(state->size(), 44u);
    EXPECT_EQ(state->back(), '=');
    EXPECT_EQ(state->find_first_of("+/"), std::string::npos) << *state;
    // Decoding in the URL-safe alphabet must give back exactly the 32 bytes.
    const auto raw = base64::Decode(*state, base64::Alphabet::kUrlSafe, true);
    ASSERT_TRUE(raw.has_value()) << *state;
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The value of the Set-Cookie line for name, and the line itself.
std::string SetCookieLine(const RequestContext& c, std::string_view name) {
  // This returns the first matching Set-Cookie value, with all its attributes. It returns an empty
  // string when no cookie of that name was set.
  for (const auto& [k, v] : c.reply_headers().fields())
    if (k == "Set-Cookie" && v.starts_with(std::string(name) + "=")) return v;
  return {};
}

// Counting every Set-Cookie field lets a test prove that no other cookie was issued along with the
// expected one.
size_t SetCookieCount(const RequestContext& c) {
  return std::count_if(c.reply_headers().fields().begin(), c.reply_headers().fields().end(),
                       [](const auto& f) { return f.first == "Set-Cookie"; });
}

// One authorisation URL has no query, so parameters follow "?". The other already has one, so they
// follow "&".
TEST_F(OIDCTest, LoginSetsTheStateCookieAndRedirectsToTheProvider) {
  for (const std::string auth_url :
       {"https://id.example/authorize", "https://id.example/a?tenant=x"}) {
    // The space in the client ID shows that the query is form-encoded, where a space becomes "+".
    auto provider = createOIDCProvider({.ClientID = "lumora app",
                                        .ClientSecret = "s",
                                        .RedirectURL = "https://box:3000/auth/oidc/callback",
                                        .AuthURL = auth_url,
                                        .TokenURL = "https://id.example/token"});
    RequestContext c("GET", "/auth/oidc/login");
    provider->HandleLogin(c);
    ASSERT_EQ(c.status(), 302);

    const std::string cookie = SetCookieLine(c, "oidc_state");
    ASSERT_TRUE(cookie.ends_with("; Path=/; Max-Age=300; HttpOnly")) << cookie;
    // 11 is the length of "oidc_state=". Cutting at the first ";" leaves the escaped state: 44
    // letters, with the final "=" grown to three, makes 46.
    const std::string escaped = cookie.substr(11, cookie.find(';') - 11);
    ASSERT_EQ(escaped.size(), 46u) << escaped;  // the final "=" travels as %3D
    EXPECT_TRUE(escaped.ends_with("%3D")) << escaped;

    const std::string joiner = auth_url.find('?') == std::string::npos ? "?" : "&";
    // The parameters come out in alphabetical key order. ":" and "/" in the redirect URI are
    // escaped as %3A and %2F, and the state carries the same escaped text as the cookie.
    EXPECT_EQ(c.reply_headers().Get("Location"),
              auth_url + joiner +
                  "client_id=lumora+app"
                  "&redirect_uri=https%3A%2F%2Fbox%3A3000%2Fauth%2Foidc%2Fcallback"
                  "&response_type=code&scope=openid+profile+email+groups&state=" +
                  escaped);
  }

  // Without a redirect URL the key is left out.
  auto bare = createOIDCProvider({.ClientID = "c", .AuthURL = "https://id.example/a"});
  // With no redirect URL, the redirect_uri parameter is left out entirely, and the bare URL still
  // gets "?".
  const std::string url = bare->AuthCodeURL("st");
  EXPECT_EQ(url,
            "https://id.example/a?client_id=c&response_type=code"
            "&scope=openid+profile+email+groups&state=st");
}

// Until the state matches, the state cookie is left alone and no Set-Cookie is sent. Once it
// matches, the cookie is deleted with Max-Age=0, whatever fails after that. An empty cookie counts
// as missing even when the query state is also empty, so "" cannot match "". A provider error that
// comes without a code is reported as a missing code. An unreachable token endpoint gives 500.
TEST_F(OIDCTest, CallbackChecksTheStateBeforeAnythingElse) {
  const std::string token_url =
      "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/token";
  auto provider = createOIDCProvider({.ClientID = "c", .ClientSecret = "s", .TokenURL = token_url});
  struct Case {
    const char* what;
    // "abc-_%3D" is the state as the cookie stores it, with its final "=" escaped.
    std::optional<std::string> cookie;  // the raw cookie text sent
    std::string query;
    int status;
    std::string error;
    bool state_deleted;
  };
  const Case cases[] = {
      {"no cookie", std::nullopt, "state=abc-_%3D&code=x", 400, "Missing state cookie", false},
      {"empty cookie, no state", "", "code=x", 400, "Missing state cookie", false},
      {"empty cookie, empty state", "", "state=&code=x", 400, "Missing state cookie", false},
      {"other state", "abc-_%3D", "state=abd-_%3D&code=x", 400, "Invalid state", false},
      {"no state in the query", "abc-_%3D", "code=x", 400, "Invalid state", false},
      {"no code", "abc-_%3D", "state=abc-_%3D", 400, "Missing authorization code", true},
      {"provider error", "abc-_%3D", "state=abc-_%3D&error=access_denied", 400,
       "Missing authorization code", true},
      {"token endpoint unreachable", "abc-_%3D", "state=abc-_%3D&code=x", 500,
       "Failed to exchange token", true},
  };
  for (const auto& tc : cases) {
    Headers h;
    if (tc.cookie) h.Add("Cookie", "oidc_state=" + *tc.cookie);
    RequestContext c("GET", "/auth/oidc/callback?" + tc.query, h);
    provider->HandleCallback(c);
    EXPECT_EQ(c.status(), tc.status) << tc.what;
    EXPECT_EQ(c.reply_body(), "{\"error\":\"" + tc.error + "\"}") << tc.what;
    // Exactly one Set-Cookie: the deletion. No session cookie is issued on any failure.
    if (tc.state_deleted) {
      EXPECT_EQ(SetCookieLine(c, "oidc_state"), "oidc_state=; Path=/; Max-Age=0; HttpOnly")
          << tc.what;
      EXPECT_EQ(SetCookieCount(c), 1u) << tc.what;
    } else {
      EXPECT_EQ(SetCookieCount(c), 0u) << tc.what;
    }
  }
}

// Logout sends both deletions even when the request carries no session.
TEST_F(OIDCTest, LogoutWithoutASessionClearsBothCookies) {
  RequestContext c("GET", "/logout");
  HandleLogout(c);
  EXPECT_EQ(c.status(), 302);
  EXPECT_EQ(c.reply_headers().Get("Location"), "/login");
  EXPECT_EQ(SetCookieLine(c, "user_id"), "user_id=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(SetCookieLine(c, "user_role"), "user_role=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(SetCookieCount(c), 2u);
}

// An empty type gives "Bearer", and "bearer" matches in any case. Known schemes get their usual
// capitals ("MAC", "Basic"), and "DPoP" passes through as given.
TEST(Token, TypeSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Bearer"}, {"bearer", "Bearer"}, {"BEARER", "Bearer"},
      {"mac", "MAC"}, {"basic", "Basic"},   {"DPoP", "DPoP"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(Token{.token_type = type}.Type(), want) << type;
}

}  // namespace
}  // namespace lumora::auth
