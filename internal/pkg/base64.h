// Base64 (RFC 4648) in the standard and the URL-safe alphabets, with or without padding.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora::base64 {

enum class Alphabet { kStandard, kUrlSafe };

std::string Encode(std::string_view bytes, Alphabet alphabet, bool padded);

// Decodes text written with the given alphabet and padding convention: with padded, the length
// must be a multiple of four and "=" may close the text; without, no "=" may appear at all.
// Only the canonical spelling decodes (RFC 4648, section 3.5): nullopt for any character outside
// the alphabet, a stray "=", an impossible length, or a last letter whose unused bits are set.
std::optional<std::string> Decode(std::string_view text, Alphabet alphabet, bool padded);

}  // namespace lumora::base64
