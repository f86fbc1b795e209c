// The text form of a request that the fuzz targets read and their seed files are written in,
// so that a seed is a request a person can read and edit:
//   GET /static/css/style.css?v=1
//   Range: bytes=0-9
//   x-qv-user-id: alice
//
//   body...
// The first line is the method and the target; each line up to an empty one is a header
// ("Name: value"; a line without ": " is a name with an empty value); the rest is the body.
// Lines may end in "\r\n".
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/http/context.h"

namespace lumora::fuzz {

struct RequestText {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

RequestText ParseRequestText(std::string_view data);

// Whether the transport would hand the request over as it stands: the method and the header
// names are tokens, the target is not empty and holds no blank or control character, and no
// header value holds a control character but the tab.
bool TransportWouldPass(const RequestText& r);

// Whether text holds a carriage return or a line feed.
bool HasLineBreak(std::string_view text);

// Whether a Location value stays on this site: no scheme, no authority ("//host", "/\host",
// "\\host") and no line break. Relative paths ("../x", "x/", "?q") stay.
bool IsLocalLocation(std::string_view location);

}  // namespace lumora::fuzz
