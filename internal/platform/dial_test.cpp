#include "internal/platform/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace lumora::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

TEST(DialTest, LiteralAddressesOnly) {
  struct Case {
    const char* address;
    int family;  // 0: not a literal address
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:50051", AF_INET, "127.0.0.1", 50051},
      {"10.1.2.3:0", AF_INET, "10.1.2.3", 0},
      {"[::1]:443", AF_INET6, "::1", 443},
      {"[fe80::1:2]:65535", AF_INET6, "fe80::1:2", 65535},
      {"localhost:50051", 0, "", 0},
      {"gateway.box:1", 0, "", 0},
      {"127.0.0.1", 0, "", 0},
      {"127.0.0.1:", 0, "", 0},
      {"127.0.0.1:65536", 0, "", 0},
      {"127.0.0.1:-1", 0, "", 0},
      {"127.0.0.1:80x", 0, "", 0},
      {"::1:443", 0, "", 0},
      {"[::1:443", 0, "", 0},
      {"dns:///127.0.0.1:1", 0, "", 0},
      {"unix:/run/gw.sock", 0, "", 0},
      {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = LiteralAddress(c.address);
    if (c.family == 0) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->storage.ss_family, c.family);
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (c.family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a->storage);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
      EXPECT_EQ(a->size, sizeof(sockaddr_in));
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a->storage);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
      EXPECT_EQ(a->size, sizeof(sockaddr_in6));
    }
    EXPECT_STREQ(text, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(DialTest, ConnectsOrSaysWhyNot) {
  int port = 0;
  const int listener = testsupport::BindLoopback(port, 4);
  ASSERT_GE(listener, 0);
  const auto deadline = system_clock::now() + seconds(10);
  Dialed ok =
      Dial(Context::Background(), *LiteralAddress("127.0.0.1:" + std::to_string(port)), deadline);
  ASSERT_GE(ok.fd, 0);
  EXPECT_EQ(write(ok.fd, "x", 1), 1);
  close(ok.fd);
  close(listener);

  const auto closed =
      LiteralAddress("127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));
  EXPECT_LT(Dial(Context::Background(), *closed, deadline).fd, 0);
  EXPECT_EQ(Dial(Context::Background(), *closed, deadline).failure, DialFailure::kRefused);

  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel.Cancel();
  const Dialed early = Dial(cancelled, *closed, deadline);
  EXPECT_LT(early.fd, 0);
  EXPECT_EQ(early.failure, DialFailure::kCancelled);
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connect to it stays in progress until whoever waits gives up.
class FullListener {
 public:
  FullListener() {
    fd_ = testsupport::BindLoopback(port_, 1);
    EXPECT_GE(fd_, 0);
    address_ = *LiteralAddress("127.0.0.1:" + std::to_string(port_));
    // Fill the queue; these connections may themselves stay pending, so none is waited for.
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<const sockaddr*>(&address_.storage), address_.size);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(fd_);
  }
  const SocketAddress& address() const { return address_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  SocketAddress address_;
  std::vector<int> fillers_;
};

TEST(DialTest, PendingConnectEndsAtTheDeadlineOrAtOnceWhenCancelled) {
  FullListener full;

  auto start = steady_clock::now();
  const Dialed late =
      Dial(Context::Background(), full.address(), system_clock::now() + milliseconds(300));
  if (late.fd >= 0) {
    close(late.fd);
    GTEST_SKIP() << "this kernel accepted a connection on a full queue";
  }
  EXPECT_EQ(late.failure, DialFailure::kTimedOut);
  EXPECT_GE(steady_clock::now() - start, milliseconds(250));
  EXPECT_LT(steady_clock::now() - start, seconds(5));

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Cancel();
  });
  start = steady_clock::now();
  const Dialed cancelled = Dial(ctx, full.address(), system_clock::now() + seconds(30));
  canceller.join();
  EXPECT_LT(cancelled.fd, 0);
  EXPECT_EQ(cancelled.failure, DialFailure::kCancelled);
  EXPECT_LT(steady_clock::now() - start, seconds(10));
}

}  // namespace
}  // namespace lumora::platform
