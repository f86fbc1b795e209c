// Cookie sessions and the access rule of the protected routes.
//
// A session is two cookies, "user_id" and "user_role", each holding its payload, a dot and
// the unpadded URL-safe Base64 HMAC-SHA256 of name "=" payload under the session key. The key
// is 32 random bytes drawn once per process, on first use, and never leaves this module (it
// is not logged, shown or stored), so every session ends when the process restarts.
//
// SessionMiddleware turns a valid session into the request values "user_id" / "user_role";
// AuthMiddleware admits a request to the protected group or redirects it to the login page;
// CrossSiteMiddleware refuses state-changing requests that a browser marks as sent from
// another site, since the session cookies carry no same-site attribute.
//
// Thread-safety: every function may be called from any thread; the key is immutable once made.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/http/context.h"

namespace lumora::auth {

class OIDCProvider;

// Names of the session cookies, which are also the request-value keys.
inline constexpr std::string_view kUserIDCookie = "user_id";
inline constexpr std::string_view kUserRoleCookie = "user_role";

// Identity request headers set by the platform in front of the service.
inline constexpr std::string_view kUserIDHeader = "x-qv-user-id";
inline constexpr std::string_view kUserRoleHeader = "x-qv-user-role";

// The signed value of a session cookie named name.
std::string signSessionCookie(std::string_view name, std::string_view payload);
// The payload of a correctly signed value; nullopt for an unsigned, altered or foreign value.
std::optional<std::string> verifySessionCookie(std::string_view name, std::string_view value);

// For every request: a valid session becomes the request values "user_id" (and "user_role").
void SessionMiddleware(http::RequestContext& c);

// The layer of the protected group. provider may be null (no login configured), which only
// changes where a request without a user is sent.
http::Handler AuthMiddleware(const OIDCProvider* provider);

// Refuses with 403 a POST, PUT or DELETE, or a GET of "/ledcontrol", whose Sec-Fetch-Site
// header is "cross-site". Requests without the header (older browsers, scripts) pass.
void CrossSiteMiddleware(http::RequestContext& c);

namespace detail {
using SessionKey = std::array<unsigned char, 32>;
// The signing and checking behind the two functions above, with an explicit key.
std::string signWithKey(const SessionKey& key, std::string_view name, std::string_view payload);
std::optional<std::string> verifyWithKey(const SessionKey& key, std::string_view name,
                                         std::string_view value);
}  // namespace detail

}  // namespace lumora::auth
