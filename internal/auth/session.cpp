/*
 * Implements signed session cookies and the three request layers. The key lives in a
 * function-local static, so the first call draws it and C++ runs that initialisation only once,
 * even when threads race. Signing and checking both go through mac over name "=" payload, which
 * ties each value to its cookie name. SessionMiddleware turns verified cookies into request
 * values; AuthMiddleware reads only those values, so it must run after SessionMiddleware.
 * CrossSiteMiddleware depends on neither.
 */
#include "internal/auth/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/auth/oidc.h"
#include "internal/pkg/base64.h"

namespace lumora::auth {

namespace {

const detail::SessionKey& sessionKey() {
  static const detail::SessionKey key = [] {
    detail::SessionKey k{};
    // RAND_bytes returns 1 only when it filled all 32 bytes.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // Without a secret key no session could be trusted; serving on would be worse.
      std::fputs("fatal: no secure random source for the session key\n", stderr);
      std::abort();
    }
    return k;
  }();
  return key;
}

// Putting the name into the message means a value signed for "user_id" fails when checked as
// "user_role". SHA-256 gives out_len = 32.
std::string mac(const detail::SessionKey& key, std::string_view name, std::string_view payload) {
  std::string message;
  message.reserve(name.size() + 1 + payload.size());
  message.append(name).append("=").append(payload);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &out_len);
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

}  // namespace

namespace detail {

// The result is payload "." followed by the signature in unpadded URL-safe Base64: 32 bytes become
// 43 letters.
std::string signWithKey(const SessionKey& key, std::string_view name, std::string_view payload) {
  return std::string(payload) + "." +
         base64::Encode(mac(key, name, payload), base64::Alphabet::kUrlSafe, false);
}

std::optional<std::string> verifyWithKey(const SessionKey& key, std::string_view name,
                                         std::string_view value) {
  // Splitting at the last dot lets a payload hold dots, as in "a.b.c", because the signature
  // alphabet has none.
  const size_t dot = value.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = value.substr(0, dot);
  const auto signature = base64::Decode(value.substr(dot + 1), base64::Alphabet::kUrlSafe, false);
  if (!signature) return std::nullopt;
  const std::string expected = mac(key, name, payload);
  // The size check must come first, because CRYPTO_memcmp compares a fixed length. That compare
  // takes the same time wherever the bytes differ.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  return std::string(payload);
}

}  // namespace detail

std::string signSessionCookie(std::string_view name, std::string_view payload) {
  return detail::signWithKey(sessionKey(), name, payload);
}

std::optional<std::string> verifySessionCookie(std::string_view name, std::string_view value) {
  return detail::verifyWithKey(sessionKey(), name, value);
}

// The role is read only under a verified user. A signed empty payload counts as no cookie.
void SessionMiddleware(http::RequestContext& c) {
  const auto verified = [&](std::string_view name) -> std::optional<std::string> {
    const auto cookie = c.Cookie(name);
    if (!cookie) return std::nullopt;
    auto payload = verifySessionCookie(name, *cookie);
    if (!payload || payload->empty()) return std::nullopt;
    return payload;
  };
  if (auto user = verified(kUserIDCookie)) {
    c.Set(std::string(kUserIDCookie), std::move(*user));
    if (auto role = verified(kUserRoleCookie))
      c.Set(std::string(kUserRoleCookie), std::move(*role));
  }
}

// Only whether a provider exists is captured; the pointer itself is not kept.
http::Handler AuthMiddleware(const OIDCProvider* provider) {
  const bool has_provider = provider != nullptr;
  return [has_provider](http::RequestContext& c) {
    // A non-empty identity header admits the request unchanged. An empty one counts as absent.
    if (!c.headers().Get(kUserIDHeader).empty()) return;

    // The session user becomes the identity header. The role header is overwritten only when a
    // session role exists, so otherwise the client's own role header stays.
    if (const std::string* user = c.Get(kUserIDCookie); user != nullptr && !user->empty()) {
      c.headers().Set(kUserIDHeader, *user);
      if (const std::string* role = c.Get(kUserRoleCookie)) c.headers().Set(kUserRoleHeader, *role);
      return;
    }

    // The same decoded path the router matched, so no spelling of a protected path can match
    // a protected route and still count as exempt here.
    const std::string& path = c.path();
    // These are prefix tests, so "/loginx" is exempt too. The base path is read from the
    // environment on every request.
    if (path.starts_with("/login") || path.starts_with(loginBasePath()) ||
        path.starts_with("/static"))
      return;

    c.Redirect(302, has_provider ? "/login" : "/login?error=oidc_not_configured");
    c.Abort();
  };
}

void CrossSiteMiddleware(http::RequestContext& c) {
  const std::string& method = c.method();
  // A GET of "/ledcontrol" is treated like a write. Matching uses the path, so a query string does
  // not change it.
  const bool changes_state = method == "POST" || method == "PUT" || method == "DELETE" ||
                             (method == "GET" && c.path() == "/ledcontrol");
  if (!changes_state || c.headers().Get("Sec-Fetch-Site") != "cross-site") return;
  c.JSON(403, nlohmann::json{{"error", "cross-site request refused"}});
  c.Abort();
}

}  // namespace lumora::auth
