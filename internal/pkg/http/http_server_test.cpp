#include "internal/pkg/http/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/http/access_log.h"
#include "tests/support/http_client.h"

namespace lumora::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::TestServer;

class Transport : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    ASSERT_FALSE(router_.GET("/", [](RequestContext& c) { c.Data(200, "text/plain", "ok"); }));
    ASSERT_FALSE(router_.POST("/echo", [](RequestContext& c) {
      c.Data(200, "text/plain", c.method() + " " + c.body());
    }));
    ASSERT_FALSE(router_.GET("/throw", [](RequestContext&) -> void { throw 42; }));
    server_ = std::make_unique<TestServer>(router_, options);
  }

  // A normal request on a fresh connection is answered at once.
  void ExpectServing() {
    HttpClient fresh(server_->port(), 2s);
    auto reply = fresh.Get("/");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
  }

  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(Transport, KeepsTheConnectionAliveAndReadsBodies) {
  Start();
  HttpClient client(server_->port());
  ASSERT_FALSE(client.SendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  for (const std::string expected : {"POST hello", "POST abc"}) {
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->body, expected);
    EXPECT_FALSE(reply->headers.Get("Date").empty());
  }
  // HTTP/1.0 without keep-alive: answered, then closed.
  ASSERT_FALSE(client.SendRaw("GET / HTTP/1.0\r\n\r\n"));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "ok");
  EXPECT_TRUE(client.ClosedByPeer(2s));
}

TEST_F(Transport, ContinuesAnExpectingClient) {
  Start();
  HttpClient client(server_->port());
  ASSERT_FALSE(client.SendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.ReadReply();
  ASSERT_TRUE(interim.ok()) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_FALSE(client.SendRaw("body"));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "POST body");
}

TEST_F(Transport, RefusesMalformedAndOversizedRequestsAndStaysUp) {
  ServerOptions options;
  options.body_limit = 1024;
  Start(options);
  struct Case {
    std::string name, bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "\x16\x03\x01 hello there\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"100 KiB header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"declared body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'),
       413},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'c') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpClient client(server_->port());
    ASSERT_FALSE(client.SendRaw(tc.bytes));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_TRUE(client.ClosedByPeer(3s));
    ExpectServing();
  }
}

TEST_F(Transport, CutsSlowAndIdleClients) {
  ServerOptions options;
  options.read_timeout = 400ms;
  options.idle_timeout = 300ms;
  Start(options);

  // A request that drips in slower than its deadline allows.
  HttpClient drip(server_->port());
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  bool cut = false;
  for (size_t i = 0; i < request.size() && !cut; ++i) {
    cut = drip.SendRaw(request.substr(i, 1)) || drip.ClosedByPeer(150ms);
    ExpectServing();
  }
  EXPECT_TRUE(cut) << "the whole request dripped in";

  // A kept-alive connection that stays silent.
  HttpClient idle(server_->port());
  ASSERT_TRUE(idle.Get("/").ok());
  EXPECT_TRUE(idle.ClosedByPeer(5s));

  // A connection that never sends a byte.
  HttpClient silent(server_->port());
  ASSERT_FALSE(silent.SendRaw(""));
  EXPECT_TRUE(silent.ClosedByPeer(5s));
  ExpectServing();
}

TEST_F(Transport, CutsAClientThatDoesNotFinishItsHeaderInTime) {
  ServerOptions options;
  options.header_timeout = 300ms;
  Start(options);
  // The whole request may take longer than the header block: a slow body is still read.
  HttpClient body(server_->port());
  ASSERT_FALSE(body.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"));
  std::this_thread::sleep_for(600ms);
  ASSERT_FALSE(body.SendRaw("hi"));
  auto reply = body.ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "POST hi");
  // A header block that never ends.
  HttpClient head(server_->port());
  ASSERT_FALSE(head.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(head.ClosedByPeer(5s));
  // A kept-alive connection waits for its next request as long as the idle deadline allows,
  // however much sooner its last request's header deadline was.
  HttpClient kept(server_->port());
  ASSERT_TRUE(kept.Get("/").ok());
  std::this_thread::sleep_for(600ms);
  auto again = kept.Get("/");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "ok");
}

