/*
 * Percent-encoding and decoding, plus splitting and building the key-value pairs of query and form
 * text. A single decoder serves strict decoding (which fails on a bad escape) and lenient decoding
 * (which keeps one). A single encoder serves query escaping, path segments and callers' own keep
 * sets. ParseQuery cuts the text at "&" and decodes each side with "+" as a blank; EncodeForm
 * sorts the pairs by key and query-escapes both sides.
 */
#include "internal/pkg/urlcode.h"

#include <algorithm>

#include "internal/pkg/text.h"

namespace lumora {

namespace {

// These are the only characters that every encoder here leaves untouched, whatever keep set it is
// given.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

namespace {

// Percent-decodes text; a malformed escape is kept as it stands when keep_malformed, else it
// fails the whole (nullopt).
std::optional<std::string> Decode(std::string_view text, bool plus_as_space, bool keep_malformed) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // hi is read only when two characters follow the "%". A trailing "%4" therefore counts as
      // malformed without reading past the end, and a negative digit value marks a non-hex
      // character.
      const int hi = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int lo = hi < 0 ? -1 : HexDigitValue(text[i + 2]);
      if (lo >= 0) {
        // For example, "%2f" gives hi 2 and lo 15, which is byte 0x2F, "/". The index then skips
        // the two digits.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
      // In lenient mode the code falls through, so the "%" is copied and the following characters
      // are handled as ordinary text: "%zz" stays "%zz".
      if (!keep_malformed) return std::nullopt;
    }
    // "+" becomes a blank only here. A "%2B" was decoded above and stays a "+".
    out += c == '+' && plus_as_space ? ' ' : c;
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  return Decode(text, plus_as_space, false);
}

std::string PercentDecodeKeepingMalformed(std::string_view text) {
  // The dereference holds because Decode returns nullopt only when keep_malformed is false.
  return *Decode(text, false, true);
}

std::string PercentEncode(std::string_view text, std::string_view keep, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // keep is checked before the blank rule, so a blank listed in keep stays a blank even when
    // blank_as_plus is set.
    if (Unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      // The unsigned cast keeps bytes of 0x80 and above from indexing kHex with negative values:
      // "é" is the UTF-8 bytes C3 A9, which encode as "%C3%A9".
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) { return PercentEncode(text, "", true); }

std::string PathSegmentEscape(std::string_view text) { return PercentEncode(text, "", false); }

Fields ParseQuery(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // After the last pair the text becomes empty and the loop ends, so a trailing "&" adds no
    // empty pair.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs (from "&&") and any pair holding ";" are dropped before decoding.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // With no "=", the whole pair is the key and the value is empty: "c" gives ("c", "").
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // A pair is dropped if either its key or its value fails to decode.
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeForm(Fields fields) {
  // Only the keys are compared, and the sort is stable, so repeated keys keep their order:
  // "code=x+y" stays ahead of "code=2".
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    // The "&" goes before every pair except the first.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace lumora
