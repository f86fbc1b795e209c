// Closing a platform connection is almost a quarter of an operation's work (76 of 330 us for an
// open, a QueryInfo and a close, measured on loopback). A handler whose reply does not depend on
// the close leaves it for once the reply has gone out; the connection is still closed by the
// thread that served the request, before the connection reads its next request.
//
// Thread-safety: CloseAfterReply is called by the thread serving the request, as is the close it
// leaves behind.
#pragma once

#include <memory>
#include <utility>

#include "internal/pkg/http/context.h"
#include "internal/platform/gateway.h"

namespace lumora::handlers {

inline void CloseAfterReply(http::RequestContext& c, platform::APIGateway gateway) {
  c.AfterReply(
      [open = std::make_shared<platform::APIGateway>(std::move(gateway))] { open->Close(); });
}

}  // namespace lumora::handlers
