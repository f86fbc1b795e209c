// Platform gateways that misbehave on purpose: a listener whose one connection is answered with
// raw HTTP/2 frames written here, while what the service's client sends is read away. Whatever
// such a gateway does, the call ends within its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/gateway.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// HTTP/2 frame types.
enum : uint8_t {
  kData = 0,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};

// One frame: its 9-byte head (length, type, flags, stream) and its payload.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload = {}) {
  const size_t n = payload.size();
  std::string frame = {static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8),
                       static_cast<char>(n),
                       static_cast<char>(type),
                       static_cast<char>(flags),
                       static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16),
                       static_cast<char>(stream >> 8),
                       static_cast<char>(stream)};
  return frame.append(payload);
}

// Writes all of data; false once the connection is gone.
bool Send(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The gateway's side of one connection, on a unix socket as the platform's own: `speak` writes
// to the socket (on a thread of its own, until it returns or a write fails); what the client
// sends is read meanwhile, and kept up to a bound.
class HostileGateway {
 public:
  using Speaker = std::function<void(int fd)>;

  explicit HostileGateway(Speaker speak) {
    char dir[] = "/tmp/lumora-hostile-gw-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string path = dir_ + "/gw.sock";
    address_ = "unix:" + path;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    path.copy(un.sun_path, sizeof un.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, speak = std::move(speak)] {
      fd_ = ::accept(listener_, nullptr, nullptr);
      if (fd_ < 0) return;
      // A large buffer, so that a flood stays ahead of the client's reads: the client should
      // never find the socket empty. (Forced past the system's bound where that is allowed.)
      const int size = 64 << 20;
      if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      std::thread reader([this] { ReadAway(); });
      speak(fd_);
      reader.join();
    });
  }
  ~HostileGateway() {
    // Ends a speaker blocked in a write and the reader.
    ::shutdown(listener_, SHUT_RDWR);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  const std::string& address() const { return address_; }

  // Waits up to limit for the client to close the connection; what it had sent by then.
  std::optional<std::string> ClosedByClient(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ended_cv_.wait_for(lock, limit, [this] { return ended_; })) return std::nullopt;
    return received_;
  }

 private:
  void ReadAway() {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      std::lock_guard lock(mutex_);
      if (received_.size() < 1024 * 1024) received_.append(buffer, static_cast<size_t>(n));
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
  }

  std::string dir_, address_;
  int listener_ = -1;
  std::atomic<int> fd_{-1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::string received_;
  bool ended_ = false;
};

// The types of the frames in what a client sent, after the connection preface.
std::vector<int> FrameTypes(std::string_view sent) {
  std::vector<int> types;
  sent.remove_prefix(
      std::min(sent.size(), std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n").size()));
  while (sent.size() >= 9) {
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(sent[i])); };
    types.push_back(static_cast<int>(byte(3)));
    sent.remove_prefix(std::min(sent.size(), 9 + ((byte(0) << 16) | (byte(1) << 8) | byte(2))));
  }
  return types;
}

// The gateway's SETTINGS, then `frame` again and again, as fast as the socket takes it, for at
// most `limit` (so that a client that never gives up does not hold the test for ever).
HostileGateway::Speaker Flood(std::string frame, std::chrono::seconds limit = 10s) {
  return [frame = std::move(frame), limit](int fd) {
    std::string burst;
    while (burst.size() < 1024 * 1024) burst += frame;
    const auto end = steady_clock::now() + limit;
    if (!Send(fd, Frame(kSettings, 0, 0))) return;
    while (steady_clock::now() < end && Send(fd, burst)) {
    }
  };
}

// The bytes, then silence, the connection left open.
HostileGateway::Speaker Say(std::string bytes) {
  return [bytes = std::move(bytes)](int fd) { Send(fd, bytes); };
}

platform::GatewayOptions Options(const HostileGateway& gateway) {
  platform::GatewayOptions options;
  options.address = gateway.address();
  options.call_timeout = 500ms;
  return options;
}

TEST(HostileGatewayTest, AFloodOfFramesDoesNotKeepTheCallPastItsDeadline) {
  const std::string deadline = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded";
  // Frames that want an answer (pings, settings) may be refused as a flood before the deadline.
  const std::string flooded =
      "rpc error: code = Unavailable desc = the platform gateway broke the HTTP/2 protocol";
  const struct {
    const char* what;
    std::string frame;
    std::vector<std::string> errors;
  } cases[] = {
      {"frames of an unknown type", Frame(0xfa, 0, 0), {deadline}},
      {"window updates", Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\1", 4)), {deadline}},
      {"pings", Frame(kPing, 0, 0, std::string(8, 'p')), {deadline, flooded}},
      {"settings", Frame(kSettings, 0, 0), {deadline, flooded}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileGateway gateway(Flood(c.frame));
    const auto options = Options(gateway);
    auto gw = platform::NewAPIGateway(Context::Background(), options);
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    const auto start = steady_clock::now();
    const auto info = gw->Box().QueryInfo(Context::Background());
    gw->Close();
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(info.ok());
    EXPECT_THAT(c.errors, testing::Contains(info.error().message()));
    EXPECT_LT(took, options.call_timeout + 2s);
  }
}

TEST(HostileGatewayTest, AGatewayThatBreaksTheProtocolFailsTheCallAtOnceAndIsHungUpOn) {
  const std::string settings = Frame(kSettings, 0, 0);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"64 bytes of garbage", std::string(64, '\xa5')},
      {"an HTTP/1.1 reply", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"DATA on stream 0", settings + Frame(kData, 0, 0, "x")},
      {"a window update of nothing", settings + Frame(kWindowUpdate, 0, 0, std::string(4, '\0'))},
      {"a PING of the wrong length", settings + Frame(kPing, 0, 0, "ping")},
      {"a pushed stream, push turned off",
       settings + Frame(kSettings, 0x1, 0) +
           Frame(kPushPromise, 0x4, 1, std::string("\0\0\0\2\x82", 5))},
      {"a CONTINUATION of no HEADERS", settings + Frame(kContinuation, 0x4, 1, "\x88")},
      {"a stream window past its bound",
       Frame(kSettings, 0, 0, std::string("\0\x04\xff\xff\xff\xff", 6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileGateway gateway(Say(c.bytes));
    auto options = Options(gateway);
    // Bounds far off: the failure must not come from them.
    options.connect_timeout = options.call_timeout = 30s;
    auto gw = platform::NewAPIGateway(Context::Background(), options);
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    const auto start = steady_clock::now();
    const auto info = gw->Box().QueryInfo(Context::Background());
    EXPECT_LT(steady_clock::now() - start, 10s);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(
        info.error().message(),
        "rpc error: code = Unavailable desc = the platform gateway broke the HTTP/2 protocol");
    // The gateway is told why, and the connection ends, before the gateway is closed.
    const auto sent = gateway.ClosedByClient(10s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_THAT(FrameTypes(*sent), testing::Contains(kGoaway));
    // Later calls fail at once.
    EXPECT_THAT(gw->Box().QueryInfo(Context::Background()).error().message(),
                testing::HasSubstr("code = Unavailable"));
  }
}

}  // namespace
}  // namespace lumora
