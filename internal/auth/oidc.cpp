/*
 * Runs an OpenID Connect authorisation-code login. HandleLogin stores a random state in a
 * short-lived cookie and redirects to AuthCodeURL. HandleCallback checks that state, deletes the
 * cookie, and exchanges the code through Exchange, which tries the credentials in a Basic header
 * and then in the form, remembering per token URL the style that worked. It then fetches claims
 * from a user-information URL read from the environment on each callback, derives the user and
 * role, and sets both as signed cookies for a day. HandleLogout deletes those cookies again.
 */
#include "internal/auth/oidc.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/auth/session.h"
#include "internal/pkg/base64.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/urlcode.h"
#include "internal/pkg/zlog/plain.h"

namespace lumora::auth {

namespace {

constexpr std::string_view kStateCookie = "oidc_state";
// The login must come back within 300 seconds of starting; the session lasts 86,400 seconds, one
// day.
constexpr int kStateMaxAge = 300;
constexpr int kSessionMaxAge = 86400;

// An environment variable; unset and empty are the same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An empty value falls back too, not only an unset one.
std::string envOr(const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Every cookie here has path "/" and is HTTP-only.
void setCookie(http::RequestContext& c, std::string_view name, std::string value, int max_age) {
  c.SetCookie(http::Cookie{.name = std::string(name),
                           .value = std::move(value),
                           .path = "/",
                           .max_age = max_age,
                           .http_only = true});
}

// An empty value with a negative max age is how this code removes a cookie.
void deleteCookie(http::RequestContext& c, std::string_view name) { setCookie(c, name, "", -1); }

void answerError(http::RequestContext& c, int status, std::string_view text) {
  c.JSON(status, nlohmann::json{{"error", text}});
}

// A text member of a token reply; absent and null leave it empty, any other type is an error.
bool readText(const nlohmann::json& reply, const char* key, std::string& out) {
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

namespace detail {

// A non-2xx status fails first; for example, 401 gives "oauth2: cannot fetch token: status 401".
Result<Token> parseTokenReply(const httpclient::Response& reply) {
  if (reply.status < 200 || reply.status > 299)
    return Error("oauth2: cannot fetch token: status " + std::to_string(reply.status));

  Token token;
  std::string_view media = reply.Header("Content-Type");
  // Drops parameters, trims spaces and lower-cases the type; "Text/Plain ; charset=utf-8" becomes
  // "text/plain".
  media = media.substr(0, media.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  const std::string type = lower(media);
  if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
    for (const auto& [k, v] : ParseQuery(reply.body)) {
      // The first value of a key counts, as for a query.
      if (k == "access_token" && token.access_token.empty()) token.access_token = v;
      if (k == "token_type" && token.token_type.empty()) token.token_type = v;
      if (k == "refresh_token" && token.refresh_token.empty()) token.refresh_token = v;
    }
  } else {
    // Parses without throwing; invalid JSON comes back as a discarded value.
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    if (json.is_discarded()) return Error("oauth2: cannot parse token reply");
    if (json.is_object()) {
      if (!readText(json, "access_token", token.access_token) ||
          !readText(json, "token_type", token.token_type) ||
          !readText(json, "refresh_token", token.refresh_token))
        return Error("oauth2: cannot parse token reply");
      // expires_in is only type-checked (number, text or null) and is not stored in the token.
      if (const auto it = json.find("expires_in");
          it != json.end() && !it->is_null() && !it->is_number() && !it->is_string())
        return Error("oauth2: cannot parse token reply");
    } else if (!json.is_null()) {
      return Error("oauth2: cannot parse token reply");
    }
  }
  // This error also makes Exchange retry with the other credential style.
  if (token.access_token.empty()) return Error("oauth2: server response missing access_token");
  return token;
}

// The first JSON value of body when it is an object; an empty object otherwise. Anything after
// the first value is not looked at.
nlohmann::json readClaims(const std::string& body) {
  // The stream reads only the first JSON value, so in {"sub":"bob"} {"sub":"eve"} only bob is
  // seen. A parse error is caught, leaving an empty object.
  try {
    std::istringstream in(body);
    nlohmann::json value;
    in >> value;
    if (value.is_object()) return value;
  } catch (const nlohmann::json::exception&) {
  }
  return nlohmann::json::object();
}

}  // namespace detail

namespace {

// Without a URL no request is made. A transport failure gives an empty object. The reply's status
// is not checked; its body is read either way.
nlohmann::json fetchClaims(const std::string& url, const Token& token, const Context& ctx) {
  if (url.empty()) return nlohmann::json::object();
  auto reply = httpclient::Do(
      httpclient::Request{.url = url,
                          .headers = {{"Authorization", token.Type() + " " + token.access_token}},
                          .context = ctx});
  if (!reply.ok()) return nlohmann::json::object();
  return detail::readClaims(reply->body);
}

}  // namespace

namespace detail {

// The first key present as a text wins, even an empty one. So {"sub": ""} yields "" and
// preferred_username is never tried.
std::string userIDFrom(const nlohmann::json& claims) {
  for (const char* key : {"sub", "preferred_username"}) {
    const auto it = claims.find(key);
    if (it != claims.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Only a groups array containing the exact text "ADMIN" gives ADMIN; a lower-case "admin" or a
// single text gives USER.
std::string roleFrom(const nlohmann::json& claims) {
  const auto groups = claims.find("groups");
  if (groups != claims.end() && groups->is_array())
    for (const auto& g : *groups)
      if (g.is_string() && g.get<std::string>() == "ADMIN") return "ADMIN";
  return "USER";
}

}  // namespace detail

// ---- AuthStyleCache

std::optional<AuthStyle> AuthStyleCache::Lookup(const std::string& token_url) const {
  // The cache is shared by concurrent callbacks because Exchange is const, so every read and write
  // holds mu_.
  MutexLock lock(mu_);
  const auto it = styles_.find(token_url);
  if (it == styles_.end()) return std::nullopt;
  return it->second;
}

void AuthStyleCache::Remember(const std::string& token_url, AuthStyle style) {
  MutexLock lock(mu_);
  styles_[token_url] = style;
}

// ---- Token

std::string Token::Type() const {
  // Compared case-insensitively: "BEARER" and an empty type both give "Bearer". An unknown type is
  // returned unchanged.
  const std::string t = lower(token_type);
  if (t.empty() || t == "bearer") return "Bearer";
  if (t == "mac") return "MAC";
  if (t == "basic") return "Basic";
  return token_type;
}

// ---- settings

std::string loginBasePath() { return envOr("VESMOR_AUTH_OIDC_BASE_PATH", "/auth/oidc"); }

std::string callbackPath() {
  return envOr("VESMOR_AUTH_OIDC_CALLBACK_PATH", "/auth/oidc/callback");
}

std::string getRedirectURL() {
  if (std::string url = env("VESMOR_AUTH_OIDC_REDIRECT_URL"); !url.empty()) return url;
  return "https://" + envOr("VESMOR_APP_DOMAIN", "localhost:3000") + callbackPath();
}

Result<std::string> generateState() {
  unsigned char bytes[32];
  // With no secure randomness, the login fails instead of issuing a guessable state.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("no secure random source for the state");
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                        base64::Alphabet::kUrlSafe, true);
}

// The scopes are fixed. UserInfoURL is not passed on, since the callback reads that URL from the
// environment.
std::unique_ptr<OIDCProvider> createOIDCProvider(const OIDCConfig& config) {
  return std::make_unique<OIDCProvider>(OAuth2Config{
      .client_id = config.ClientID,
      .client_secret = config.ClientSecret,
      .redirect_url = config.RedirectURL,
      .scopes = {"openid", "profile", "email", "groups"},
      .auth_url = config.AuthURL,
      .token_url = config.TokenURL,
  });
}

Result<std::unique_ptr<OIDCProvider>> NewOIDCProvider() {
  OIDCConfig config{
      .ClientID = env("VESMOR_AUTH_OIDC_CLIENT_ID"),
      .ClientSecret = env("VESMOR_AUTH_OIDC_CLIENT_SECRET"),
      .AuthURL = env("VESMOR_AUTH_OIDC_AUTH_URI"),
      .TokenURL = env("VESMOR_AUTH_OIDC_TOKEN_URI"),
      .UserInfoURL = env("VESMOR_AUTH_OIDC_USERINFO_URI"),
  };
  // The user-information URL is not required; without it, every callback ends with "Failed to get
  // user ID".
  if (config.ClientID.empty() || config.ClientSecret.empty() || config.AuthURL.empty() ||
      config.TokenURL.empty())
    return Error("missing required OIDC configuration");
  zlog::Plainf("OIDC client ID: {}", config.ClientID);
  // Only the fact that a secret is set is logged, never its value.
  zlog::Plainf("OIDC client secret set: {}", true);
  config.RedirectURL = getRedirectURL();
  return createOIDCProvider(config);
}

// ---- the flow

std::string OIDCProvider::AuthCodeURL(std::string_view state) const {
  // Keys are added only when they have values. The scopes are joined by spaces, and '&' is used
  // when the authorisation URL already carries a query.
  httpclient::Fields query{{"client_id", config_.client_id}, {"response_type", "code"}};
  if (!config_.redirect_url.empty()) query.emplace_back("redirect_uri", config_.redirect_url);
  if (!config_.scopes.empty()) {
    std::string scope;
    for (const auto& s : config_.scopes) scope += (scope.empty() ? "" : " ") + s;
    query.emplace_back("scope", std::move(scope));
  }
  if (!state.empty()) query.emplace_back("state", std::string(state));
  const char joiner = config_.auth_url.find('?') == std::string::npos ? '?' : '&';
  return config_.auth_url + joiner + EncodeForm(std::move(query));
}

Result<Token> OIDCProvider::Exchange(const std::string& code, const Context& ctx) const {
  httpclient::Fields form{{"grant_type", "authorization_code"}, {"code", code}};
  if (!config_.redirect_url.empty()) form.emplace_back("redirect_uri", config_.redirect_url);

  const auto roundTrip = [&](AuthStyle style) -> Result<Token> {
    httpclient::Fields fields = form;
    httpclient::Fields headers;
    if (style == AuthStyle::kInHeader) {
      // The ID and secret are query-escaped before being joined by ':' and base64-encoded.
      const std::string credentials =
          QueryEscape(config_.client_id) + ":" + QueryEscape(config_.client_secret);
      headers.emplace_back(
          "Authorization",
          "Basic " + base64::Encode(credentials, base64::Alphabet::kStandard, true));
    } else {
      fields.emplace_back("client_id", config_.client_id);
      // An empty secret is left out of the form entirely.
      if (!config_.client_secret.empty())
        fields.emplace_back("client_secret", config_.client_secret);
    }
    auto reply = httpclient::PostForm(config_.token_url, fields, std::move(headers), ctx);
    // Transport errors get the "oauth2: " prefix, like the reply errors.
    if (!reply.ok()) return Wrap("oauth2: ", reply.error());
    return detail::parseTokenReply(*reply);
  };

  const std::optional<AuthStyle> known = auth_styles_.Lookup(config_.token_url);
  // A remembered style is tried once, with no fallback.
  if (known) return roundTrip(*known);
  // Tries the header first and then the form. Only a success is remembered, so after two failures
  // the next call tries both again.
  Result<Token> token = roundTrip(AuthStyle::kInHeader);
  AuthStyle used = AuthStyle::kInHeader;
  if (!token.ok()) {
    used = AuthStyle::kInParams;
    token = roundTrip(used);
  }
  if (token.ok()) auth_styles_.Remember(config_.token_url, used);
  return token;
}

void OIDCProvider::HandleLogin(http::RequestContext& c) const {
  auto state = generateState();
  // On failure the error is recorded and 500 is returned, and no cookie is set.
  if (!state.ok()) {
    c.RecordError(state.error());
    c.Status(500);
    return;
  }
  // The cookie must be set on the same response as the redirect, so the callback can compare the
  // states.
  setCookie(c, kStateCookie, *state, kStateMaxAge);
  c.Redirect(302, AuthCodeURL(*state));
}

void OIDCProvider::HandleCallback(http::RequestContext& c) const {
  // An empty cookie is as good as none: it must never match a request without a state.
  const std::optional<std::string> state = c.Cookie(kStateCookie);
  if (!state || state->empty()) return answerError(c, 400, "Missing state cookie");
  // A mismatch returns before the delete, so a newer login's cookie survives.
  if (c.Query("state") != *state) return answerError(c, 400, "Invalid state");
  // Deleted before the code is checked, so every later failure also clears it.
  deleteCookie(c, kStateCookie);

  const std::string code = c.Query("code");
  if (code.empty()) return answerError(c, 400, "Missing authorization code");

  // Both calls run under the request's context: a user who gives up ends them.
  const Result<Token> token = Exchange(code, c.context());
  if (!token.ok()) return answerError(c, 500, "Failed to exchange token");

  // The environment is read again on each callback rather than once at start-up.
  const nlohmann::json claims =
      fetchClaims(env("VESMOR_AUTH_OIDC_USERINFO_URI"), *token, c.context());
  const std::string user_id = detail::userIDFrom(claims);
  if (user_id.empty()) return answerError(c, 500, "Failed to get user ID");

  // Each value is signed together with its cookie name.
  setCookie(c, kUserIDCookie, signSessionCookie(kUserIDCookie, user_id), kSessionMaxAge);
  setCookie(c, kUserRoleCookie, signSessionCookie(kUserRoleCookie, detail::roleFrom(claims)),
            kSessionMaxAge);
  c.Redirect(302, "/");
}

// Deletes both session cookies and redirects, whether or not a session existed.
void HandleLogout(http::RequestContext& c) {
  deleteCookie(c, kUserIDCookie);
  deleteCookie(c, kUserRoleCookie);
  c.Redirect(302, "/login");
}

}  // namespace lumora::auth
