/*
 * Builds a route table of the service's shape for fuzz targets: access-log lines go into a pipe,
 * public routes sit outside a group whose auth and cross-site layers guard routes served by the
 * caller's handler. ReadAccessLines flushes and drains that pipe; SessionCookieHeader signs one
 * cookie pair once for reuse.
 */
#include "tests/fuzz/service_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "internal/auth/oidc.h"
#include "internal/auth/session.h"
#include "internal/pkg/http/access_log.h"
#include "internal/pkg/http/file_server.h"
#include "internal/pkg/http/recovery.h"
#include "internal/pkg/log_output.h"
#include "internal/web/public_tree.h"

namespace lumora::fuzz {

using http::RequestContext;

ServiceTable::ServiceTable(http::Handler protected_handler) {
  int fds[2];
  // The non-blocking read end lets ReadAccessLines stop with EAGAIN once the pipe is empty instead
  // of blocking.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
  access_read_ = fds[0];
  access_write_ = fds[1];
  // Recovery gets /dev/null, keeping its writes out of the access pipe.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  router_.Use(http::AccessLog(access_write_, false));
  router_.Use(http::Recovery(null));
  router_.Use(auth::SessionMiddleware);
  (void)router_.GET("/login", [](RequestContext& c) { c.Page(200, "<p>login</p>"); });
  (void)router_.GET("/logout", auth::HandleLogout);
  static const auto tree = web::EmbeddedTree().Sub("public");
  const auto files = http::FileServer(tree.value());
  (void)router_.GET("/static/*filepath", files);
  (void)router_.HEAD("/static/*filepath", files);
  // Only routes registered on this group pass through the auth and cross-site layers; the routes
  // above stay public.
  auto& g = router_.Group("/");
  g.Use(auth::AuthMiddleware(nullptr));
  g.Use(auth::CrossSiteMiddleware);
  for (const char* path : {"/", "/config.html", "/ledcontrol", "/api/led-status", "/userinfo",
                           "/api/schedules", "/api/serverchan/config"})
    (void)g.GET(path, protected_handler);
  (void)g.POST("/api/schedules", protected_handler);
  (void)g.PUT("/api/schedules/:id", protected_handler);
  (void)g.DELETE("/api/schedules/:id", protected_handler);
  (void)g.POST("/api/serverchan/config", protected_handler);
}

std::string ServiceTable::ReadAccessLines() {
  // Flushing first, bounded by ten seconds, lets the read below see the lines of the request just
  // served.
  Output::For(access_write_).Flush(std::chrono::seconds(10));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(access_read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

const std::string& SessionCookieHeader() {
  static const std::string text = std::string("user_id=") +
                                  auth::signSessionCookie("user_id", "alice") +
                                  "; user_role=" + auth::signSessionCookie("user_role", "ADMIN");
  return text;
}

}  // namespace lumora::fuzz
