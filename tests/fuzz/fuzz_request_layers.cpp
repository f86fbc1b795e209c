// The request path, query, cookie and header handling of the router and the access layers,
// without the socket: a request in the text form of request_text.h (as the transport would
// hand it over: methods and header names are tokens, nothing holds a control character) runs
// through the service's layers (access log, recovery, session, access rule, cross-site refusal)
// and a route table of the service's shape, whose protected handlers only note that they ran.
// A header "x-fuzz-session" makes the request carry a valid session cookie.
// Oracles: no protected handler runs without an identity (a non-empty "x-qv-user-id" header or
// the valid session); every request gets exactly one access line, with no line break inside;
// no Location leaves the site (no scheme, no "//host").
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/http/router.h"
#include "internal/pkg/text.h"
#include "tests/fuzz/oracle.h"
#include "tests/fuzz/request_text.h"
#include "tests/fuzz/service_table.h"

namespace {

using lumora::fuzz::Check;

using lumora::http::RequestContext;

bool reached_protected = false;

void Protected(RequestContext& c) {
  reached_protected = true;
  // What the handlers read of a request.
  (void)c.Query("id");
  (void)c.Param("id");
  (void)c.Cookie("user_id");
  c.JSON(200, nlohmann::json{{"user", c.headers().Get("x-qv-user-id")}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lumora::fuzz::ServiceTable table(Protected);
  const std::string& session = lumora::fuzz::SessionCookieHeader();

  auto r =
      lumora::fuzz::ParseRequestText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!lumora::fuzz::TransportWouldPass(r)) return 0;
  lumora::http::Headers headers;
  bool with_session = false;
  for (const auto& [name, value] : r.headers.fields())
    with_session = with_session || lumora::EqualsIgnoreCase(name, "x-fuzz-session");
  if (with_session) headers.Add("Cookie", session);
  for (const auto& [name, value] : r.headers.fields())
    if (!lumora::EqualsIgnoreCase(name, "x-fuzz-session")) headers.Add(name, value);
  const bool header_identity = !headers.Get("x-qv-user-id").empty();

  RequestContext c(r.method, r.target, std::move(headers), std::move(r.body), "192.0.2.1");
  reached_protected = false;
  table.router().Serve(c);

  Check(!reached_protected || header_identity || with_session,
        "a protected handler ran without an identity", r.target);
  if (c.reply_headers().Has("Location"))
    Check(lumora::fuzz::IsLocalLocation(c.reply_headers().Get("Location")),
          "the Location stays on the site", c.reply_headers().Get("Location"));

  const std::string lines = table.ReadAccessLines();
  Check(lines.starts_with("[ACCESS] ") && lines.ends_with("\n"), "one access line", lines);
  Check(lines.find_first_of("\r\n") == lines.size() - 1, "no line break inside", lines);
  return 0;
}
