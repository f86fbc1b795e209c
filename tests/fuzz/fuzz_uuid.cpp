// UUID parsing.
// Oracles: a parsed UUID prints in the canonical form (36 characters, lower-case hex, hyphens
// at 8, 13, 18 and 23), which parses back to it, as its 16 bytes do; and its hex digits are the
// input's, whatever of the accepted spellings it used.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/pkg/uuid.h"
#include "tests/fuzz/oracle.h"

namespace {

using lumora::fuzz::Check;

std::string HexDigits(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = lumora::Uuid::Parse(text);
  if (!parsed.ok()) return 0;
  const lumora::Uuid& u = parsed.value();
  const std::string s = u.String();
  Check(s.size() == 36, "36 characters");
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      Check(s[i] == '-', "hyphens in place");
    } else {
      Check(std::isxdigit(static_cast<unsigned char>(s[i])) && !std::isupper(s[i]),
            "lower-case hex");
    }
  }
  const auto again = lumora::Uuid::Parse(s);
  Check(again.ok() && again.value() == u, "the canonical form parses back");
  const auto raw = lumora::Uuid::FromBytes(
      std::string_view(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()));
  Check(raw.ok() && raw.value() == u, "the bytes give it back");
  std::string_view digits_of = text;
  // The "d" of "urn:uuid:" is no digit of the UUID.
  if (digits_of.size() == 36 + 9) digits_of.remove_prefix(9);
  Check(HexDigits(digits_of) == HexDigits(s), "the same digits");
  return 0;
}
