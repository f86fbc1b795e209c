/*
 * Maps a method and path to a handler chain through one tree per method, with a node for each path
 * segment: literal children by name, at most one ":name" child and at most one "*name" child that
 * takes the rest of the path. Add builds the tree and refuses patterns that would clash, while
 * Find walks it depth-first, trying a literal before the parameter and the parameter before the
 * catch-all, and backs out of dead ends. Route puts the matched parameters and chain into the
 * context, or falls back to a redirect that toggles a trailing slash, or to 404. Groups join
 * prefixes and put their layers ahead of a route's handlers.
 */
#include "internal/pkg/http/router.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include "internal/pkg/quote.h"
#include "internal/pkg/urlcode.h"

namespace lumora::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;  // ":name": one non-empty segment
  std::string param_name;
  std::unique_ptr<Node> catch_all;  // "*name": the rest of the path
  std::string catch_all_name;
  bool has_route = false;
  // Set when the chain's last handler was wrapped by Quick.
  bool quick = false;
  // The path as registered, after any group prefix was joined on.
  std::string pattern;
  // The whole chain: the group's layers first, then the route's own handlers.
  std::vector<Handler> handlers;
};

namespace {
// The wrapper that Quick puts around a handler, so that the router can recognise it.
struct QuickHandler {
  Handler handler;
  // Add recognises the wrapper through std::function::target<QuickHandler>; calling it only
  // forwards to the wrapped handler.
  void operator()(RequestContext& c) const { handler(c); }
};
}  // namespace

Handler Quick(Handler handler) { return QuickHandler{std::move(handler)}; }

struct Router::Match {
  const Node* node = nullptr;
  // Parameter names and values in the order they appear in the path.
  std::vector<std::pair<std::string, std::string>> params;
};

namespace {

// A path's segments as offsets into it: "/a/b" is "a", "b"; "/" is one empty segment.
struct Segments {
  std::string_view path;
  // Begin and length; kept in place for the few segments a path usually has.
  boost::container::small_vector<std::pair<size_t, size_t>, 8> spans;

