#include "internal/pkg/http/request_framing.h"

#include <algorithm>
#include <cctype>

namespace lumora::http {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view FramingFault(const FramingHead& head) {
  if (head.transfer_encoding_lines > 0) {
    // Only the exact spelling the parser reads as chunked passes: anything looser ("chunked,",
    // a second line) would be a body this server and another reader could end apart.
    if (head.version < 11) return "transfer coding in HTTP/1.0";
    if (head.transfer_encoding_lines > 1) return "more than one Transfer-Encoding line";
    if (!EqualsIgnoringCase(head.transfer_encoding, "chunked"))
      return "transfer coding not chunked";
    if (head.content_length_lines > 0) return "both Transfer-Encoding and Content-Length";
  }
  if (head.host_lines > 1) return "more than one Host line";
  if (head.version >= 11 && head.host_lines == 0) return "no Host";
  return {};
}

}  // namespace lumora::http
