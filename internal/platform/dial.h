// Connecting a gateway's socket: to a TCP address or to a unix socket, under the operation's
// Waiter, so that the connect gives up at the operation's deadline or at once when its context is
// cancelled.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

#include "internal/platform/waiter.h"

namespace lumora::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// "127.0.0.1:50051" or "[::1]:50051" as a socket address; nothing for a name or anything else.
std::optional<SocketAddress> LiteralAddress(std::string_view address);
// The unix socket at path; nothing when the path does not fit a socket address.
std::optional<SocketAddress> UnixAddress(std::string_view path);

// A connected, non-blocking, close-on-exec socket that the caller owns, or -1 when the connect
// failed, timed out (waiter.Expired()) or was cancelled (waiter.Cancelled()).
int Dial(Waiter& waiter, const SocketAddress& address);

}  // namespace lumora::platform
