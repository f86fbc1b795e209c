#include "tests/fuzz/request_text.h"

namespace lumora::fuzz {

namespace {

// The next line of data (without its line break); data moves past it.
std::string_view NextLine(std::string_view& data) {
  const size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl);
  data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool HasControl(std::string_view s, bool tab_allowed) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(tab_allowed && c == '\t')) || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool TransportWouldPass(const RequestText& r) {
  if (!IsToken(r.method) || r.target.empty() || HasControl(r.target, false) ||
      r.target.find(' ') != std::string::npos)
    return false;
  for (const auto& [name, value] : r.headers.fields())
    if (!IsToken(name) || HasControl(value, true)) return false;
  return true;
}

RequestText ParseRequestText(std::string_view data) {
  RequestText r;
  const std::string_view first = NextLine(data);
  const size_t space = first.find(' ');
  r.method = std::string(first.substr(0, space));
  r.target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
  while (!data.empty()) {
    const std::string_view line = NextLine(data);
    if (line.empty()) break;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      r.headers.Add(std::string(line), "");
    } else {
      r.headers.Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
  }
  r.body = std::string(data);
  return r;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool IsLocalLocation(std::string_view location) {
  if (HasLineBreak(location)) return false;
  // Browsers drop leading blanks and control characters and tabs inside a URL, and read a
  // backslash as a slash.
  while (!location.empty() && static_cast<unsigned char>(location.front()) <= ' ')
    location.remove_prefix(1);
  std::string l;
  for (const char c : location)
    if (c != '\t') l += c == '\\' ? '/' : c;
  if (l.starts_with("//")) return false;
  // A scheme is letters, digits, "+", "-" and "." before a ":" that comes before any "/", "?"
  // or "#"; a ":" there always makes a browser try it as one.
  const size_t end = l.find_first_of("/?#");
  return l.substr(0, end).find(':') == std::string::npos;
}

}  // namespace lumora::fuzz
