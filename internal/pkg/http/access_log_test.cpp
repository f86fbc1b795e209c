/*
 * Tests the access log's formatting and client address choice, then the access log and recovery
 * layers running together in a router. The pure functions are checked byte for byte against a
 * fixed entry. The layer tests serve requests through a TestServer, with the access log writing to
 * one nonblocking pipe and Recovery to another. Each pipe is then drained after FlushOutputs, so
 * that the lines the descriptor's Output still holds are readable. The access log is added before
 * Recovery, and it still sees the 500 and the recorded error that Recovery leaves after a throw.
 */
#include "internal/pkg/http/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "internal/pkg/error.h"
#include "internal/pkg/http/recovery.h"
#include "internal/pkg/http/router.h"
#include "internal/pkg/log_output.h"
#include "tests/support/http_client.h"

namespace lumora::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::TestServer;

TEST(FormatDuration, WritesTheUnitForm) {
  // The cases sit on each unit boundary. 999ns stays in nanoseconds while 1000ns becomes "1µs".
  // 59s+1ns keeps all nine fraction digits. From 60s on, the minutes always appear, even as "0m"
  // in "1h0m0s". A negative value is written as a sign followed by the magnitude.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {12345ns, "12.345µs"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {100ms, "100ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s + 1ns, "59.000000001s"},
      {60s, "1m0s"},
      {65s + 250ms, "1m5.25s"},
      {3600s, "1h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-1500ns, "-1.5µs"},
  };
  // The count is streamed so that a failure names its case.
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

// A fixed entry whose fields all fit their widths. tm_year counts from 1900 and tm_mon from zero,
// so these print as 2026/01.
AccessEntry Entry() {
  AccessEntry e;
  e.time.tm_year = 2026 - 1900;
  e.time.tm_mon = 0;
  e.time.tm_mday = 2;
  e.time.tm_hour = 3;
  e.time.tm_min = 4;
  e.time.tm_sec = 5;
  e.status = 200;
  e.latency = 1500ns;
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = "/api/led-status";
  return e;
}

TEST(FormatAccessLine, IsByteExact) {
  AccessEntry e = Entry();
  EXPECT_EQ(FormatAccessLine(e, false),
            "[ACCESS] 2026/01/02 - 03:04:05 | 200 |         1.5µs |       127.0.0.1 |"
            " GET      \"/api/led-status\"\n");

  e.status = 500;
  e.method = "DELETE";
  // 61.5s is over a minute, so the line cuts it to whole seconds: 61 gives "1m1s". The client
  // address is longer than 15 characters and gets no padding. The path's quote, backslash, newline
  // and control byte are escaped inside the quotes.
  e.latency = 61s + 500ms;  // above one minute: whole seconds
  e.client_ip = "2001:db8::1234:5678:9abc";
  e.path = "/a\"b\\c\n?q=\x01";
  e.errors = {"first", "second"};
  EXPECT_EQ(FormatAccessLine(e, false),
            "[ACCESS] 2026/01/02 - 03:04:05 | 500 |          1m1s | 2001:db8::1234:5678:9abc |"
            " DELETE   \"/a\\\"b\\\\c\\n?q=\\x01\"\nError #01: first\nError #02: second\n");

  // An error's line breaks and terminal commands are escaped; the rest of its text is kept.
  e = Entry();
  e.errors = {"rpc error: desc = a\r\n[ACCESS] 2026/01/02 - 03:04:05 | 200 |\x1b[2J",
              R"(quoted "x" and \n)", "\tand\xc2\x9b"};
  EXPECT_EQ(FormatAccessLine(e, false),
            "[ACCESS] 2026/01/02 - 03:04:05 | 200 |         1.5µs |       127.0.0.1 |"
            " GET      \"/api/led-status\"\n"
            R"(Error #01: rpc error: desc = a\r\n[ACCESS] 2026/01/02 - 03:04:05 | 200 |\x1b[2J)"
            "\n"
            R"(Error #02: quoted "x" and \n)"
            "\n"
            R"(Error #03: \tand\u009b)"
            "\n");

  // Every field of the time keeps its width, the year too.
  e = Entry();
  // A leap second of 60 must print as is, and year 999 is zero-padded to four digits.
  e.time = {.tm_sec = 60,
            .tm_min = 59,
            .tm_hour = 23,
            .tm_mday = 30,
            .tm_mon = 10,
            .tm_year = 999 - 1900};
  EXPECT_TRUE(FormatAccessLine(e, false).starts_with("[ACCESS] 0999/11/30 - 23:59:60 | 200 |"));
}

// 1xx is coloured like 3xx, and every status outside 100 to 499 (here 99 and 600) gets the red
// pair. An unknown method gets only the reset code, "0".
TEST(FormatAccessLine, ColoursStatusAndMethod) {
  struct Case {
    int status;
    std::string method, status_color, method_color;
  };
  const Case cases[] = {
      {200, "GET", "97;42", "97;44"},     {204, "POST", "97;42", "97;46"},
      {101, "PUT", "90;47", "90;43"},     {302, "DELETE", "90;47", "97;41"},
      {404, "PATCH", "90;43", "97;42"},   {500, "HEAD", "97;41", "97;45"},
      {600, "OPTIONS", "97;41", "90;47"}, {99, "BREW", "97;41", "0"},
  };
  for (const auto& tc : cases) {
    AccessEntry e = Entry();
    e.status = tc.status;
    e.method = tc.method;
    const std::string line = FormatAccessLine(e, true);
    const std::string status = std::to_string(tc.status);
    // The status cell is the colour code, a space, the status padded left to three characters, a
    // space, then the reset.
    EXPECT_NE(line.find("|\033[" + tc.status_color + "m " + std::string(3 - status.size(), ' ') +
                        status + " \033[0m| "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" |\033[" + tc.method_color + "m " + tc.method), std::string::npos) << line;
  }
}

TEST(ClientIP, TakesForwardedAddressesOnlyWhenTheyAreAddresses) {
  struct Case {
    std::string forwarded_for, real_ip, expected;
  };
  const Case cases[] = {
      {"", "", "10.0.0.9"},
      {"1.2.3.4", "", "1.2.3.4"},
      {" 1.2.3.4 , 5.6.7.8", "9.9.9.9", "1.2.3.4"},
      {"::1, 5.6.7.8", "", "::1"},
      {"1.2.3.4, unknown", "9.9.9.9", "9.9.9.9"},
      {"1.2.3.4,", "", "10.0.0.9"},
      {"example.com", "not-an-ip", "10.0.0.9"},
      {"", "fe80::1", "fe80::1"},
      {"", "1.2.3.4, 5.6.7.8", "10.0.0.9"},  // X-Real-IP names one address or none
  };
  for (const auto& tc : cases) {
    Headers h;
    if (!tc.forwarded_for.empty()) h.Add("X-Forwarded-For", tc.forwarded_for);
    if (!tc.real_ip.empty()) h.Add("x-real-ip", tc.real_ip);
    RequestContext c("GET", "/", h, "", "10.0.0.9");
    EXPECT_EQ(ClientIP(c), tc.expected) << tc.forwarded_for << " / " << tc.real_ip;
  }
}

// Reads what a layer wrote into a pipe so far.
std::string Drain(int fd) {
  // Flushing first pushes held lines into the pipe. Because the read end is nonblocking, the loop
  // ends when read returns -1 on an empty pipe, instead of waiting.
  FlushOutputs();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// noinline keeps a frame of its own, so that the recovery report's stack can name this function.
[[gnu::noinline]] void ThrowOutOfRange() { throw std::out_of_range("index 7 out of range"); }

class Layers : public ::testing::Test {
 protected:
  void SetUp() override {
    // With O_NONBLOCK, Drain returns once the pipe is empty.
    ASSERT_EQ(::pipe2(out_, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_, O_NONBLOCK | O_CLOEXEC), 0);
    // A pipe is no terminal, so this line is written without colour codes, which the regexes below
    // rely on.
    router_.Use(AccessLog(out_[1]));
    router_.Use(Recovery(err_[1]));
    ASSERT_FALSE(router_.GET("/fail", [](RequestContext& c) {
      // The recorded text becomes "Error #01" under the 500 line.
      c.RecordError(Error("platform unreachable"));
      c.AbortWithStatus(500);
    }));
    ASSERT_FALSE(router_.GET("/throw", [](RequestContext&) { ThrowOutOfRange(); }));
    ASSERT_FALSE(router_.GET("/throw-after-reply", [](RequestContext& c) {
      c.JSON(200, nlohmann::json{{"status", true}});
      throw std::logic_error("late");
    }));
    ASSERT_FALSE(router_.GET("/throw-after-status", [](RequestContext& c) -> void {
      c.Status(201);
      throw std::logic_error("late");
    }));
    ASSERT_FALSE(router_.GET("/broken", [](RequestContext&) -> void {
      throw std::runtime_error("write tcp: broken pipe");
    }));
    ASSERT_FALSE(router_.GET("/failed-result", [](RequestContext& c) {
      Result<int> r = Error("ent: schedule not found");
      // Reading the value of a failed Result throws, and Recovery reports that exception.
      c.Status(200 + r.value());
    }));
    ASSERT_FALSE(router_.GET("/ok", [](RequestContext& c) { c.Status(204); }));
    // The server is built after every route is registered.
    server_ = std::make_unique<TestServer>(router_);
  }
  void TearDown() override {
    // The server goes first, so no request is still writing when the pipes are flushed and closed.
    server_.reset();
    FlushOutputs();
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) ::close(fd);
  }

  int out_[2], err_[2];
  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(Layers, AccessLineForEveryRequestWithRecordedErrors) {
  HttpClient client(server_->port());
  ASSERT_TRUE(client.Get("/fail?x=%22y", {{"X-Forwarded-For", "203.0.113.7"}}).ok());
  ASSERT_TRUE(client.Do("PATCH", "/nowhere").ok());
  ASSERT_TRUE(client.Get("/ok/").ok());
  const std::string log = Drain(out_[0]);
  // The forwarded address replaces the peer. The query stays raw, since only the path is
  // percent-decoded. An unknown route gives 404, and "/ok/" gives 301. The duration cell allows up
  // to 12 pad spaces before the number and its unit.
  const std::regex shape(
      R"(\[ACCESS\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 500 \| {0,12}[0-9.]+(ns|µs|ms|s) \|)"
      R"(     203\.0\.113\.7 \| GET      "/fail\?x=%22y"\n)"
      R"(Error #01: platform unreachable\n)"
      R"(\[ACCESS\] [^|]+\| 404 \|[^|]+\|       127\.0\.0\.1 \| PATCH    "/nowhere"\n)"
      R"(\[ACCESS\] [^|]+\| 301 \|[^|]+\|[^|]+\| GET      "/ok/"\n)");
  EXPECT_TRUE(std::regex_match(log, shape)) << log;
}

TEST_F(Layers, LatencyCountsFromTheRequestsArrival) {
  // A request that waited two seconds before its chain ran (queued, or its body still coming).
  RequestContext c("GET", "/ok");
  // The arrival is set two seconds back. Because the layer measures from arrival, the line must
  // show at least 2 seconds, written in the seconds form.
  c.SetArrival(std::chrono::steady_clock::now() - std::chrono::seconds(2));
  router_.Serve(c);
  const std::string line = Drain(out_[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\| +([0-9.]+)s \|)"))) << line;
  EXPECT_GE(std::stod(m[1]), 2.0) << line;
}

TEST_F(Layers, RecoveryAnswers500AndKeepsServing) {
  HttpClient client(server_->port());
  auto reply = client.Get("/throw");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
  const std::string report = Drain(err_[0]);
  // The report opens with two line breaks and red "[Recovery] ", and it ends with the reset
  // checked below.
  EXPECT_EQ(report.rfind("\n\n\033[31m[Recovery] ", 0), 0u) << report;
  EXPECT_NE(report.find("panic recovered:\nstd::out_of_range: index 7 out of range\n"),
            std::string::npos)
      << report;
  // The stack it was thrown from, not only the layers that caught it; and none of the server's
  // own frames below the layer, which every request has alike.
  EXPECT_NE(report.find("ThrowOutOfRange"), std::string::npos) << report;
  EXPECT_EQ(report.find("boost::asio"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 5), "\033[0m\n");

  // A status alone has not begun the reply.
  reply = client.Get("/throw-after-status");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 500);

  // A reply with a body stands.
  reply = client.Get("/throw-after-reply");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"status":true})");

  // A broken client connection is only recorded.
  Drain(err_[0]);
  Drain(out_[0]);
  reply = client.Get("/broken");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // This error reaches the access log's error lines and not the recovery report.
  EXPECT_EQ(Drain(err_[0]), "");
  EXPECT_NE(Drain(out_[0]).find("\nError #01: write tcp: broken pipe\n"), std::string::npos);

  reply = client.Get("/ok");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 204);
}

// Reading the value of a failed result is a fault like any other exception.
TEST_F(Layers, RecoveryReportsTheValueReadOfAFailedResult) {
  HttpClient client(server_->port());
  auto reply = client.Get("/failed-result");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  const std::string report = Drain(err_[0]);
  EXPECT_NE(report.find("panic recovered:\nlumora::BadResultAccess: ent: schedule not found\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace lumora::http
