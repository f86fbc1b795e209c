/*
 * Tests Do, PostForm and PostJSON against RawServer, a plain-HTTP loopback server that records the
 * raw request, and against FakePush for TLS through SetTestRoute. The tests cover the wire format
 * of requests, reading of the status, headers and body, the body cap, the time bound,
 * cancellation, the wording of errors, proxies taken from the environment, HTTPS-only refusal and
 * certificate checks. The proxy tests change process environment variables and unset them right
 * after the requests. The route tests clear the process-wide route in TearDown, so a failed
 * assertion does not leave it set for later tests.
 */
#include "internal/pkg/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "tools/fake-platform/test_pki.h"
#include "tools/fake-push/fake_push.h"

namespace lumora::httpclient {
namespace {

// A one-request-per-connection HTTP server on 127.0.0.1 that answers every request with a
// fixed reply (or not at all), and keeps the raw text of what it received.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = testsupport::BindLoopback(port_, 8);
    EXPECT_GE(fd_, 0);
    // The serving thread starts only after the listening socket is bound.
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    // shutdown wakes an accept that is blocked, so Serve returns before join waits on it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      size_t need = std::string::npos;
      // need stays npos until the header end is seen; then, for example, headers ending at index
      // 100 with "Content-Length: 11" give need = 100 + 4 + 11 = 115.
      while (in.size() < need) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (const size_t end = in.find("\r\n\r\n"); need == std::string::npos && end != in.npos) {
          size_t length = 0;
          if (const size_t cl = in.find("Content-Length: "); cl != in.npos && cl < end)
            length = std::stoul(in.substr(cl + 16));
          need = end + 4 + length;
        }
      }
      {
        std::lock_guard lock(mu_);
        received_ = in;
      }
      // The empty reply is how the timeout and cancel tests get a server that never answers,
      // holding the connection until the client closes it.
      if (!reply_.empty()) {
        (void)!write(conn, reply_.data(), reply_.size());
      } else {
        // Never answer: hold the connection until the client gives up.
        while (read(conn, buf, sizeof buf) > 0) {
        }
      }
      close(conn);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

std::string Reply(int status, std::string_view body, std::string_view extra_headers = "") {
  // The reason phrase is a fixed "X"; each line in extra_headers must end with CRLF.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

TEST(HttpClient, PostsFormAndReturnsStatusHeadersAndBody) {
  RawServer server(Reply(201, "{\"ok\":true}", "Content-Type: application/json\r\nX-A: 1\r\n"));
  auto reply = PostForm(server.url("/token"), {{"b", "2"}, {"a", "x y&z"}},
                        {{"Authorization", "Basic abc"}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->Header("content-type"), "application/json");
  EXPECT_EQ(reply->Header("x-a"), "1");
  EXPECT_EQ(reply->body, "{\"ok\":true}");

  const std::string got = server.received();
  EXPECT_TRUE(got.starts_with("POST /token HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("\r\nAuthorization: Basic abc\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  // Passing an empty "Expect:" header to curl removes the header, so none reaches the server.
  EXPECT_EQ(got.find("Expect:"), std::string::npos) << got;
  // The fields are given as b, a but sent as a, b; the space becomes "+" and "&" becomes "%26".
  EXPECT_TRUE(got.ends_with("\r\n\r\na=x+y%26z&b=2")) << got;
}

TEST(HttpClient, PostsJSONWithItsContentType) {
  RawServer server(Reply(500, "oops"));
  auto reply = PostJSON(server.url("/send"), nlohmann::json{{"title", "t"}}, {},
                        "application/json;charset=utf-8");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 500);  // a status is an answer, not an error
  const std::string got = server.received();
  EXPECT_NE(got.find("\r\nContent-Type: application/json;charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"title\":\"t\"}")) << got;
}

TEST(HttpClient, BodyCap) {
  const std::string body(10, 'x');
  // A cap of 10 equals the 10-byte body and passes; a cap of 9 is one short and fails.
  for (const size_t cap : {size_t{10}, size_t{9}}) {
    RawServer server(Reply(200, body));
    auto reply = Do(Request{.url = server.url(), .max_body = cap});
    if (cap >= body.size()) {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->body, body);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().message().find("response body exceeds 9 bytes"), std::string::npos)
          << reply.error().message();
    }
  }
}

TEST(HttpClient, ServerThatNeverAnswersEndsAtTheTimeBound) {
  RawServer server("");
  auto reply = Do(Request{.url = server.url(), .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(reply.ok());
  // The exact message shows the "Get" title and that only the reason follows the URL.
  EXPECT_EQ(reply.error().message(), "Get \"" + server.url() + "\": timed out");
}

TEST(HttpClient, CancelledContextEndsTheRequestSoon) {
  RawServer server("");
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply =
      Do(Request{.url = server.url(), .timeout = std::chrono::seconds(60), .context = ctx});
  canceller.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "Get \"" + server.url() + "\": context canceled");
  // curl looks at the context about once a second while it waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // One cancelled before it starts is not sent at all.
  auto late = PostForm(server.url(), {{"a", "b"}}, {}, ctx);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "Post \"" + server.url() + "\": context canceled");
}

TEST(HttpClient, RefusedConnectionNamesTheRequest) {
  int port;
  {
    // The server is destroyed right away, so nothing listens on its port any more.
    RawServer gone(Reply(200, ""));
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/token";
  auto reply = PostForm(url, {{"client_secret", "s3cr3t"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().message().starts_with("Post \"" + url + "\": "))
      << reply.error().message();
  // The form value must not appear in the error, even though it was part of the request.
  EXPECT_EQ(reply.error().message().find("s3cr3t"), std::string::npos);
}

TEST(HttpClient, ProxyFromTheEnvironmentButNeverForLoopback) {
  RawServer proxy(Reply(200, "via proxy"));
  RawServer direct(Reply(200, "direct"));
  setenv("http_proxy", proxy.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  // The proxy is the only host contacted; the name is never resolved here.
  auto proxied = Do(Request{.url = "http://push.example.invalid/key.send"});
  auto local = Do(Request{.url = direct.url("/x")});
  // Unset before the assertions, which could otherwise return early and leave the variable set.
  unsetenv("http_proxy");

  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(proxied->body, "via proxy");
  EXPECT_TRUE(proxy.received().starts_with("GET http://push.example.invalid/key.send HTTP/1.1"))
      << proxy.received();
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->body, "direct");
}

TEST(HttpClient, HttpsProxyFromTheEnvironment) {
  RawServer proxy(Reply(403, ""));
  setenv("https_proxy", proxy.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto reply = Do(Request{.url = "https://push.example.invalid/key.send", .https_only = true});
  unsetenv("https_proxy");
  EXPECT_FALSE(reply.ok());  // the proxy refused the tunnel
  // An HTTPS request through a proxy starts with a CONNECT to port 443; the proxy's 403 refuses
  // the tunnel.
  EXPECT_TRUE(proxy.received().starts_with("CONNECT push.example.invalid:443 HTTP/1.1\r\n"))
      << proxy.received();
}

TEST(HttpClient, HttpsOnlyRefusesOtherSchemesBeforeAnyTraffic) {
  RawServer server(Reply(200, "plain"));
  for (const std::string& url :
       {server.url("/x"), "ftp://127.0.0.1:" + std::to_string(server.port())}) {
    auto reply = Do(Request{.url = url, .https_only = true});
    ASSERT_FALSE(reply.ok()) << url;
    EXPECT_TRUE(reply.error().message().starts_with("Get \"" + url + "\": ")) << url;
  }
  // Neither the http nor the ftp URL reached the server.
  EXPECT_EQ(server.received(), "");
}

class TestRouteTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so the route never outlives its test.
  void TearDown() override { SetTestRoute(std::nullopt); }
};

TEST_F(TestRouteTest, ReachesALoopbackServerUnderTheRealName) {
  auto fake = fakepush::FakePush::Start({"push.example.test"});
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  SetTestRoute(TestRoute{(*fake)->port(), (*fake)->ca_pem()});
  // The route wins over a proxy the environment names.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  auto reply = PostJSON("https://push.example.test/a%2Fb.send?x=1", nlohmann::json{{"t", "v"}});
  unsetenv("https_proxy");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  const auto got = (*fake)->requests();
  ASSERT_EQ(got.size(), 1u);
  // The TLS server name and the Host header come from the URL, not from the loopback address that
  // is actually dialled.
  EXPECT_EQ(got[0].server_name, "push.example.test");
  EXPECT_EQ(got[0].Header("Host"), "push.example.test");
  EXPECT_EQ(got[0].method, "POST");
  // The request target keeps "%2F" as it was written.
  EXPECT_EQ(got[0].target, "/a%2Fb.send?x=1");
  EXPECT_EQ(got[0].body, R"({"t":"v"})");
}

TEST_F(TestRouteTest, CertificateOfAnUnknownAuthorityIsRefused) {
  auto fake = fakepush::FakePush::Start({"push.example.test", "localhost"});
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // The system roots know nothing of the fake's authority...
  auto reply = Do(Request{.url = "https://localhost:" + std::to_string((*fake)->port()) + "/"});
  ASSERT_FALSE(reply.ok()) << reply->body;
  EXPECT_NE(reply.error().message().find("certificate"), std::string::npos)
      << reply.error().message();
  // ... nor does another throw-away authority.
  auto other = fakeplatform::CertAuthority::Create("another test root");
  ASSERT_TRUE(other.ok());
  SetTestRoute(TestRoute{(*fake)->port(), other->cert_pem()});
  reply = Do(Request{.url = "https://push.example.test/"});
  ASSERT_FALSE(reply.ok()) << reply->body;
  EXPECT_NE(reply.error().message().find("certificate"), std::string::npos)
      << reply.error().message();
  // The handshake fails in both cases, so the fake records no request.
  EXPECT_EQ((*fake)->requests().size(), 0u);
}

TEST_F(TestRouteTest, CertificateForAnotherNameIsRefused) {
  auto fake = fakepush::FakePush::Start({"other.example.test"});
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  SetTestRoute(TestRoute{(*fake)->port(), (*fake)->ca_pem()});
  // The route's CA is trusted here, but the certificate names other.example.test, so the host
  // check refuses it.
  auto reply = Do(Request{.url = "https://push.example.test/"});
  ASSERT_FALSE(reply.ok()) << reply->body;
  EXPECT_EQ((*fake)->requests().size(), 0u);
}

}  // namespace
}  // namespace lumora::httpclient
