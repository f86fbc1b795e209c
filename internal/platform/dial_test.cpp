/*
 * Checks address parsing against accepted and rejected inputs, then Dial over loopback TCP and a
 * unix socket. It covers a refused connect, a waiter cancelled before the call, and a connect held
 * pending by a full accept queue, which must end at the waiter's deadline or soon after a
 * cancellation from another thread.
 */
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

TEST(DialTest, LiteralAddressesOnly) {
  struct Case {
    const char* address;
    int family;  // 0: not a literal address
    const char* host;
    int port;
  };
  // A family of 0 marks input that must be rejected: names, a missing or empty port, ports out of
  // range, signed or with trailing text, IPv6 without brackets, and scheme prefixes.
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
      // The size must be that of the family's own address struct, since connect is given it as the
      // length.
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
  const Context background = Context::Background();
  Waiter waiter(background, steady_clock::now() + seconds(10));
  const int ok = Dial(waiter, *LiteralAddress("127.0.0.1:" + std::to_string(port)));
  ASSERT_GE(ok, 0);
  EXPECT_EQ(write(ok, "x", 1), 1);
  close(ok);
  close(listener);

  const auto closed =
      LiteralAddress("127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));
  // A closed port is refused quickly, so the failure is the connect's own and the waiter is not
  // cut short.
  EXPECT_LT(Dial(waiter, *closed), 0);
  EXPECT_FALSE(waiter.CutShort());

  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel.Cancel();
  // The context is already cancelled, so Dial returns -1 before connecting.
  Waiter early(cancelled, steady_clock::now() + seconds(10));
  EXPECT_LT(Dial(early, *closed), 0);
  EXPECT_TRUE(early.Cancelled());
}

TEST(DialTest, UnixSockets) {
  char dir[] = "/tmp/lumora-dial-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/gw.sock";
  const auto address = UnixAddress(path);
  ASSERT_TRUE(address.has_value());
  const Context background = Context::Background();
  Waiter waiter(background, steady_clock::now() + seconds(10));
  // With no listener bound at the path, the connect fails at once rather than waiting.
  EXPECT_LT(Dial(waiter, *address), 0);  // nobody listens there yet

  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address->storage), address->size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const int fd = Dial(waiter, *address);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  close(listener);
  unlink(path.c_str());
  rmdir(dir);

  EXPECT_FALSE(UnixAddress("").has_value());
  // 200 characters do not fit sun_path.
  EXPECT_FALSE(UnixAddress(std::string(200, 'x')).has_value());
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connect to it stays in progress until whoever waits gives up.
class FullListener {
 public:
  // A backlog of 1 and four pending connects below fill the queue.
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
  const Context background = Context::Background();
  Waiter soon(background, start + milliseconds(300));
  const int late = Dial(soon, full.address());
  // Some kernels complete the handshake anyway; the deadline then cannot be checked.
  if (late >= 0) {
    close(late);
    GTEST_SKIP() << "this kernel accepted a connection on a full queue";
  }
  EXPECT_TRUE(soon.Expired());
  // The lower bound shows Dial waited for the 300 ms deadline, allowing for timer slack; the upper
  // bound shows it did not wait longer.
  EXPECT_GE(steady_clock::now() - start, milliseconds(250));
  EXPECT_LT(steady_clock::now() - start, seconds(5));

  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancels 100 ms into the pending connect, while Dial is waiting on the socket.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Cancel();
  });
  start = steady_clock::now();
  Waiter later(ctx, start + seconds(30));
  const int cancelled = Dial(later, full.address());
  canceller.join();
  EXPECT_LT(cancelled, 0);
  EXPECT_TRUE(later.Cancelled());
  // Well under the 30 s deadline, so the cancellation, not the deadline, ended the wait.
  EXPECT_LT(steady_clock::now() - start, seconds(10));
}

}  // namespace
}  // namespace lumora::platform
