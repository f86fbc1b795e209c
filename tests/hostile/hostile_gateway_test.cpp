// Platform gateways that misbehave on purpose: a listener whose one connection is answered with
// raw HTTP/2 frames written here, while what the service's client sends is read away. Whatever
// such a gateway does, the call ends within its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
enum : uint8_t { kSettings = 4, kPing = 6, kWindowUpdate = 8 };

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
// sends is read away meanwhile.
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

 private:
  void ReadAway() {
    char buffer[65536];
    while (::read(fd_, buffer, sizeof buffer) > 0) {
    }
  }

  std::string dir_, address_;
  int listener_ = -1;
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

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

}  // namespace
}  // namespace lumora
