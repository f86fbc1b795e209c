// Request framing: whether a request head says unambiguously where its body ends and which host
// it is for. Where two readers of the same bytes (this server and a proxy in front of it, or the
// parser and a handler) could disagree on where the body ends, the rest of the connection could
// be read as the body by one and as a request of its own by the other: a request smuggled past
// whatever the first reader checked. Such a request is answered 400 and its connection closed
// (RFC 9112 sections 6.1 and 6.3); so is an HTTP/1.1 request without exactly one Host line, and
// a request of any version with more than one (RFC 9112 section 3.2).
//
// The only transfer coding served is "chunked" alone: no other coding is decoded, so a body sent
// in one could not be handed to a handler as it was meant.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumora::http {

// What the framing check needs from a request head; the parser fills it.
struct FramingHead {
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  size_t host_lines = 0;
  size_t content_length_lines = 0;
  size_t transfer_encoding_lines = 0;
  // The value of the first Transfer-Encoding line, leading and trailing blanks removed.
  std::string_view transfer_encoding;
};

// Empty when the head is sound; otherwise why it is refused, in a few words.
std::string_view FramingFault(const FramingHead& head);

}  // namespace lumora::http
