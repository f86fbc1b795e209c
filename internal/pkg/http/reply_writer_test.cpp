/*
 * Each case runs a handler on a fresh RequestContext, builds the reply and compares the head byte
 * for byte with the expected text, whose "{date}" is filled in with the Date text of the second
 * just before or just after the call. The body comes from Reply::content() and the close flag is
 * checked against keep_alive. A second test checks that a body living as long as the program is
 * pointed at rather than moved or copied.
 */
#include "internal/pkg/http/reply_writer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

namespace lumora::http {
namespace {

// The Date text of time t, as a reader of the reply expects it.
std::string DateText(std::time_t t) {
  // strftime's %a and %b follow the locale; under the "C" locale a program starts in, they give
  // the same English names BuildReply writes out itself.
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// want with its "{date}" replaced by date.
std::string WithDate(std::string want, const std::string& date) {
  // Only the first "{date}" is replaced, and 6 is its length; a head without one, like the case
  // whose handler sets its own Date, comes back unchanged.
  if (const size_t at = want.find("{date}"); at != std::string::npos) want.replace(at, 6, date);
  return want;
}

// 37 characters long, the Content-Length the static-body cases expect.
constexpr std::string_view kStaticFile = "body of a file built into the program";

TEST(BuildReply, WritesTheReplyByteForByte) {
  const struct {
    const char* name;
    std::function<void(RequestContext&)> handler;
    unsigned version;
    bool keep_alive;
    bool head;
    // The full head up to and including the blank line, so the order of the fields counts as well
    // as their presence.
    std::string want_head;  // "{date}" stands for now's Date text
    std::string want_body;
  } cases[] = {
      {"kept alive", [](RequestContext& c) { c.Data(200, "text/plain", "hello"); }, 11, true, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: {date}\r\nContent-Length: 5\r\n\r\n",
       "hello"},
      {"closed after", [](RequestContext& c) { c.Data(200, "text/plain", "hello"); }, 11, false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: {date}\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\n",
       "hello"},
      {"HTTP/1.0 kept alive", [](RequestContext& c) { c.Data(404, "text/plain", "gone"); }, 10,
       true, false,
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: {date}\r\n"
       "Content-Length: 4\r\nConnection: keep-alive\r\n\r\n",
       "gone"},
      {"HTTP/1.0 closed after", [](RequestContext& c) { c.Data(404, "text/plain", "gone"); }, 10,
       false, false,
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: {date}\r\n"
       "Content-Length: 4\r\n\r\n",
       "gone"},
      {"HEAD: the length of the body, without it",
       [](RequestContext& c) { c.Data(200, "text/plain", "hello"); }, 11, true, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: {date}\r\nContent-Length: 5\r\n\r\n",
       ""},
      {"HEAD: the handler's length stands",
       [](RequestContext& c) {
         // Set before Data, so this field comes ahead of Content-Type; under HEAD it stands, and
         // no second Content-Length is added for the empty body.
         c.reply_headers().Set("content-length", "1234");
         c.Data(200, "text/css", "");
       },
       11, true, true,
       "HTTP/1.1 200 OK\r\ncontent-length: 1234\r\nContent-Type: text/css\r\nDate: {date}\r\n\r\n",
       ""},
      {"a claimed length is not sent with the body",
       [](RequestContext& c) {
         // Without HEAD the claimed 99 is dropped and the length is counted from "abc", giving 3.
         c.reply_headers().Set("Content-Length", "99");
         c.Data(200, "text/plain", "abc");
       },
       11, true, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: {date}\r\nContent-Length: 3\r\n\r\n",
       "abc"},
      {"204 has no body and no length",
       [](RequestContext& c) { c.Data(204, "text/plain", "dropped"); }, 11, true, false,
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: {date}\r\n\r\n", ""},
      {"304 has no body and no length",
       [](RequestContext& c) {
         c.reply_headers().Set("ETag", "\"abc\"");
         // Only a status: 304 is bodyless, so no Content-Length appears even though no body was
         // set.
         c.Status(304);
       },
       11, true, false, "HTTP/1.1 304 Not Modified\r\nETag: \"abc\"\r\nDate: {date}\r\n\r\n", ""},
      {"1xx has no body and no length",
       [](RequestContext& c) { c.Data(101, "text/plain", "dropped"); }, 11, true, false,
       "HTTP/1.1 101 Switching Protocols\r\nContent-Type: text/plain\r\nDate: {date}\r\n\r\n", ""},
      {"199 is informational too", [](RequestContext& c) { c.Status(199); }, 11, true, false,
       "HTTP/1.1 199 status\r\nDate: {date}\r\n\r\n", ""},
      {"an empty body is told as 0", [](RequestContext& c) { c.Redirect(301, "/next"); }, 11, true,
       false,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /next\r\nDate: {date}\r\n"
       "Content-Length: 0\r\n\r\n",
       ""},
      {"the handler's Date stands",
       [](RequestContext& c) {
         // Lower case on purpose: the Date check ignores case, so no second Date is added.
         c.reply_headers().Set("date", "Thu, 01 Jan 1970 00:00:00 GMT");
         c.Status(200);
       },
       11, true, false,
       "HTTP/1.1 200 OK\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n", ""},
      {"the handler's Connection is dropped",
       [](RequestContext& c) {
         // Dropped from the head; the "Connection: close" that follows comes from keep_alive being
         // false on HTTP/1.1.
         c.reply_headers().Add("connection", "keep-alive");
         c.reply_headers().Add("X-After", "1");
         c.Status(200);
       },
       11, false, false,
       "HTTP/1.1 200 OK\r\nX-After: 1\r\nDate: {date}\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       ""},
      {"repeated fields keep their order",
       [](RequestContext& c) {
         c.reply_headers().Add("Set-Cookie", "a=1");
         c.reply_headers().Add("X-Between", "b");
         // A second field of the same name after another one, to show fields are not grouped by
         // name.
         c.reply_headers().Add("Set-Cookie", "c=3");
         c.Status(200);
       },
       11, true, false,
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Between: b\r\nSet-Cookie: c=3\r\n"
       "Date: {date}\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"line breaks in values become blanks",
       [](RequestContext& c) {
         // Each break becomes one blank on its own, so "\r\n" turns into two: the value comes out
         // as " a  Set-Cookie: x=1 b ", and the would-be Set-Cookie stays inside X-Note.
         c.reply_headers().Set("X-Note", "\na\r\nSet-Cookie: x=1\rb\n");
         c.Status(200);
       },
       11, true, false,
       "HTTP/1.1 200 OK\r\nX-Note:  a  Set-Cookie: x=1 b \r\nDate: {date}\r\n"
       "Content-Length: 0\r\n\r\n",
       ""},
      {"a code without a phrase", [](RequestContext& c) { c.Status(418); }, 11, true, false,
       "HTTP/1.1 418 status\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n", ""},
      {"the last code with a phrase", [](RequestContext& c) { c.Status(599); }, 11, true, false,
       "HTTP/1.1 599 Network Connect Timeout Error\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"a code past the table", [](RequestContext& c) { c.Status(600); }, 11, true, false,
       "HTTP/1.1 600 status\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n", ""},
      {"a static body", [](RequestContext& c) { c.StaticData(200, "text/plain", kStaticFile); }, 11,
       true, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: {date}\r\nContent-Length: 37\r\n"
       "\r\n",
       std::string(kStaticFile)},
      {"a static body under HEAD",
       [](RequestContext& c) { c.StaticData(200, "text/plain", kStaticFile); }, 11, true, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: {date}\r\nContent-Length: 37\r\n"
       "\r\n",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The request's method matches the head flag passed to BuildReply below.
    RequestContext c(tc.head ? "HEAD" : "GET", "/");
    tc.handler(c);
    // The clock is read on both sides of the call, so a second that turns during it cannot fail
    // the test.
    const std::time_t before = std::time(nullptr);
    const Reply r = BuildReply(c, tc.version, tc.keep_alive, tc.head);
    const std::time_t after = std::time(nullptr);
    // The Date is of now: of either second when the clock turned during the call.
    const std::string at_before = WithDate(tc.want_head, DateText(before));
    // When the head matches the earlier second the check passes at once; otherwise it is checked
    // against the later second, whose text shows in any failure.
    EXPECT_EQ(r.head, r.head == at_before ? at_before : WithDate(tc.want_head, DateText(after)));
    // content() gives the static view when one was set and the moved body otherwise, so one check
    // covers both kinds.
    EXPECT_EQ(r.content(), tc.want_body);
    EXPECT_EQ(r.close, !tc.keep_alive);
  }
}

TEST(BuildReply, SendsABodyThatLivesAsLongAsTheProgramWithoutACopy) {
  RequestContext c("GET", "/static/file");
  c.StaticData(200, "text/plain", kStaticFile);
  const Reply r = BuildReply(c, 11, true, false);
  // Same address: the reply points at the program's own bytes.
  EXPECT_EQ(r.content().data(), kStaticFile.data());
  // The owned body stays empty when the static view is used.
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace lumora::http
