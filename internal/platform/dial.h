// Connecting to a literal IP address without gRPC's resolver, load balancer and subchannel: the
// gateway hands the connected socket to gRPC, which then only speaks HTTP/2 over it. For one
// connection per operation that set-up was most of an open's cost.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/pkg/context.h"

namespace lumora::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// "127.0.0.1:50051" or "[::1]:50051" as a socket address; nothing for a name or anything else.
std::optional<SocketAddress> LiteralAddress(std::string_view address);

enum class DialFailure { kRefused, kTimedOut, kCancelled };

struct Dialed {
  int fd = -1;  // connected, non-blocking, close-on-exec; the caller owns it
  DialFailure failure = DialFailure::kRefused;
};

// Connects a TCP socket to address, giving up at deadline or as soon as ctx is cancelled.
Dialed Dial(const Context& ctx, const SocketAddress& address,
            std::chrono::system_clock::time_point deadline);

}  // namespace lumora::platform