TEST_F(Transport, AtTheCapTheIdleAndThenTheSlowestConnectionGiveWay) {
  ServerOptions options;
  options.max_connections = 3;
  Start(options);
  const HttpClient::HeaderList close = {{"Connection", "close"}};
  HttpClient idle(server_->port()), slow(server_->port()), slower(server_->port());
  ASSERT_TRUE(idle.Get("/").ok());
  ASSERT_FALSE(slow.SendRaw("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(slower.SendRaw("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);

  // Three connections: a new client is served, and the idle one made room for it.
  {
    HttpClient fresh(server_->port(), 5s);
    auto reply = fresh.Get("/", close);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  EXPECT_FALSE(slow.ClosedByPeer(100ms));

  // With no idle one left, the one that has spent longest on its request gives way.
  HttpClient newer(server_->port());
  ASSERT_FALSE(newer.SendRaw("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  {
    HttpClient fresh(server_->port(), 5s);
    auto reply = fresh.Get("/", close);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
  }
  EXPECT_TRUE(slow.ClosedByPeer(5s));
  EXPECT_FALSE(slower.ClosedByPeer(100ms));
  EXPECT_FALSE(newer.ClosedByPeer(100ms));
  // The connections that stayed finish their requests.
  ASSERT_FALSE(slower.SendRaw("Host: x\r\n\r\n"));
  auto reply = slower.ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "ok");
}

TEST_F(Transport, AnswersAnEscapedFaultWith500) {
  Start();
  HttpClient client(server_->port());
  auto reply = client.Get("/throw");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
  ExpectServing();
}

TEST_F(Transport, AReplyHeaderValueNeverBreaksItsLine) {
  ASSERT_FALSE(router_.GET("/note", [](RequestContext& c) {
    c.reply_headers().Set("X-Note", c.Query("v"));
    c.Data(200, "text/plain", "noted");
  }));
  Start();
  HttpClient client(server_->port());
  const struct {
    const char* query;
    const char* sent;
  } cases[] = {
      {"plain", "plain"},
      {"a%0D%0ASet-Cookie:%20x=1", "a  Set-Cookie: x=1"},
      // The reader drops the space that leads a value.
      {"%0Aleading%0Dand%0D%0Atrailing%0A", "leading and  trailing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = client.Get(std::string("/note?v=") + c.query);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->headers.Get("X-Note"), c.sent);
    EXPECT_FALSE(reply->headers.Has("Set-Cookie"));
    EXPECT_EQ(reply->body, "noted");
  }
}

// After a request a loop's thread looks for more work a little while before it sleeps; with
// nothing more to do, an idle server (kept-alive connections and their timers included) must
// not keep a CPU busy.
TEST_F(Transport, AnIdleServerSleeps) {
  Start();
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 16; ++i) {  // on every loop
    clients.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_TRUE(clients.back()->Get("/").ok());
  }
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cpu() - before, 100ms);
}

TEST_F(Transport, WaitingHandlersHoldNeitherTheIOThreadNorEachOther) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  ASSERT_FALSE(router_.GET("/wait", [&waiting, released](RequestContext& c) {
    ++waiting;
    released.wait();
    c.Data(200, "text/plain", "waited");
  }));
  ASSERT_FALSE(
      router_.GET("/quick", Quick([](RequestContext& c) { c.Data(200, "text/plain", "quick"); })));
  // Many more waiting requests than there are cores: none of them may hold the others.
  constexpr int kWaiting = 64;
  ServerOptions options;
  // Whatever the descriptor limit allows: a slot for each, and one for the request beside them.
  options.max_waiting = kWaiting + 1;
  Start(options);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_FALSE(clients.back()->SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  HttpClient other(server_->port(), 5s);
  auto quick = other.Get("/quick");
  ASSERT_TRUE(quick.ok()) << quick.error().message();
  EXPECT_EQ(quick->body, "quick");
  ExpectServing();  // a handler that does not wait, beside them
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (waiting < kWaiting && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waiting, kWaiting) << "the waiting requests did not all run at once";
  release.set_value();
  for (auto& client : clients) {
    auto waited = client->ReadReply();
    ASSERT_TRUE(waited.ok()) << waited.error().message();
    EXPECT_EQ(waited->body, "waited");
  }
}

TEST_F(Transport, RequestsBeyondTheWaitSlotsWaitInLineAndAreServedInTurn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, running{0}, most{0};
  ASSERT_FALSE(router_.GET("/wait", [&, released](RequestContext& c) {
    ++started;
    const int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    released.wait();
    --running;
    c.Data(200, "text/plain", "waited");
  }));
  ASSERT_FALSE(
      router_.GET("/quick", Quick([](RequestContext& c) { c.Data(200, "text/plain", "quick"); })));
  ServerOptions options;
  options.max_waiting = 2;
  Start(options);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_FALSE(clients.back()->SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       started < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  // The others are in line, and requests that do not wait go past them.
  HttpClient other(server_->port(), 5s);
  auto quick = other.Get("/quick");
  ASSERT_TRUE(quick.ok()) << quick.error().message();
  EXPECT_EQ(quick->body, "quick");
  EXPECT_EQ(started, 2);
  release.set_value();
  for (auto& client : clients) {
    auto waited = client->ReadReply();
    ASSERT_TRUE(waited.ok()) << waited.error().message();
    EXPECT_EQ(waited->status, 200);
    EXPECT_EQ(waited->body, "waited");
  }
  EXPECT_EQ(started, 6);
  EXPECT_EQ(most, 2);
}

TEST_F(Transport, ARequestWaitingAloneOnItsLoopHoldsNoConnectionThatComesLater) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_FALSE(router_.GET("/wait", [&started, released](RequestContext& c) {
    started.set_value();
    released.wait();
    c.Data(200, "text/plain", "waited");
  }));
  // Two loops: the first also accepts connections, so the waiting request's connection has the
  // second to itself; of the fresh connections that follow, the second is given that loop too.
  ServerOptions options;
  options.io_threads = 2;
  Start(options);
  HttpClient waiting(server_->port());
  ASSERT_FALSE(waiting.SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) ExpectServing();
  release.set_value();
  auto waited = waiting.ReadReply();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(waited->body, "waited");
}

// Work a handler leaves for after its reply runs once the reply is out: the client reads the
// reply while the work still waits, and the connection's next request is served after it.
TEST_F(Transport, WorkLeftForAfterTheReplyRunsWhileTheReplyIsOut) {
  std::promise<void> replied;
  std::shared_future<void> seen_reply = replied.get_future().share();
  std::atomic<int> done{0};
  ASSERT_FALSE(router_.GET("/later", [&done, seen_reply](RequestContext& c) {
    c.Data(200, "text/plain", "now");
    c.AfterReply([&done, seen_reply] {
      // At most far longer than the test waits for the reply.
      if (seen_reply.wait_for(10s) == std::future_status::ready) ++done;
    });
    c.AfterReply([&done] { ++done; });
  }));
  Start();
  HttpClient client(server_->port(), 5s);
  ASSERT_FALSE(client.SendRaw("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "now");
  EXPECT_EQ(done, 0);
  replied.set_value();
  auto next = client.Get("/");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->body, "ok");
  EXPECT_EQ(done, 2);
}

// A route whose requests wait for their cancellation, at most far longer than any test waits;
// it counts the requests that started and those that were cancelled.
class HangingRoute {
 public:
  Handler handler() {
    return [this](RequestContext& c) {
      bool cancelled = false;
      // Registered before the lock is taken: on a context already cancelled it runs at once.
      auto on_cancel = c.context().OnCancel([&] {
        std::lock_guard lock(mu_);
        cancelled = true;
        ++cancelled_;
        changed_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++started_;
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [&] { return cancelled; });
      c.Data(200, "text/plain", "too late");
    };
  }
  // Whether cond(started, cancelled) comes true within a few seconds.
  bool WaitFor(const std::function<bool(int started, int cancelled)>& cond) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return cond(started_, cancelled_); });
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0, cancelled_ = 0;
};

TEST_F(Transport, AClientThatLeavesCancelsItsRequest) {
  HangingRoute hang;
  ASSERT_FALSE(router_.GET("/hang", hang.handler()));
  Start();
  // A connection's later requests are watched as its first one is.
  for (const bool earlier : {false, true})
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "end of stream") +
                   (earlier ? ", after an earlier request" : ""));
      const int before = hang.cancelled();
      HttpClient client(server_->port());
      if (earlier) {
        ASSERT_FALSE(client.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto reply = client.ReadReply();
        ASSERT_TRUE(reply.ok()) << reply.error().message();
        EXPECT_EQ(reply->body, "ok");
      }
      ASSERT_FALSE(client.SendRaw("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(hang.WaitFor([&](int started, int) { return started == before + 1; }));
      if (reset) {
        client.Reset();
      } else {
        client.Close();
      }
      EXPECT_TRUE(hang.WaitFor([&](int, int cancelled) { return cancelled == before + 1; }));
    }
  ExpectServing();
}

// A request whose client leaves while it waits in line for a slot is cancelled when its turn
// comes, and so does not hold the slot.
TEST_F(Transport, AClientThatLeavesWhileInLineCancelsItsRequest) {
  HangingRoute hang;
  ASSERT_FALSE(router_.GET("/hang", hang.handler()));
  ServerOptions options;
  options.max_waiting = 1;
  Start(options);
  HttpClient first(server_->port()), in_line(server_->port());
  ASSERT_FALSE(first.SendRaw("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(hang.WaitFor([](int started, int) { return started == 1; }));
  ASSERT_FALSE(in_line.SendRaw("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  in_line.Close();
  std::this_thread::sleep_for(50ms);
  first.Close();
  // The one in line gets the slot, and is cancelled at once; then the slot is free again.
  EXPECT_TRUE(
      hang.WaitFor([](int started, int cancelled) { return started == 2 && cancelled == 2; }));
  HttpClient third(server_->port(), 5s);
  ASSERT_FALSE(third.SendRaw("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(hang.WaitFor([](int started, int) { return started == 3; }));
  third.Close();
  ExpectServing();
}

TEST_F(Transport, BytesReadWhileATaskRunsStayForTheNextRequest) {
  ASSERT_FALSE(router_.GET("/slow", [](RequestContext& c) {
    std::this_thread::sleep_for(100ms);
    // Bytes from a client that stays do not cancel its request.
    c.Data(200, "text/plain", c.context().Cancelled() ? "cancelled" : "slow");
  }));
  Start();
  HttpClient client(server_->port());
  // The second request arrives in pieces while the first one's task runs.
  ASSERT_FALSE(client.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\n"));
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(client.SendRaw("Host: x\r\nContent-Length: 2\r\n\r\nhi"));
  for (const std::string expected : {"slow", "POST hi"}) {
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->body, expected);
  }
}

// The access lines of quick requests are gathered and written once per turn of the server's
// loop: a lone request's line still comes out at once, with nothing else to push it.
TEST(AccessLines, ALoneQuickRequestsLineIsWrittenWithoutAFlush) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Router router;
  router.Use(AccessLog(fds[1], false));
  ASSERT_FALSE(router.GET("/", Quick([](RequestContext& c) { c.Data(200, "text/plain", "ok"); })));
  TestServer server(router);
  HttpClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    auto reply = client.Get("/");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    std::string line;
    char buf[512];
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) line.append(buf, static_cast<size_t>(n));
      }
    }
    EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("| GET      \"/\"\n")) << line;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Listen, NamesTheAddressWhenThePortIsTaken) {
  Router router;
  HttpServer first(router);
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  HttpServer second(router);
  const Error err = second.Listen(address);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(address), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("in use"), std::string::npos) << err.message();

  // All interfaces on a port taken on loopback fails the same way.
  const Error all = HttpServer(router).Listen(":" + std::to_string(first.port()));
  EXPECT_NE(all.message().find("in use"), std::string::npos) << all.message();

  for (const std::string bad : {"3000", "127.0.0.1:x", "127.0.0.1:70000"})
    EXPECT_TRUE(HttpServer(router).Listen(bad)) << bad;
}

TEST(Listen, AllInterfacesServesIPv4PeersUnderTheirOwnAddress) {
  Router router;
  ASSERT_FALSE(router.GET(
      "/peer", [](RequestContext& c) { c.Data(200, "text/plain", c.remote_address()); }));
  HttpServer server(router);
  ASSERT_FALSE(server.Listen(":0"));
  std::thread t([&] { server.Serve(); });
  HttpClient client(server.port());  // connects to 127.0.0.1
  auto reply = client.Get("/peer");
  server.Stop();
  t.join();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "127.0.0.1");
}

TEST(Listen, StopEndsServe) {
  Router router;
  HttpServer v4(router);
  ASSERT_FALSE(v4.Listen("127.0.0.1:0"));
  std::thread t([&] { EXPECT_FALSE(v4.Serve()); });
  v4.Stop();
  t.join();
}

}  // namespace
}  // namespace lumora::http
