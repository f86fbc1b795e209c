// The reply writer: the bytes of an HTTP/1.x reply, built from what the chain left in a
// RequestContext (status, headers, body) and from the request's version, whether its connection
// stays open and whether it came with HEAD. It knows nothing of sockets; the connection writes
// what it is given.
//
// What goes on the wire: the status line with the request's version ("HTTP/1.1" or "HTTP/1.0")
// and the status's reason phrase ("status" for a code without one); the handler's header
// fields in their order, each value's line breaks written as blanks; a Date of now unless the
// handler set one; a Content-Length of the body the handler left, unless the status has no body
// (1xx, 204, 304) or a HEAD reply carries the handler's own; "Connection: close" when an HTTP/1.1
// connection is to be closed, "Connection: keep-alive" when an HTTP/1.0 one stays open. A
// handler's Connection field is dropped, and so is its Content-Length but for HEAD: the body is
// never cut or padded to a length the handler claims. A HEAD reply and a status without a body
// carry no body.
//
// Thread-safety: BuildReply touches only the context it is given; the Date text is kept per
// thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/http/context.h"

namespace lumora::http {

// The reply on the wire: its head and body go out in one write.
struct Reply {
  std::string head;
  std::string body;
  std::string_view static_body;  // lives as long as the program
  bool close = false;
  std::string_view content() const { return static_body.data() ? static_body : body; }
};

// The reply to c. version: 10 or 11, the request's; keep_alive: whether the connection stays
// open after it; head: whether the request came with HEAD. The body is moved out of c (or, for
// one that lives as long as the program, pointed at).
Reply BuildReply(RequestContext& c, unsigned version, bool keep_alive, bool head);

}  // namespace lumora::http
