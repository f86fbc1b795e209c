/*
 * Builds and runs the service's web server. NewServer makes the router with access logging and
 * recovery and tries to build the login provider. SetupRoutes loads the static sub-tree and the
 * page templates, adds the session layer, and registers the public routes, the login routes when a
 * provider exists, and a group guarded by the access and cross-site layers. Run raises the
 * descriptor limit and serves. SetupRoutes must run before Run, because Run serves whatever routes
 * the router holds.
 */
#include "internal/web/server.h"

#include <nlohmann/json.hpp>

#include "internal/auth/session.h"
#include "internal/handlers/led.h"
#include "internal/handlers/schedule.h"
#include "internal/handlers/serverchan_config.h"
#include "internal/handlers/userinfo.h"
#include "internal/pkg/http/access_log.h"
#include "internal/pkg/http/connection_limit.h"
#include "internal/pkg/http/embedded_fs.h"
#include "internal/pkg/http/file_server.h"
#include "internal/pkg/http/http_server.h"
#include "internal/pkg/http/recovery.h"
#include "internal/pkg/zlog/plain.h"
#include "internal/web/public_tree.h"

namespace lumora::web {

namespace {

using http::RequestContext;

// Renders a page template; a template that fails to run is the request's error and a 500.
void RenderPage(RequestContext& c, const tmpl::TemplateSet& templates, std::string_view name,
                const nlohmann::json& data) {
  // A render failure is recorded on the request, and the reply becomes a 500 with no page.
  auto page = templates.Render(name, data);
  if (!page.ok()) {
    c.RecordError(page.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Page(200, std::move(page.value()));
}

}  // namespace

Server NewServer() {
  Server s;
  s.engine_ = std::make_unique<http::Router>();
  // Access log is registered before recovery, so it wraps recovery and also logs the replies
  // recovery produces.
  s.engine_->Use(http::AccessLog());
  s.engine_->Use(http::Recovery());
  auto provider = auth::NewOIDCProvider();
  // A failed provider only produces a warning. oidc_provider_ stays null, so the login routes are
  // skipped and the access layer receives nullptr.
  if (provider.ok()) {
    s.oidc_provider_ = std::move(provider.value());
  } else {
    zlog::Plainf("Warning: Failed to initialize OIDC provider: {}", provider.error().message());
  }
  return s;
}

Error Server::SetupRoutes() {
  // Static files come from the "public" sub-tree, so "/static/css/style.css" maps to
  // "css/style.css". The templates are parsed from the whole tree.
  auto static_fs = EmbeddedTree().Sub("public");
  if (!static_fs.ok()) return static_fs.error();
  auto templates = ParsePageTemplates(EmbeddedTree());
  if (!templates.ok()) return templates.error();
  // The templates are shared between the server and every page handler that captures pages.
  templates_ = std::make_shared<const tmpl::TemplateSet>(std::move(templates.value()));

  http::Router& r = *engine_;
  // The session layer is registered before any route, so every route below runs it, the public
  // ones included.
  r.Use(auth::SessionMiddleware);

  // Handlers capture this raw pointer, while oidc_provider_ owns the provider, so the Server must
  // outlive serving.
  const auth::OIDCProvider* provider = oidc_provider_.get();
  const auto pages = templates_;
  Error err;
  // Keeps the first registration error; the rest of the table is then not registered.
  const auto add = [&err](Error e, std::string_view what = {}) {
    // The optional prefix names the environment variable, so a bad login path's error says which
    // setting to change.
    if (!err && e) err = what.empty() ? e : Wrap(what, e);
  };

  add(r.GET("/login", http::Quick([provider, pages](RequestContext& c) {
              nlohmann::json data = {{"OIDCAvailable", false}};
              if (provider) {
                data["OIDCAvailable"] = true;
                data["OIDCLoginURL"] = auth::loginBasePath() + "/login";
              }
              RenderPage(c, *pages, "login.html", data);
            })));
  if (provider) {
    // The login route is the base path plus "/login"; a base of "/sso" gives "/sso/login". The
    // callback path is set separately.
    add(r.GET(auth::loginBasePath() + "/login",
              [provider](RequestContext& c) { provider->HandleLogin(c); }),
        "VESMOR_AUTH_OIDC_BASE_PATH: ");
    add(r.GET(auth::callbackPath(), [provider](RequestContext& c) { provider->HandleCallback(c); }),
        "VESMOR_AUTH_OIDC_CALLBACK_PATH: ");
  }
  add(r.GET("/logout", http::Quick(auth::HandleLogout)));
  // GET and HEAD share the same file handler.
  const http::Handler files = http::Quick(http::FileServer(static_fs.value()));
  add(r.GET("/static/*filepath", files));
  add(r.HEAD("/static/*filepath", files));

  // Routes in this group run the access layer and then the cross-site layer, both after the
  // session layer.
  http::RouterGroup& g = r.Group("/");
  g.Use(auth::AuthMiddleware(provider));
  g.Use(auth::CrossSiteMiddleware);
  add(g.GET("/", http::Quick([pages](RequestContext& c) {
              RenderPage(c, *pages, "index.html", nullptr);
            })));
  add(g.GET("/config.html", http::Quick([pages](RequestContext& c) {
              RenderPage(c, *pages, "config.html", nullptr);
            })));
  add(g.GET("/ledcontrol", handlers::LedControl));
  add(g.GET("/api/led-status", handlers::GetLedStatus));
  add(g.GET("/userinfo", handlers::GetUserInfo));
  // The schedule handlers wait for the database (and may ask the platform for the user): none
  // of them is quick.
  add(g.GET("/api/schedules", handlers::GetSchedules));
  // Schedule routes take the ":id" parameter only for PUT and DELETE.
  add(g.POST("/api/schedules", handlers::CreateSchedule));
  add(g.PUT("/api/schedules/:id", handlers::UpdateSchedule));
  add(g.DELETE("/api/schedules/:id", handlers::DeleteSchedule));
  add(g.GET("/api/serverchan/config", handlers::GetServerChanConfig));
  add(g.POST("/api/serverchan/config", handlers::SaveServerChanConfig));
  return err;
}

Error Server::Run(std::string_view address) {
  zlog::Plainf("Starting server at {}", address);
  // The common soft limit (1024) would cap the service at a few hundred clients; the server
  // sizes its connection cap from the limit in force now.
  http::RaiseDescriptorLimit();
  http::HttpServer server(*engine_);
  // A listen failure is returned before serving starts.
  if (Error err = server.Listen(address)) return err;
  return server.Serve();
}

}  // namespace lumora::web
