#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lumora::testsupport {

int BindLoopback(int& port, int backlog) {
  // port stays 0 on any failure, because it is set only after getsockname succeeds.
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 picks a free port and getsockname reads which one; with backlog 0 the socket
  // is bound but never listens.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int ClosedLoopbackPort() {
  int port = 0;
  const int fd = BindLoopback(port, 0);
  if (fd >= 0) ::close(fd);
  return port;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // An interrupted connect goes on in the background; poll waits for the socket to become
  // writable, and SO_ERROR then gives the outcome.
  if (errno == EINTR) {
    // Connecting again would say only that a connect is under way: its end is waited for.
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
      if (err == 0) return fd;
      errno = err;
    }
  }
  // close may change errno, so the connect's failure is saved and restored for the caller.
  const int failure = errno;
  ::close(fd);
  errno = failure;
  return -1;
}

}  // namespace lumora::testsupport
