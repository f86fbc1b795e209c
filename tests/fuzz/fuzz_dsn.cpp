// The data-source string.
// Oracles: every pragma that comes out is plain words (its name and value go into a PRAGMA
// statement), busy_timeout runs first and the rest in alphabetical order; a file database
// never keeps cache=shared.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/store/sqlx/dsn.h"
#include "tests/fuzz/oracle.h"

namespace {

using lumora::fuzz::Check;

bool Word(std::string_view s, bool punct) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || (punct && (c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto dsn =
      lumora::sqlx::ParseDsn(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dsn.ok()) return 0;
  const auto& pragmas = dsn.value().pragmas;
  bool others = false;
  for (size_t i = 0; i < pragmas.size(); ++i) {
    Check(Word(pragmas[i].name, false) && Word(pragmas[i].value, true), "plain words");
    const bool busy = pragmas[i].name == "busy_timeout";
    Check(!busy || !others, "busy_timeout first");
    if (others) Check(pragmas[i - 1].name <= pragmas[i].name, "the rest in alphabetical order");
    others = others || !busy;
  }
  if (!dsn.value().memory) {
    const std::string& uri = dsn.value().uri;
    const size_t q = uri.find('?');
    for (std::string_view rest = q == std::string::npos ? "" : std::string_view(uri).substr(q + 1);
         !rest.empty();) {
      const size_t amp = rest.find('&');
      Check(rest.substr(0, amp) != "cache=shared", "no shared cache on a file", uri);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  return 0;
}
