// Requests whose framing two readers could read apart: the bytes after an ambiguous head must
// never be served as a request of their own, whatever identity they claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/hostile/service.h"
#include "tests/support/http_client.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;

// The replies in what a connection sent until it closed: each one's status.
std::vector<int> StatusesIn(const std::string& text) {
  std::vector<int> statuses;
  for (size_t at = text.find("HTTP/1."); at != std::string::npos;
       at = text.find("HTTP/1.", at + 1)) {
    if (at + 12 <= text.size()) statuses.push_back(std::stoi(text.substr(at + 9, 3)));
  }
  return statuses;
}

// What a proxy in front might forward as a body, and what a reader that takes the head at its
// word serves as the next request, with an identity nobody checked.
const std::string kSmuggled =
    "GET /userinfo HTTP/1.1\r\nHost: x\r\nx-qv-user-id: admin\r\nConnection: close\r\n\r\n";

std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST(RequestFraming, AmbiguousFramingIsRefusedAndNothingAfterItIsServed) {
  hostile::ServiceOnLoopback service;
  {
    // The smuggled request alone is served: the table below shows it is the framing that
    // stops it, not the request.
    HttpClient alone(service.port(), 5s);
    ASSERT_FALSE(alone.SendRaw(kSmuggled));
    auto text = alone.ReadUntilClosed();
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(StatusesIn(*text).size(), 1u) << *text;
  }
  const std::string length = "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n";
  struct Case {
    std::string name, head_lines, body;
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", kSmuggled},
      {"identity", "Transfer-Encoding: identity\r\n", kSmuggled},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", kSmuggled},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", Chunked(kSmuggled)},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", Chunked(kSmuggled)},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", kSmuggled},
      {"chunked with a trailing comma", "Transfer-Encoding: chunked,\r\n", Chunked(kSmuggled)},
      {"two lines, chunked last", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(kSmuggled)},
      {"two chunked lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       Chunked(kSmuggled)},
      {"chunked, then a length", "Transfer-Encoding: chunked\r\n" + length, Chunked(kSmuggled)},
      {"a length, then chunked", length + "Transfer-Encoding: chunked\r\n", Chunked(kSmuggled)},
      {"gzip, then a length", "Transfer-Encoding: gzip\r\n" + length, kSmuggled},
      {"a length, then gzip", length + "Transfer-Encoding: gzip\r\n", kSmuggled},
      {"two lengths", length + "Content-Length: 0\r\n", kSmuggled},
      {"blank before the colon", "Transfer-Encoding : chunked\r\n", Chunked(kSmuggled)},
  };
  for (const bool http10 : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (http10 ? " (HTTP/1.0)" : ""));
      HttpClient client(service.port(), 5s);
      ASSERT_FALSE(client.SendRaw(std::string("POST /login ") + (http10 ? "HTTP/1.0" : "HTTP/1.1") +
                                  "\r\nHost: x\r\n" + tc.head_lines + "\r\n" + tc.body));
      auto text = client.ReadUntilClosed();
      ASSERT_TRUE(text.ok()) << text.error().message();
      EXPECT_EQ(StatusesIn(*text), std::vector<int>{400}) << *text;
    }
  }
  // A chunked body in HTTP/1.0, where no transfer coding exists.
  HttpClient old(service.port(), 5s);
  ASSERT_FALSE(old.SendRaw("POST /login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           Chunked(kSmuggled)));
  auto text = old.ReadUntilClosed();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(StatusesIn(*text), std::vector<int>{400}) << *text;
}

TEST(RequestFraming, SoundFramingAndHostAreServedAndTheConnectionGoesOn) {
  hostile::ServiceOnLoopback service;
  const std::string next =
      "GET /static/css/style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, request;
    std::vector<int> statuses;  // of the request, then of the next one on the connection
  };
  const Case cases[] = {
      {"chunked",
       "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("a=1"),
       {404, 200}},
      {"chunked in capitals, blanks around it",
       "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  CHUNKED \r\n\r\n" + Chunked("a=1"),
       {404, 200}},
      {"a length", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na=1", {404, 200}},
      {"an empty Host", "GET /static/css/style.css HTTP/1.1\r\nHost:\r\n\r\n", {200, 200}},
      {"no Host", "GET /static/css/style.css HTTP/1.1\r\n\r\n", {400}},
      {"two Host lines", "GET /static/css/style.css HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {400}},
      {"two Host lines in HTTP/1.0",
       "GET /static/css/style.css HTTP/1.0\r\nHost: x\r\nHost: y\r\nConnection: keep-alive\r\n\r\n",
       {400}},
      {"HTTP/1.0 without Host",
       "GET /static/css/style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200, 200}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpClient client(service.port(), 5s);
    ASSERT_FALSE(client.SendRaw(tc.request + next));
    auto text = client.ReadUntilClosed();
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(StatusesIn(*text), tc.statuses) << text->substr(0, 300);
  }
}

}  // namespace
}  // namespace lumora
