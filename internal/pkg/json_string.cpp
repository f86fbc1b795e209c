#include "internal/pkg/json_string.h"

#include <array>

#include "internal/pkg/text.h"

namespace lumora {

namespace {

// Bytes that can be copied as they are: printable ASCII other than quote and backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (kPlain[b]) {
      ++i;
      continue;
    }
    size_t len = 1;
    const int cp = b < 0x80 ? b : DecodeUtf8(s, i, len);
    if (cp >= 0x80) {  // valid multi-byte character: copied with its run
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case -1:
        out += "\\ufffd";
        break;
      default:
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 15];
    }
    i += len;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace lumora
