// Login through an OpenID Connect provider (OAuth 2.0 authorisation-code flow) and logout.
//
// HandleLogin sends the browser to the provider with a fresh state in the "oidc_state" cookie;
// HandleCallback checks that state, exchanges the code at the token endpoint, reads the user's
// id and role from the user-information endpoint and issues the signed session cookies;
// HandleLogout clears them. Settings come from the environment (NewOIDCProvider).
//
// The code exchange authenticates the client with HTTP Basic first and, when that fails, with
// the credentials in the form; the way that worked is remembered per token endpoint. The
// client secret, access tokens and token replies are never logged.
//
// Thread-safety: a provider is read-only once made, except the remembered authentication way,
// which has its own lock; all handlers may run concurrently.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/pkg/http/context.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/mutex.h"

namespace lumora::auth {

// The login settings.
struct OIDCConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
};

// The OAuth 2.0 client settings of a provider.
struct OAuth2Config {
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::vector<std::string> scopes;
  std::string auth_url;
  std::string token_url;
};

// How the client proves itself at a token endpoint.
enum class AuthStyle { kInHeader, kInParams };

// The remembered authentication way per token endpoint, shared by all callbacks.
class AuthStyleCache {
 public:
  std::optional<AuthStyle> Lookup(const std::string& token_url) const LUMORA_EXCLUDES(mu_);
  void Remember(const std::string& token_url, AuthStyle style) LUMORA_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, AuthStyle> styles_ LUMORA_GUARDED_BY(mu_);
};

// A token reply (RFC 6749, section 5.1); only what the login uses.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;

  // The scheme of the Authorization header: the token type in its usual spelling, "Bearer"
  // when the reply names none.
  std::string Type() const;
};

class OIDCProvider {
 public:
  explicit OIDCProvider(OAuth2Config config) : config_(std::move(config)) {}

  void HandleLogin(http::RequestContext& c) const;
  void HandleCallback(http::RequestContext& c) const;

  // The authorisation request URL for state.
  std::string AuthCodeURL(std::string_view state) const;
  // The code exchange at the token endpoint, under ctx (the login request's context).
  Result<Token> Exchange(const std::string& code, const Context& ctx = {}) const;

  const OAuth2Config& config() const { return config_; }

 private:
  OAuth2Config config_;
  mutable AuthStyleCache auth_styles_;
};

// The provider from the environment, or "missing required OIDC configuration".
Result<std::unique_ptr<OIDCProvider>> NewOIDCProvider();
// The provider for given settings (scopes "openid", "profile", "email", "groups").
std::unique_ptr<OIDCProvider> createOIDCProvider(const OIDCConfig& config);

std::string getRedirectURL();
// 32 random bytes in padded URL-safe Base64: 44 characters.
Result<std::string> generateState();

// Clears the session cookies and sends the browser to "/login"; needs no provider.
void HandleLogout(http::RequestContext& c);

// The login base path (login route = base + "/login") and the callback path, from the
// environment or their defaults, read anew on each call.
std::string loginBasePath();
std::string callbackPath();

namespace detail {
// The readers of what the provider answers, apart for tests.
// A token reply: JSON, or a form for "application/x-www-form-urlencoded" and "text/plain"; a
// status outside 2xx, a reply that does not parse and one without an access token fail.
Result<Token> parseTokenReply(const httpclient::Response& reply);
// The first JSON value of a user-information body when it is an object; an empty one otherwise.
nlohmann::json readClaims(const std::string& body);
// "sub" when it is a text, else "preferred_username" when it is one, else "".
std::string userIDFrom(const nlohmann::json& claims);
// "ADMIN" when "groups" is an array holding the text "ADMIN"; "USER" otherwise.
std::string roleFrom(const nlohmann::json& claims);
}  // namespace detail

}  // namespace lumora::auth
