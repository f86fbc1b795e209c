// RequestContext: one HTTP request and the reply being built for it, as every layer and
// handler sees it. It is the contract between the transport, the router, the middleware and
// the handlers: request data (method, target, decoded path, query, mutable headers, cookies,
// path parameters, body), request values set by layers ("user_id", "user_role"), errors
// recorded for the access log, and the reply (status, headers, body, cookies).
//
// Layers and handlers form one chain run by Next(): a layer may do work around the rest of the
// chain by calling Next(), or stop it with Abort(). A handler that does not call Next() lets
// the chain go on once it returns, unless it aborted.
//
// Thread-safety: a RequestContext belongs to the one task that serves its request.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/pkg/urlcode.h"

namespace lumora::http {

// Header fields by name, compared without regard to case; order and repeats are kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A Set-Cookie to send. The value is written URL-query-escaped. max_age > 0 sends Max-Age=N,
// max_age < 0 sends Max-Age=0 (delete), 0 sends none.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
};

class RequestContext;
using Handler = std::function<void(RequestContext&)>;

class RequestContext {
 public:
  // target is the request target as received ("/a%20b?x=1"); remote_address the peer's IP.
  RequestContext(std::string method, std::string target, Headers headers = {},
                 std::string body = {}, std::string remote_address = {});

  // ---- the request
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The percent-decoded path, which the router matches and the access rule tests.
  const std::string& path() const { return path_; }
  // The raw query, without "?".
  const std::string& raw_query() const { return raw_query_; }
  // The first value of the query parameter key, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // The value of the first cookie named name, URL-query-unescaped ("" when it does not
  // unescape); nullopt when the request has no such cookie.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A path parameter (":id", "*filepath") of the matched route; "" when absent.
  std::string_view Param(std::string_view name) const;
  const std::string& body() const { return body_; }
  const std::string& remote_address() const { return remote_address_; }
  // The operation context for calls made on behalf of this request; the transport cancels it
  // when the client leaves while the request runs.
  const lumora::Context& context() const { return context_; }
  // When the request arrived (its head had been read), which the access log counts from; by
  // default when this RequestContext was made.
  std::chrono::steady_clock::time_point arrival() const { return arrival_; }

  // ---- request values, set by layers for the handlers after them
  void Set(std::string key, std::string value);
  // The value under key, or nullptr.
  const std::string* Get(std::string_view key) const;

  // ---- errors recorded for the access log line
  void RecordError(const Error& error);
  const std::vector<std::string>& errors() const { return errors_; }

  // ---- the chain
  void Next();
  void Abort();
  bool aborted() const;

  // ---- the reply
  // JSON body with "application/json; charset=utf-8". Invalid UTF-8 is replaced by U+FFFD.
  void JSON(int status, const nlohmann::json& body);
  void JSON(int status, const nlohmann::ordered_json& body);
  // A page with "text/html; charset=utf-8".
  void Page(int status, std::string html);
  void Data(int status, std::string_view content_type, std::string body);
  // As Data, for a body that lives as long as the program (a file of the embedded tree): it is
  // sent from where it lies, without a copy. reply_body() stays empty; see reply_content().
  void StaticData(int status, std::string_view content_type, std::string_view body);
  // Status with an empty body.
  void Status(int status);
  // Status with an empty body, and the chain stops.
  void AbortWithStatus(int status);
  void Redirect(int status, std::string_view location);
  void SetCookie(const http::Cookie& cookie);
  // Work the handler leaves for once its reply has been handed to the connection, so that the
  // client has the reply without waiting for it (closing a platform connection, say). It runs
  // on the request's task, in the order given; when no reply is sent (the client has left), it
  // runs all the same.
  void AfterReply(std::function<void()> work);
  // Runs the work AfterReply was given, once; a fault in it is dropped, as the reply has gone
  // (for the transport).
  void RunAfterReply();

  int status() const { return status_; }
  // Whether a handler has produced a reply (status or body).
  bool written() const { return written_; }
  Headers& reply_headers() { return reply_headers_; }
  const Headers& reply_headers() const { return reply_headers_; }
  const std::string& reply_body() const { return reply_body_; }
  std::string& reply_body() { return reply_body_; }
  // The body to send: the one StaticData gave, else reply_body().
  std::string_view reply_content() const {
    return static_body_.data() ? static_body_ : std::string_view(reply_body_);
  }

  // ---- set up by the router before it runs the chain
  void SetChain(std::vector<Handler> chain);
  // The chain as layers then handlers, both kept by the caller (the router's tables) for as
  // long as the request runs; nothing is copied.
  void SetChain(std::span<const Handler> layers, std::span<const Handler> handlers);
  void SetParams(std::vector<std::pair<std::string, std::string>> params);
  void SetPath(std::string path) { path_ = std::move(path); }

  // ---- set up by the transport
  void SetContext(lumora::Context context) { context_ = std::move(context); }
  void SetArrival(std::chrono::steady_clock::time_point arrival) { arrival_ = arrival; }

 private:
  std::string method_, target_, path_, raw_query_;
  Headers headers_;
  std::string body_, remote_address_;
  lumora::Context context_ = lumora::Context::Background();
  std::chrono::steady_clock::time_point arrival_ = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> params_, values_;
  std::vector<std::string> errors_;

  std::vector<Handler> own_chain_;
  std::span<const Handler> layers_, handlers_;
  size_t index_ = 0;
  bool aborted_ = false;

  int status_ = 200;
  bool written_ = false;
  Headers reply_headers_;
  std::string reply_body_;
  std::string_view static_body_;
  std::vector<std::function<void()>> after_reply_;
};

}  // namespace lumora::http
