/*
 * Parses one flat JSON object line into key and value views using a cursor over the text.
 * ReadJsonObject builds a Reader over the line and the object's decoded buffer, and Object walks
 * the members. String yields keys and string values, decoding escapes into decoded_ only when a
 * backslash appears. Raw keeps any other value as its source text, tracking bracket depth to find
 * where it ends. Any failure returns false, and fields may then hold only the members read so far.
 */
#include "internal/pkg/zlog/json_fields.h"

namespace lumora::zlog {

namespace {

class Reader {
 public:
  // Decoding never makes a text longer than its JSON form, so with decoded's capacity at
  // least the line's size, views into it stay valid while it grows.
  Reader(std::string_view s, std::string& decoded) : s_(s), decoded_(decoded) {
    decoded_.clear();
    decoded_.reserve(s.size());
  }

  bool Object(std::vector<JsonField>& fields) {
    // Clearing lets a reused JsonObject drop the previous line's members.
    fields.clear();
    Space();
    if (!Take('{')) return false;
    Space();
    // "{}" yields zero fields.
    if (!Take('}')) {
      do {
        JsonField f;
        Space();
        if (!String(f.key)) return false;
        Space();
        if (!Take(':')) return false;
        Space();
        // The first character picks the kind: a quote means a decoded string, anything else is
        // kept as raw text.
        if (Peek() == '"') {
          f.is_string = true;
          if (!String(f.value)) return false;
        } else if (!Raw(f.value)) {
          return false;
        }
        fields.push_back(f);
        Space();
      } while (Take(','));
      if (!Take('}')) return false;
    }
    Space();
    // Only white space may follow the closing brace, so "{}\n" is accepted and "{}x" is not.
    return pos_ == s_.size();
  }

 private:
  // Returns '\0' past the end, so a comparison with a real character fails there.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Take(char ch) {
    if (Peek() != ch || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Encodes by range, e.g. U+00E9 gives 0xc0 | (0xe9 >> 6) = 0xc3 then 0x80 | 0x29 = 0xa9.
  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Needs exactly four hex digits in either case; "00e9" gives 0xe9.
  bool Hex4(unsigned& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }

  // A JSON string: a view into the line when it holds no escape, else into decoded_.
  bool String(std::string_view& text) {
    if (!Take('"')) return false;
    const size_t start = pos_;
    const char* p = s_.data() + pos_;
    const char* const end = s_.data() + s_.size();
    while (p < end && *p != '"' && *p != '\\') ++p;
    // pos_ now rests on the first quote or backslash, or at the end of the line.
    pos_ = static_cast<size_t>(p - s_.data());
    // An unterminated string fails.
    if (p == end) return false;
    if (s_[pos_] == '"') {
      // With no escape the view points into the line and pos_ moves past the closing quote.
      text = s_.substr(start, pos_++ - start);
      return true;
    }
    // With an escape, the text before it is copied into decoded_ and Decode continues from the
    // backslash; the view covers only what this string appended.
    const size_t from = decoded_.size();
    decoded_.append(s_.substr(start, pos_ - start));
    if (!Decode(decoded_)) return false;
    text = std::string_view(decoded_).substr(from);
    return true;
  }

  // The rest of a string from its first escape on, appended to out.
  bool Decode(std::string& out) {
    // Stops at the first unescaped quote, consuming it; running off the end fails.
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      switch (s_[pos_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            unsigned low;
            if (Hex4(low) && low >= 0xdc00 && low < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else {
              pos_ = back;
            }
          }
          if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;  // a lone surrogate
          PutUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool SkipString() {
    // Starts on the opening quote and steps over each backslash with the character after it; false
    // when the string runs past the end.
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    return pos_++ < s_.size();
  }

  // A number, literal, array or object, kept as its text.
  bool Raw(std::string_view& out) {
    // At depth 0 the value ends at a comma, white space or a closing bracket; brackets inside
    // strings are skipped, so [1,"a]"] is one value. A quote is allowed only inside brackets.
    const size_t start = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        if (depth == 0 || !SkipString()) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      }
      ++pos_;
    }
    // An empty value such as "k":, or unbalanced brackets fail; other text is not checked as a
    // number or literal.
    if (depth != 0 || pos_ == start) return false;
    out = s_.substr(start, pos_ - start);
    return true;
  }

  std::string_view s_;
  std::string& decoded_;
  size_t pos_ = 0;
};

}  // namespace

bool ReadJsonObject(std::string_view line, JsonObject& out) {
  return Reader(line, out.decoded).Object(out.fields);
}

}  // namespace lumora::zlog
