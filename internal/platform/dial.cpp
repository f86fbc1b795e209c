/*
 * Turns a literal TCP address or a unix path into a socket address, and connects a non-blocking
 * socket to one under a Waiter. A connect that does not finish at once is first checked through
 * TCP_INFO, and only one still under way is waited on for writability, with SO_ERROR giving its
 * outcome.
 */
#include "internal/platform/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace lumora::platform {

std::optional<SocketAddress> LiteralAddress(std::string_view address) {
  // The last colon splits host from port, so "[::1]:443" gives host "[::1]" and port "443", while
  // "::1:443" leaves host "::1", which neither parse below accepts.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Reading into an unsigned rejects a sign ("-1"), and the whole text must be read, so "80x"
  // fails.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535)
    return std::nullopt;
  // Copied so that inet_pton gets a NUL-terminated host.
  std::string host(address.substr(0, colon));
  SocketAddress a;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.size = sizeof *v4;
    return a;
  }
  // IPv6 is taken only in brackets, stripped before parsing; a size over 2 rules out "[]".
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

std::optional<SocketAddress> UnixAddress(std::string_view path) {
  SocketAddress a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
  // The path must leave room for a NUL; the zeroed storage supplies it.
  if (path.empty() || path.size() >= sizeof un->sun_path) return std::nullopt;
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  // The family field, the path and its NUL.
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

int Dial(Waiter& waiter, const SocketAddress& address) {
  // Looked at before a socket exists, so a cancelled operation opens none.
  if (waiter.Cancelled()) return -1;
  const int family = address.storage.ss_family;
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family != AF_UNIX) {
    const int one = 1;
    // Small frames leave at once rather than waiting to be coalesced; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const auto failed = [fd] {
    close(fd);
    return -1;
  };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0)
    return fd;
  // A unix socket whose listener's queue is full says EAGAIN: as good as refused.
  if (errno != EINPROGRESS) return failed();
  // A connect to a nearby listener has mostly finished by the time connect returns (one system
  // call tells); only one still under way needs a wait that a cancellation can end.
  tcp_info info{};
  socklen_t info_size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0 &&
      info.tcpi_state == TCP_ESTABLISHED)
    return fd;
  // A deadline or a cancellation closes the socket and returns -1.
  if (waiter.Wait(fd, POLLOUT) != Woken::kReady) return failed();
  int error = 0;
  socklen_t size = sizeof error;
  // Writability only says the connect ended; SO_ERROR says whether it failed.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return failed();
  return fd;
}

}  // namespace lumora::platform
