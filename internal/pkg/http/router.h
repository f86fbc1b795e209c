// Router: the route table of the web server. Routes are kept per method in a tree of path
// segments; a segment is a literal, a ":name" parameter (one non-empty segment) or a final
// "*name" catch-all (the rest of the path, with its leading slash). Literals win over
// parameters. What the router answers on its own:
//   - no route of the request's method matches: 404 "404 page not found" (text/plain), also for
//     a wrong method on a known path (no 405) and for HEAD where only GET is registered;
//   - the path differs from a route of its method only by a trailing slash: a redirect to that
//     route (301 for GET, 307 for the other methods, so that the body is sent again).
// Layers added with Router::Use run for every request, matched or not, before the route's own
// chain; a group's layers run before the handlers of the routes registered in that group
// after the layer was added.
//
// Thread-safety: routes and layers are set up before serving; Serve may then be called from
// any number of threads at once.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/http/context.h"

namespace lumora::http {

class Router;

// Marks a route handler as quick: it never waits (no platform, database or network call), so
// its requests are served by the loop that read them without holding its thread, a wait slot or
// a hang-up watch. The layers of the router and its groups are taken to be quick.
Handler Quick(Handler handler);

// A set of routes under a common path prefix, with layers of its own.
class RouterGroup {
 public:
  void Use(Handler layer) { layers_.push_back(std::move(layer)); }

  // Registers the handlers (run after the group's layers) for method and the prefix joined with
  // path. Fails when the joined path does not begin with "/", or it clashes with a route
  // already registered for the method.
  Error Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers);

  template <class... H>
  Error GET(std::string_view path, H&&... h) {
    return Handle("GET", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  Error POST(std::string_view path, H&&... h) {
    return Handle("POST", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  Error PUT(std::string_view path, H&&... h) {
    return Handle("PUT", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  Error DELETE(std::string_view path, H&&... h) {
    return Handle("DELETE", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  Error HEAD(std::string_view path, H&&... h) {
    return Handle("HEAD", path, {Handler(std::forward<H>(h))...});
  }

  // A nested group: its prefix is this one's joined with prefix; it starts with this group's
  // layers. The group lives as long as the router.
  RouterGroup& Group(std::string_view prefix);

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;

  RouterGroup(Router* router, std::string prefix, std::vector<Handler> layers)
      : router_(router), prefix_(std::move(prefix)), layers_(std::move(layers)) {}

  Router* router_;
  std::string prefix_;
  std::vector<Handler> layers_;
};

// The root group, whose Use adds layers for every request instead of only for its routes.
class Router : public RouterGroup {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // A layer for every request, matched or not, whenever it was added.
  void Use(Handler layer) { every_request_.push_back(std::move(layer)); }

  // Runs the layers and the matched route (or the router's own answer) for the request: Route,
  // then the chain.
  void Serve(RequestContext& c) const;

  // Matches the request and sets up its chain (the layers, then the matched route's handlers or
  // the router's own answer) without running it; returns whether it is quick (see IsQuick). The
  // transport matches once and then runs the chain where it belongs.
  bool Route(RequestContext& c) const;

  // Whether a request would be served without waiting: by a route whose (last) handler is
  // Quick, or by the router's own answers (not found, trailing-slash redirect).
  bool IsQuick(std::string_view method, std::string_view path) const;

  struct Node;  // a segment of the route tree, private to router.cpp

 private:
  friend class RouterGroup;
  struct Match;

  Error Add(std::string_view method, const std::string& path, std::vector<Handler> handlers);
  bool Find(std::string_view method, std::string_view path, Match& match) const;

  std::vector<Handler> every_request_;
  std::deque<RouterGroup> groups_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

}  // namespace lumora::http
