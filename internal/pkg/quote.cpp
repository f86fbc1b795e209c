#include "internal/pkg/quote.h"

#include "internal/pkg/text.h"

namespace lumora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool Printable(int cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  if (cp < 0xa1) return false;  // C1 controls and the no-break space
  if (cp == 0xad || cp == 0x1680 || cp == 0x3000 || cp == 0xfeff) return false;
  if (cp >= 0x2000 && cp <= 0x200f) return false;  // spaces and directional marks
  if (cp >= 0x2028 && cp <= 0x202f) return false;
  if (cp >= 0x205f && cp <= 0x206f) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  // Catches the last two code points of every plane, e.g. 0x1fffe & 0xfffe == 0xfffe.
  if ((cp & 0xfffe) == 0xfffe) return false;  // non-characters
  return true;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// What AppendEscaped writes as it is.
enum class Kept {
  kPrintable,       // printable characters but the double quote and the backslash: Quote
  kAllButControls,  // everything but control characters and bytes that are not UTF-8
};

bool IsControl(int cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

template <Kept kKept>
void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // A run of plain ASCII goes in as it is, at once.
    size_t plain = i;
    // In kAllButControls mode the double quote and backslash join the run, so the escape branch
    // below is reached only in kPrintable mode.
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7f &&
           (kKept == Kept::kAllButControls || (s[plain] != '"' && s[plain] != '\\')))
      ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    size_t len;
    const int cp = DecodeUtf8(s, i, len);
    // A negative result marks bytes that are not valid UTF-8; the byte at i is written as \xNN.
    if (cp < 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (kKept == Kept::kPrintable ? Printable(cp) : !IsControl(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x80) {
      switch (cp) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          AppendHexByte(out, static_cast<unsigned char>(cp));
      }
    } else {
      const int digits = cp > 0xffff ? 8 : 4;
      out += digits == 8 ? "\\U" : "\\u";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
    }
    i += len;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // A lower bound only, since escapes can only lengthen the text.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  AppendEscaped<Kept::kPrintable>(out, s);
  out += '"';
}

void AppendControlsEscaped(std::string& out, std::string_view s) {
  AppendEscaped<Kept::kAllButControls>(out, s);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace lumora
