// The session cookie verifier. The first byte picks the cookie's name, the rest is the value
// as it comes from the cookie.
// Oracle: only the exact text that signing gives verifies: a value that verifies is the
// signature of its own payload, spelled exactly as signing spells it; and a signed value
// verifies with its payload.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/auth/session.h"
#include "tests/fuzz/oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora::auth;
  static const detail::SessionKey key = [] {
    detail::SessionKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 3);
    return k;
  }();
  if (size == 0) return 0;
  const std::string_view name = data[0] % 2 == 0 ? kUserIDCookie : kUserRoleCookie;
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (const auto payload = detail::verifyWithKey(key, name, value))
    lumora::fuzz::Check(detail::signWithKey(key, name, *payload) == value,
                        "only the signed spelling verifies", value);
  lumora::fuzz::Check(
      detail::verifyWithKey(key, name, detail::signWithKey(key, name, value)) == value,
      "a signed value verifies", value);
  return 0;
}
