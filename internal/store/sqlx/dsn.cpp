#include "internal/store/sqlx/dsn.h"

#include <algorithm>
#include <cctype>

#include "internal/pkg/quote.h"

namespace lumora::sqlx {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: %XX and '+' for a space.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two more characters after it. For example, "%41" decodes to 'A' (4*16+1 = 65),
      // while a trailing "%4" or a non-hex digit is an error.
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
      if (lo < 0) return Error("sqlx: invalid escape in data-source string: " + Quote(s));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Only letters, digits and '_' pass, plus '-' and '.' when allow_punct is set, so a value such as
// "1;DROP" is refused; an empty string fails too.
bool Word(std::string_view s, bool allow_punct) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
              (allow_punct && (c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// "name(value)", both plain words: they are written into a PRAGMA statement.
Result<Pragma> ParsePragma(std::string_view text) {
  size_t open = text.find('(');
  // For example, "busy_timeout(5000)" gives name busy_timeout and value 5000; the value is
  // everything between the first '(' and the final ')'.
  if (open != std::string_view::npos && text.back() == ')') {
    Pragma p{std::string(text.substr(0, open)),
             std::string(text.substr(open + 1, text.size() - open - 2))};
    if (Word(p.name, false) && Word(p.value, true)) return p;
  }
  return Error("sqlx: invalid _pragma " + Quote(text) + " in data-source string");
}

// A plain path put into a URI: the characters a URI filename reads specially.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    // These become %25, %3F and %23, so that a plain path such as "a?b" is not read as a path with
    // a query.
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view dsn) {
  Dsn out;
  size_t q = dsn.find('?');
  std::string_view path = dsn.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : dsn.substr(q + 1);
  std::string base;
  // A string already in URI form is kept as written; a plain path is escaped and given the prefix.
  if (path.substr(0, 5) == "file:") {
    base = std::string(path);
    path.remove_prefix(5);
  } else {
    base = "file:" + EscapePath(path);
  }
  // The path has lost its "file:" prefix here, so "file::memory:" and an empty path both count as
  // memory.
  out.memory = path.empty() || path == ":memory:";

  std::vector<std::string_view> kept;
  bool shared_cache = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (param.empty()) continue;
    size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? "" : param.substr(eq + 1);
    if (key == "_pragma") {
      auto value = Unescape(raw);
      if (!value) return value.error();
      auto pragma = ParsePragma(*value);
      if (!pragma) return pragma.error();
      out.pragmas.push_back(std::move(*pragma));
    } else if (key == "_fk") {
      auto value = Unescape(raw);
      if (!value) return value.error();
      std::string v = *value;
      // Lowercased, so "TRUE" and "False" are accepted too.
      std::transform(v.begin(), v.end(), v.begin(), ::tolower);
      if (v == "1" || v == "true") {
        out.pragmas.push_back({"foreign_keys", "1"});
      } else if (v == "0" || v == "false") {
        out.pragmas.push_back({"foreign_keys", "0"});
      } else {
        return Error("sqlx: invalid _fk value " + Quote(*value) + " in data-source string");
      }
    } else if (key == "cache" && raw == "shared") {
      shared_cache = true;
    } else {
      if (key == "mode" && raw == "memory") out.memory = true;
      kept.push_back(param);
    }
  }
  // Deferred to here because mode=memory may come after cache=shared; for a file database the
  // parameter is dropped.
  if (shared_cache && out.memory) kept.push_back("cache=shared");

  out.uri = std::move(base);
  for (size_t i = 0; i < kept.size(); ++i) {
    out.uri += i == 0 ? '?' : '&';
    out.uri += kept[i];
  }
  // busy_timeout first, so that the pragmas after it already wait for a lock.
  std::stable_sort(out.pragmas.begin(), out.pragmas.end(), [](const Pragma& a, const Pragma& b) {
    bool a_busy = a.name == "busy_timeout", b_busy = b.name == "busy_timeout";
    if (a_busy != b_busy) return a_busy;
    return a.name < b.name;
  });
  return out;
}

}  // namespace lumora::sqlx
