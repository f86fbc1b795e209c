// The web server of the service: the router with its two default layers (access log, then
// recovery), the page templates and the route table, and the login provider when the login
// settings are complete. NewServer makes it, SetupRoutes fills the route table, Run serves.
//
// Thread-safety: NewServer and SetupRoutes run on the start-up thread before serving; once Run
// serves, the route table, templates and provider are only read, from any number of request
// threads.
#pragma once

#include <memory>
#include <string_view>

#include "internal/auth/oidc.h"
#include "internal/pkg/error.h"
#include "internal/pkg/http/router.h"
#include "internal/pkg/tmpl/template.h"

namespace lumora::web {

class Server {
 public:
  // Loads the page templates from the embedded tree and registers the routes. A missing or
  // broken template, or a login path from the environment that does not begin with "/" or
  // clashes with another route, is returned.
  Error SetupRoutes();

  // Writes "Starting server at <address>" on the plain channel, then serves plain HTTP on
  // address until serving fails; returns that error (a port in use names the address).
  Error Run(std::string_view address);

  // The router, for tests that serve it on an address of their own.
  http::Router& engine() { return *engine_; }
  // The login provider; nullptr when the login settings are incomplete.
  const auth::OIDCProvider* oidcProvider() const { return oidc_provider_.get(); }

 private:
  friend Server NewServer();
  Server() = default;

  std::unique_ptr<http::Router> engine_;
  std::unique_ptr<auth::OIDCProvider> oidc_provider_;
  std::shared_ptr<const tmpl::TemplateSet> templates_;
};

// Makes the server; without complete login settings it writes
// "Warning: Failed to initialize OIDC provider: <cause>" on the plain channel and serves without
// login. It does not fail.
Server NewServer();

}  // namespace lumora::web
