// The readers of the login provider's answers: the token reply (JSON or a form, by the content
// type the first byte picks) and the user-information body with the user id and role taken
// from it.
// Oracles: a token that is read has an access token and an Authorization scheme; the user id
// is the "sub" or "preferred_username" text of the claims or empty; the role is "ADMIN" or
// "USER".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/auth/oidc.h"
#include "tests/fuzz/oracle.h"

namespace {

using lumora::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora::auth;
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr const char* kTypes[] = {"application/json",
                                           "application/json; charset=utf-8",
                                           "application/x-www-form-urlencoded",
                                           "text/plain",
                                           " Text/Plain ; x=y",
                                           ""};
  lumora::httpclient::Response reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", kTypes[data[0] % std::size(kTypes)]}};
  reply.body = body;
  if (const auto token = detail::parseTokenReply(reply); token.ok()) {
    Check(!token.value().access_token.empty(), "an access token");
    Check(!token.value().Type().empty(), "an Authorization scheme");
  }

  const nlohmann::json claims = detail::readClaims(body);
  Check(claims.is_object(), "claims are an object");
  const std::string user = detail::userIDFrom(claims);
  const auto sub = claims.find("sub");
  const auto name = claims.find("preferred_username");
  if (sub != claims.end() && sub->is_string()) {
    Check(*sub == user, "\"sub\" first, even when empty", user);
  } else if (name != claims.end() && name->is_string()) {
    Check(*name == user, "else \"preferred_username\"", user);
  } else {
    Check(user.empty(), "else no user", user);
  }
  const std::string role = detail::roleFrom(claims);
  Check(role == "ADMIN" || role == "USER", "one of the two roles");
  return 0;
}