  explicit Segments(std::string_view p) : path(p) {
    // Starts past the leading slash, so the path must begin with "/", which Add and Find check
    // first; "/a/" yields "a" and "", so a trailing slash makes its own empty segment.
    size_t begin = 1;
    for (;;) {
      const size_t slash = path.find('/', begin);
      if (slash == std::string_view::npos) {
        spans.emplace_back(begin, path.size() - begin);
        return;
      }
      spans.emplace_back(begin, slash - begin);
      begin = slash + 1;
    }
  }
  std::string_view at(size_t i) const { return path.substr(spans[i].first, spans[i].second); }
  // The path from segment i on, with the slash before it.
  std::string_view rest(size_t i) const { return path.substr(spans[i].first - 1); }
};

std::string JoinPaths(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  if (prefix.empty()) return std::string(path);
  // Exactly one slash at the seam: "/api/" with "/users" and "/api" with "users" both give
  // "/api/users".
  const bool a = prefix.back() == '/', b = path.front() == '/';
  if (a && b) return std::string(prefix) + std::string(path.substr(1));
  if (!a && !b) return std::string(prefix) + "/" + std::string(path);
  return std::string(prefix) + std::string(path);
}

Error Conflict(std::string_view pattern, std::string_view why) {
  return Error(fmt::format("route {} {}", Quote(pattern), why));
}

// Escapes a decoded path for a Location header; the characters a path may hold stay.
std::string EscapePath(std::string_view path) { return PercentEncode(path, "!$&'()*+,;=:@/"); }

std::string TogglePathSlash(std::string_view path) {
  // "/a/" becomes "/a" and "/a" becomes "/a/"; "/" becomes "//", which Route never asks for.
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

bool Walk(const Router::Node* n, const Segments& segs, size_t i,
          std::vector<std::pair<std::string, std::string>>& params, const Router::Node*& found) {
  if (i == segs.spans.size()) {
    if (!n->has_route) return false;
    found = n;
    return true;
  }
  const std::string_view seg = segs.at(i);
  if (auto it = n->literals.find(seg); it != n->literals.end())
    if (Walk(it->second.get(), segs, i + 1, params, found)) return true;
  if (n->param && !seg.empty()) {
    // The value is pushed before descending and popped if that branch fails, so params end up
    // holding only the matching branch's values.
    params.emplace_back(n->param_name, std::string(seg));
    if (Walk(n->param.get(), segs, i + 1, params, found)) return true;
    params.pop_back();
  }
  if (n->catch_all) {
    params.emplace_back(n->catch_all_name, std::string(segs.rest(i)));
    found = n->catch_all.get();
    return true;
  }
  return false;
}

}  // namespace

// ---- RouterGroup

Error RouterGroup::Handle(std::string_view method, std::string_view path,
                          std::vector<Handler> handlers) {
  // The group's layers run before the route's handlers.
  std::vector<Handler> chain = layers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  return router_->Add(method, JoinPaths(prefix_, path), std::move(chain));
}

RouterGroup& RouterGroup::Group(std::string_view prefix) {
  // The prefix is joined with this group's, so "/api" then "v1" gives "/api/v1".
  router_->groups_.push_back(RouterGroup(router_, JoinPaths(prefix_, prefix), layers_));
  return router_->groups_.back();
}

// ---- Router

Router::Router() : RouterGroup(this, "", {}) {}
// Defined here, where Node is a complete type, as destroying a unique_ptr<Node> requires.
Router::~Router() = default;

Error Router::Add(std::string_view method, const std::string& path, std::vector<Handler> handlers) {
  if (path.empty() || path.front() != '/')
    return Error(fmt::format("route {} must begin with \"/\"", Quote(path)));
  auto& root = trees_[std::string(method)];
  // Each method's tree is created on its first route.
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  const Segments segs(path);
  for (size_t i = 0; i < segs.spans.size(); ++i) {
    const std::string_view seg = segs.at(i);
    // An empty segment (a trailing slash) is always a literal.
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      const std::string name(seg.substr(1));
      if (name.empty()) return Conflict(path, "has a parameter without a name");
      if (seg.front() == '*') {
        if (i + 1 != segs.spans.size())
          return Conflict(path, "has a catch-all parameter before its end");
        // A catch-all must be a node's only child, so that no path can match two routes.
        if (!n->literals.empty() || n->param || n->catch_all)
          return Conflict(path, fmt::format("clashes with another route of method {}", method));
        n->catch_all = std::make_unique<Node>();
        n->catch_all_name = name;
        n = n->catch_all.get();
        break;
      }
      // Names must agree at the same position: "/u/:id" and "/u/:name" clash, while "/u/:id" and
      // "/u/me" coexist, the literal being tried first.
      if (n->catch_all || (n->param && n->param_name != name))
        return Conflict(path, fmt::format("clashes with another route of method {}", method));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      }
      n = n->param.get();
      continue;
    }
    if (n->catch_all)
      return Conflict(path, fmt::format("clashes with another route of method {}", method));
    // operator[] inserts an empty slot for a new segment, which the next line fills.
    auto& child = n->literals[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  // Reached only after the walk, so a duplicate registration leaves no new nodes behind.
  if (n->has_route) return Conflict(path, fmt::format("is already registered for {}", method));
  n->has_route = true;
  n->pattern = path;
  n->quick = !handlers.empty() && handlers.back().target<QuickHandler>() != nullptr;
  n->handlers = std::move(handlers);
  return {};
}

bool Router::Find(std::string_view method, std::string_view path, Match& match) const {
  const auto tree = trees_.find(method);
  // An unknown method or a path without a leading slash matches nothing.
  if (tree == trees_.end() || path.empty() || path.front() != '/') return false;
  // The same Match may be reused, so old parameters are cleared first.
  match.params.clear();
  return Walk(tree->second.get(), Segments(path), 0, match.params, match.node);
}

bool Router::IsQuick(std::string_view method, std::string_view path) const {
  Match match;
  // Also true when nothing matches, since the router's own answers count as quick, as in Route.
  return !Find(method, path, match) || match.node->quick;
}

namespace {

// The router's own answers, as handlers that live as long as the program.
const Handler kNotFound[] = {[](RequestContext& r) {
  // Left alone if something earlier in the chain already wrote a reply.
  if (!r.written()) r.Data(404, "text/plain; charset=utf-8", "404 page not found");
}};

const Handler kTrailingSlashRedirect[] = {[](RequestContext& r) {
  std::string location = EscapePath(TogglePathSlash(r.path()));
  // Never a scheme-relative "//host" location.
  while (location.size() > 1 && location[1] == '/') location.erase(0, 1);
  if (!r.raw_query().empty()) location += "?" + r.raw_query();
  // 307 for other methods keeps the method and body on the retry.
  r.Redirect(r.method() == "GET" ? 301 : 307, location);
}};

}  // namespace

bool Router::Route(RequestContext& c) const {
  Match match;
  if (Find(c.method(), c.path(), match)) {
    c.SetParams(std::move(match.params));
    c.SetChain(every_request_, match.node->handlers);
    return match.node->quick;
  }
  // "/" is skipped because toggling it would give "//".
  if (c.path() != "/" && Find(c.method(), TogglePathSlash(c.path()), match)) {
    c.SetChain(every_request_, kTrailingSlashRedirect);
  } else {
    c.SetChain(every_request_, kNotFound);
  }
  return true;
}

void Router::Serve(RequestContext& c) const {
  // The quick result is not needed here; Next runs whatever chain Route set.
  Route(c);
  c.Next();
}

}  // namespace lumora::http
