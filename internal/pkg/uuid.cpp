#include "internal/pkg/uuid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/pkg/text.h"

namespace lumora {

// Straight from the kernel's random source, as OpenSSL's generator would seed itself: setting
// that generator up at the first task made touched 2.2 MB of OpenSSL that nothing else of a
// running service needs.
Result<Uuid> Uuid::NewRandom() {
  Uuid u;
  ssize_t got;
  do {
    // Interrupted only while the kernel's source is still being seeded, early at boot.
    got = getrandom(u.bytes.data(), u.bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(u.bytes.size())) return Error("uuid: the random source failed");
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;  // version 4
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;  // RFC 9562 variant
  return u;
}

namespace {

// Where the digit pairs of the 16 bytes stand in the canonical text, 8-4-4-4-12 digits.
constexpr int kCanonical[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// The 16 bytes from the digit pairs at offsets in s; one test for a bad digit at the end
// instead of a branch per digit.
Result<Uuid> ParseDigits(std::string_view s, const int (&offsets)[16]) {
  Uuid u;
  int bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigitValue(s[offsets[i]]), lo = HexDigitValue(s[offsets[i] + 1]);
    bad |= hi | lo;
    u.bytes[i] = static_cast<uint8_t>((hi & 15) << 4 | (lo & 15));
  }
  if (bad < 0) return Error("invalid UUID format");
  return u;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!EqualsIgnoreCase(s.substr(0, 9), "urn:uuid:"))
        return Error("invalid urn prefix: " + std::string(s.substr(0, 9)));
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Error("invalid bracketed UUID format");
      s = s.substr(1, 36);
      break;
    case 32: {
      static constexpr int kBare[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
      return ParseDigits(s, kBare);
    }
    default:
      return Error("invalid UUID length: " + std::to_string(s.size()));
  }
  // Canonical form: 8-4-4-4-12 hex digits.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    return Error("invalid UUID format");
  return ParseDigits(s, kCanonical);
}

Result<Uuid> Uuid::FromBytes(std::string_view raw) {
  if (raw.size() != 16) return Error("invalid UUID (got " + std::to_string(raw.size()) + " bytes)");
  Uuid u;
  std::memcpy(u.bytes.data(), raw.data(), 16);
  return u;
}

bool Uuid::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string Uuid::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Uuid::AppendTo(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  text[8] = text[13] = text[18] = text[23] = '-';
  for (size_t i = 0; i < 16; ++i) {
    text[kCanonical[i]] = kHex[bytes[i] >> 4];
    text[kCanonical[i] + 1] = kHex[bytes[i] & 15];
  }
  out.append(text, sizeof text);
}

}  // namespace lumora
