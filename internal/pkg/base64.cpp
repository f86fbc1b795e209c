/*
 * Converts bytes to and from base64 in the standard or URL-safe alphabet, with padding optional.
 * Encode turns each three bytes into four 6-bit indexes. Decode gathers six bits per letter and
 * emits a byte whenever eight are ready, using reverse tables built once.
 */
#include "internal/pkg/base64.h"

#include <array>
#include <cstdint>

namespace lumora::base64 {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Letters(Alphabet a) { return a == Alphabet::kStandard ? kStandard : kUrlSafe; }

std::array<int8_t, 256> ReverseTable(std::string_view letters) {
  std::array<int8_t, 256> table{};
  // Without the fill, every byte not in the alphabet would map to 0, the index of A.
  table.fill(-1);
  for (size_t i = 0; i < letters.size(); ++i)
    table[static_cast<unsigned char>(letters[i])] = static_cast<int8_t>(i);
  return table;
}

}  // namespace

std::string Encode(std::string_view bytes, Alphabet alphabet, bool padded) {
  const std::string_view letters = Letters(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += letters[n >> 18 & 63];
    out += letters[n >> 12 & 63];
    out += letters[n >> 6 & 63];
    out += letters[n & 63];
  }
  // One leftover byte yields two letters and "==", and two yield three letters and "=". Example:
  // "M" (0x4D) gives indexes 19 and 16, which encode as "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += letters[n >> 18 & 63];
    out += letters[n >> 12 & 63];
    if (rest == 2) out += letters[n >> 6 & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text, Alphabet alphabet, bool padded) {
  static const auto standard = ReverseTable(kStandard);
  static const auto url_safe = ReverseTable(kUrlSafe);
  const auto& table = alphabet == Alphabet::kStandard ? standard : url_safe;

  if (padded) {
    // A padded text must come in groups of four. At most two '=' are stripped, and any other '='
    // fails the table lookup later.
    if (text.size() % 4 != 0) return std::nullopt;
    for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
  }
  // One letter left over holds only six bits, not a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Example: "TQ" gives acc 19<<6|16 = 1232 with 12 bits, so the byte is 1232>>4 = 77 and four
    // zero bits remain; higher bits of acc are masked off.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // The bits of the last letter that no byte uses must be zero: otherwise up to four texts
  // would decode to the same bytes, and a signature would have more than one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace lumora::base64
