#include "internal/pkg/http/access_log.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <iterator>

#include "internal/pkg/log_output.h"
#include "internal/pkg/quote.h"
#include "internal/pkg/text.h"

namespace lumora::http {

namespace {

constexpr std::string_view kReset = "\033[0m";

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if ((status >= 300 && status < 400) || (status >= 100 && status < 200)) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\033[97;44m";
  if (method == "POST") return "\033[97;46m";
  if (method == "PUT") return "\033[90;43m";
  if (method == "DELETE") return "\033[97;41m";
  if (method == "PATCH") return "\033[97;42m";
  if (method == "HEAD") return "\033[97;45m";
  if (method == "OPTIONS") return "\033[90;47m";
  return kReset;
}

// Widths count characters, not bytes ("µs").
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void PadLeft(std::string& out, std::string_view s, size_t width) {
  if (const size_t n = CharCount(s); n < width) out.append(width - n, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  if (const size_t n = CharCount(s); n < width) out.append(width - n, ' ');
}

void AppendNumber(std::string& out, uint64_t v) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Appends v with zeros in front up to width digits, as {:0<width>} would.
void AppendPadded(std::string& out, int v, size_t width) {
  if (width == 2 && v >= 0 && v < 100) {
    const char digits[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    out.append(digits, 2);
    return;
  }
  if (v < 0) {
    fmt::format_to(std::back_inserter(out), "{:0{}}", v, width);
    return;
  }
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  const auto n = static_cast<size_t>(end - digits);
  if (n < width) out.append(width - n, '0');
  out.append(digits, n);
}

// Appends v / 10^prec with the fraction's trailing zeros dropped (and without the point when the
// fraction is zero).
void AppendFixed(std::string& out, uint64_t v, int prec) {
  char fraction[10];  // the fraction's digits, last first
  int len = 0;
  for (int i = 0; i < prec; ++i, v /= 10) {
    const auto digit = static_cast<char>(v % 10);
    if (len > 0 || digit != 0) fraction[len++] = static_cast<char>('0' + digit);
  }
  AppendNumber(out, v);
  if (len == 0) return;
  out += '.';
  while (len > 0) out += fraction[--len];
}

// Appends the unit form of FormatDuration.
void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) {
    out += "0s";
    return;
  }
  if (n < 0) out += '-';
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000) {
    AppendNumber(out, u);
    out += "ns";
  } else if (u < 1'000'000) {
    AppendFixed(out, u, 3);
    out += "µs";
  } else if (u < 1'000'000'000) {
    AppendFixed(out, u, 6);
    out += "ms";
  } else {
    const uint64_t whole = u / 1'000'000'000;
    const uint64_t seconds = whole % 60, minutes = whole / 60 % 60, hours = whole / 3600;
    if (hours > 0) {
      AppendNumber(out, hours);
      out += 'h';
    }
    if (whole >= 60) {
      AppendNumber(out, minutes);
      out += 'm';
    }
    AppendFixed(out, seconds * 1'000'000'000 + u % 1'000'000'000, 9);
    out += 's';
  }
}

bool IsIP(std::string_view text) {
  if (text.empty()) return false;  // most headers that may hold one are absent
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The first entry of a comma-separated list of addresses when all of them are addresses.
std::string_view FirstAddress(std::string_view header) {
  if (header.empty()) return {};
  std::string_view first;
  for (size_t begin = 0;;) {
    const size_t comma = header.find(',', begin);
    const std::string_view item = TrimSpace(header.substr(begin, comma - begin));
    if (!IsIP(item)) return {};
    if (begin == 0) first = item;
    if (comma == std::string_view::npos) return first;
    begin = comma + 1;
  }
}

// The local time, worked out once a second per thread.
const std::tm& LocalTime(std::time_t now) {
  thread_local std::time_t last = -1;
  thread_local std::tm local{};
  if (now != last) {
    localtime_r(&now, &local);
    last = now;
  }
  return local;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

std::string FormatAccessLine(const AccessEntry& e, bool color) {
  auto latency = e.latency;
  if (latency > std::chrono::minutes(1))
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  const std::string_view reset = color ? kReset : "";

  std::string out;
  out.reserve(112 + e.client_ip.size() + e.path.size());
  // Written digit by digit: a format string parsed for every request cost as much as the rest of
  // the line.
  out += "[ACCESS] ";
  AppendPadded(out, e.time.tm_year + 1900, 4);
  out += '/';
  AppendPadded(out, e.time.tm_mon + 1, 2);
  out += '/';
  AppendPadded(out, e.time.tm_mday, 2);
  out += " - ";
  AppendPadded(out, e.time.tm_hour, 2);
  out += ':';
  AppendPadded(out, e.time.tm_min, 2);
  out += ':';
  AppendPadded(out, e.time.tm_sec, 2);
  out += " |";
  if (color) out += StatusColor(e.status);
  out += ' ';
  char status[16];
  const auto status_end = std::to_chars(status, status + sizeof status, e.status).ptr;
  PadLeft(out, std::string_view(status, static_cast<size_t>(status_end - status)), 3);
  out += ' ';
  out += reset;
  out += "| ";
  std::string duration;  // short enough not to take memory of its own
  AppendDuration(duration, latency);
  PadLeft(out, duration, 13);
  out += " | ";
  PadLeft(out, e.client_ip, 15);
  out += " |";
  if (color) out += MethodColor(e.method);
  out += ' ';
  PadRight(out, e.method, 7);
  out += ' ';
  out += reset;
  out += ' ';
  AppendQuoted(out, e.path);
  out += '\n';
  // An error's text may come from a peer (a platform's status message): a line break in it
  // would write a line of its own, as if another request had been served.
  for (size_t i = 0; i < e.errors.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "Error #{:02}: ", i + 1);
    AppendControlsEscaped(out, e.errors[i]);
    out += '\n';
  }
  return out;
}

std::string ClientIP(const RequestContext& c) {
  if (const auto ip = FirstAddress(c.headers().Get("X-Forwarded-For")); !ip.empty())
    return std::string(ip);
  if (const auto ip = TrimSpace(c.headers().Get("X-Real-IP")); IsIP(ip)) return std::string(ip);
  return c.remote_address();
}

Handler AccessLog(int fd) {
  const char* term = std::getenv("TERM");
  const bool color = ::isatty(fd) == 1 && !(term && std::string_view(term) == "dumb");
  return AccessLog(fd, color);
}

Handler AccessLog(int fd, bool color) {
  Output& out = Output::For(fd);
  return [&out, color](RequestContext& c) {
    std::string path = c.path();
    if (!c.raw_query().empty()) path += "?" + c.raw_query();

    c.Next();

    AccessEntry e;
    // From the request's arrival, so that any wait before the chain ran is counted too.
    e.latency = std::chrono::steady_clock::now() - c.arrival();
    e.time = LocalTime(std::time(nullptr));
    e.status = c.status();
    e.client_ip = ClientIP(c);
    e.method = c.method();
    e.path = std::move(path);
    e.errors = c.errors();
    (void)out.Write(FormatAccessLine(e, color));
  };
}

}  // namespace lumora::http
