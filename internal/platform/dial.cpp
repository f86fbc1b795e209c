#include "internal/platform/dial.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace lumora::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Waits until fd is writable (its connect has finished, one way or the other), the deadline
// passes or the context is cancelled; a cancellation wakes the wait at once through an eventfd.
std::optional<DialFailure> WaitConnected(const Context& ctx, int fd,
                                         std::chrono::system_clock::time_point deadline) {
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return DialFailure::kRefused;
  const int wake_fd = wake.get();
  const CancelRegistration on_cancel = ctx.OnCancel([wake_fd] {
    const uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  });
  for (;;) {
    if (ctx.Cancelled()) return DialFailure::kCancelled;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    if (left.count() <= 0) return DialFailure::kTimedOut;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return DialFailure::kRefused;
    if (n > 0 && fds[0].revents != 0) return std::nullopt;
  }
}

}  // namespace

std::optional<SocketAddress> LiteralAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535)
    return std::nullopt;
  std::string host(address.substr(0, colon));
  SocketAddress a;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.size = sizeof *v4;
    return a;
  }
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.size = sizeof *v6;
    return a;
  }
  return std::nullopt;
}

Dialed Dial(const Context& ctx, const SocketAddress& address,
            std::chrono::system_clock::time_point deadline) {
  Dialed out;
  if (ctx.Cancelled()) {
    out.failure = DialFailure::kCancelled;
    return out;
  }
  Fd fd(socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return out;
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0) {
    if (errno != EINPROGRESS) return out;
    // A connect to a nearby listener has mostly finished by the time connect returns; only one
    // still under way needs a wait that a cancellation can end.
    pollfd done{fd.get(), POLLOUT, 0};
    if (poll(&done, 1, 0) != 1) {
      if (const auto failed = WaitConnected(ctx, fd.get(), deadline)) {
        out.failure = *failed;
        return out;
      }
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return out;
  }
  out.fd = fd.release();
  return out;
}

}  // namespace lumora::platform
