#include "internal/pkg/http/reply_writer.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

// Beast's status header prints a status to a stream it does not include.
// clang-format off
#include <ostream>
#include <boost/beast/http/status.hpp>
// clang-format on

#include "internal/pkg/text.h"

namespace lumora::http {

namespace bhttp = boost::beast::http;

namespace {

// The Date header, formatted once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Names written out, not taken from the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    *fmt::format_to_n(text, sizeof text - 1, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                      kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                      utc.tm_hour, utc.tm_min, utc.tm_sec)
         .out = '\0';
  }
  return text;
}

bool IsBodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A header value never carries a line break onto the wire. Appended in runs between the breaks:
// a character at a time, it cost a static file's request one per cent of its processor time.
void AppendValue(std::string& out, std::string_view value) {
  size_t run = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r' && value[i] != '\n') continue;
    out.append(value, run, i - run);
    out += ' ';
    run = i + 1;
  }
  out.append(value, run);
}

}  // namespace

Reply BuildReply(RequestContext& c, unsigned version, bool keep_alive, bool head) {
  Reply r;
  r.close = !keep_alive;
  const int status = c.status();
  std::string& out = r.head;
  const std::string_view body = c.reply_content();
  out.reserve(256);
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += reason == "<unknown-status>" ? std::string_view("status") : reason;
  out += "\r\n";
  bool has_length = false, has_date = false;
  for (const auto& [name, value] : c.reply_headers().fields()) {
    if (EqualsIgnoreCase(name, "Content-Length")) {
      // The body is never cut or padded to a length a handler claims, except for HEAD.
      if (!head) continue;
      has_length = true;
    }
    has_date |= EqualsIgnoreCase(name, "Date");
    if (EqualsIgnoreCase(name, "Connection")) continue;
    out += name;
    out += ": ";
    AppendValue(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  const bool bodyless = IsBodyless(status);
  if (!bodyless && !has_length) {
    // A HEAD reply tells the length of the body a GET would get, without the body.
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head && !bodyless) {
    if (body.data() == c.reply_body().data()) {
      r.body = std::move(c.reply_body());
    } else {
      r.static_body = body;
    }
  }
  return r;
}

}  // namespace lumora::http
