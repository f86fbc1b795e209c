// The service's outgoing HTTP(S) client: one request at a time over libcurl, used by the login
// (token exchange, user information) and the push notifier.
//
// Every request verifies the server's certificate against the system roots (never switched
// off), is bounded in time (15 s unless the request says otherwise), refuses a reply body above
// its cap (1 MiB unless the request says otherwise), takes a proxy from the environment as
// curl reads it (http_proxy, https_proxy, all_proxy, no_proxy) but never for loopback hosts,
// and does not follow redirects. A request may narrow the schemes to HTTPS alone. Errors name
// the method, the URL and curl's reason; they never hold request headers or bodies, so
// credentials sent in them stay out of logs. A request ends soon (within about a second: curl
// looks at it between its steps) when its context is cancelled, with the reason "context
// canceled".
//
// Tests reach servers of their own under the real host names through SetTestRoute, which the
// service never calls.
//
// Thread-safety: Do and SetTestRoute may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/pkg/urlcode.h"

namespace lumora::httpclient {

using lumora::Fields;

struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  size_t max_body = 1 << 20;
  bool https_only = false;  // refuse any other scheme (before any traffic)
  Context context;          // a cancellable context ends the request when it is cancelled
};

struct Response {
  long status = 0;
  Fields headers;  // of the final reply, in order
  std::string body;

  // The first value of the header name (compared without regard to case), or "".
  std::string_view Header(std::string_view name) const;
};

Result<Response> Do(const Request& request);

// For tests: every connection goes to 127.0.0.1:port, whatever the URL's host and port (which
// still make the Host header, the TLS server name and the name the certificate must carry),
// no proxy is used, and servers' certificates are checked against ca_pem instead of the system
// roots. nullopt restores the normal behaviour.
struct TestRoute {
  int port = 0;
  std::string ca_pem;
};
void SetTestRoute(std::optional<TestRoute> route);

// POST of an "application/x-www-form-urlencoded" body made by lumora::EncodeForm.
Result<Response> PostForm(std::string url, const Fields& form, Fields headers = {},
                          Context context = {});
// POST of a JSON body with the given content type.
Result<Response> PostJSON(std::string url, const nlohmann::json& body, Fields headers = {},
                          std::string content_type = "application/json", Context context = {});

}  // namespace lumora::httpclient
