// Where a gateway's target points, read as gRPC reads its targets:
//   unix:PATH, unix://ABSOLUTE_PATH         a unix socket
//   ipv4:ADDRESS:PORT[,...]                 literal addresses, tried in turn
//   ipv6:[ADDRESS]:PORT[,...]
//   dns:[//SERVER/]HOST[:PORT], HOST[:PORT] a name (or a literal address) looked up in the
//                                           system's resolver; the port is 443 when missing
// A lookup runs on a thread of its own, so that the operation's Waiter can give up on it at its
// deadline or when its context is cancelled. At most one lookup of a name (and port) runs at a
// time: a later open waits for the one under way, within its own bounds, and a lookup that
// nobody waits for any more is left to end, not replaced, so that a name server that never
// answers costs one thread, not one for every open.
//
// Thread-safety: Resolve may be called on any number of threads at once; they share the lookups
// under way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/platform/dial.h"
#include "internal/platform/waiter.h"

namespace lumora::platform {

struct Endpoint {
  // Connected in turn until one answers.
  std::vector<SocketAddress> addresses;
  // What the calls name as their :authority: the host and port, or "localhost" for a unix socket.
  std::string authority;
};

// The endpoint, or an error when the target cannot be read or its name not be found; a lookup
// cut short leaves waiter.Expired() or waiter.Cancelled() true.
Result<Endpoint> Resolve(Waiter& waiter, std::string_view target);

}  // namespace lumora::platform
