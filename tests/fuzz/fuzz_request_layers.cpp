// The request path, query, cookie and header handling of the router and the access layers,
// without the socket: a request in the text form of request_text.h (as the transport would
// hand it over: methods and header names are tokens, nothing holds a control character) runs
// through the service's layers (access log, recovery, session, access rule, cross-site refusal)
// and a route table of the service's shape, whose protected handlers only note that they ran.
// A header "x-fuzz-session" makes the request carry a valid session cookie.
// Oracles: no protected handler runs without an identity (a non-empty "x-qv-user-id" header or
// the valid session); every request gets exactly one access line, with no line break inside;
// no Location leaves the site (no scheme, no "//host").
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/auth/oidc.h"
#include "internal/auth/session.h"
#include "internal/pkg/http/access_log.h"
#include "internal/pkg/http/file_server.h"
#include "internal/pkg/http/recovery.h"
#include "internal/pkg/http/router.h"
#include "internal/pkg/text.h"
#include "internal/pkg/zlog/output.h"
#include "internal/web/public_tree.h"
#include "tests/fuzz/oracle.h"
#include "tests/fuzz/request_text.h"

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

int access_read = -1, access_write = -1;

struct Table {
  lumora::http::Router router;

  Table() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    access_read = fds[0];
    access_write = fds[1];
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    router.Use(lumora::http::AccessLog(access_write, false));
    router.Use(lumora::http::Recovery(null));
    router.Use(lumora::auth::SessionMiddleware);
    (void)router.GET("/login", [](RequestContext& c) { c.Page(200, "<p>login</p>"); });
    (void)router.GET("/logout", lumora::auth::HandleLogout);
    static const auto tree = lumora::web::EmbeddedTree().Sub("public");
    const auto files = lumora::http::FileServer(tree.value());
    (void)router.GET("/static/*filepath", files);
    (void)router.HEAD("/static/*filepath", files);
    auto& g = router.Group("/");
    g.Use(lumora::auth::AuthMiddleware(nullptr));
    g.Use(lumora::auth::CrossSiteMiddleware);
    for (const char* path : {"/", "/config.html", "/ledcontrol", "/api/led-status", "/userinfo",
                             "/api/schedules", "/api/serverchan/config"})
      (void)g.GET(path, Protected);
    (void)g.POST("/api/schedules", Protected);
    (void)g.PUT("/api/schedules/:id", Protected);
    (void)g.DELETE("/api/schedules/:id", Protected);
    (void)g.POST("/api/serverchan/config", Protected);
  }
};

std::string ReadAccessLines() {
  lumora::zlog::Output::For(access_write).Flush(std::chrono::seconds(10));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(access_read, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table table;
  static const std::string session = [] {
    return std::string("user_id=") + lumora::auth::signSessionCookie("user_id", "alice") +
           "; user_role=" + lumora::auth::signSessionCookie("user_role", "ADMIN");
  }();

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
  table.router.Serve(c);

  Check(!reached_protected || header_identity || with_session,
        "a protected handler ran without an identity", r.target);
  if (c.reply_headers().Has("Location"))
    Check(lumora::fuzz::IsLocalLocation(c.reply_headers().Get("Location")),
          "the Location stays on the site", c.reply_headers().Get("Location"));

  const std::string lines = ReadAccessLines();
  Check(lines.starts_with("[ACCESS] ") && lines.ends_with("\n"), "one access line", lines);
  Check(lines.find_first_of("\r\n") == lines.size() - 1, "no line break inside", lines);
  return 0;
}
