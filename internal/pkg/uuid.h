// Uuid: 16-byte identifiers. NewRandom draws a version-4 UUID (RFC 9562 variant) from a
// cryptographically secure source; String gives the canonical lower-case 36-character text;
// Parse accepts the canonical form in either case, 32 bare hex digits, the braced form and
// the "urn:uuid:" prefix in either case.
// Thread-safety: value type; NewRandom may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"

namespace lumora {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Result<Uuid> NewRandom();
  static Result<Uuid> Parse(std::string_view text);
  // The UUID held in 16 raw bytes; an error for any other length.
  static Result<Uuid> FromBytes(std::string_view raw);

  bool IsZero() const;
  std::string String() const;
  // Appends the text of String to out.
  void AppendTo(std::string& out) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace lumora
