/*
 * Holds one request's parsed target, headers, route parameters, per-request values and recorded
 * error texts, plus the reply being built, and steps the request through a handler chain. The
 * constructor splits the target into a decoded path and a raw query. The router then supplies the
 * chain through SetChain and the route parameters through SetParams. Next runs the handlers in
 * order, and index_ is shared by nested calls. The reply methods only fill status_, written_, the
 * reply headers and the body, and work queued with AfterReply runs through RunAfterReply.
 */
#include "internal/pkg/http/context.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/pkg/text.h"

namespace lumora::http {

namespace {

// Set by Abort far beyond any chain length, so that the index test in Next fails.
constexpr size_t kAborted = std::numeric_limits<size_t>::max() / 2;

}  // namespace

// ---- Headers

std::string_view Headers::Get(std::string_view name) const {
  // Names are compared without regard to case, and the first matching field wins. An absent header
  // returns an empty view, just like an empty value; Has tells the two apart.
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// Room for the fields a request or reply usually has, made at once rather than by doubling.
constexpr size_t kUsualFields = 8;

void Headers::Set(std::string_view name, std::string value) {
  // Del removes every field of the name in any case, so the new value is then the only one and
  // comes last.
  Del(name);
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Add keeps any earlier field of the same name, so repeated lines such as Set-Cookie each stay.
void Headers::Add(std::string name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// ---- RequestContext

RequestContext::RequestContext(std::string method, std::string target, Headers headers,
                               std::string body, std::string remote_address)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      remote_address_(std::move(remote_address)) {
  std::string_view t = target_;
  // The fragment is cut before the '?' split. For example, "/a%20b?x=1#f" gives the path "/a b"
  // and raw_query_ "x=1". Without a '?', raw_query_ stays empty.
  if (const size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  std::string_view raw_path = t;
  if (const size_t q = t.find('?'); q != std::string_view::npos) {
    raw_path = t.substr(0, q);
    raw_query_ = std::string(t.substr(q + 1));
  }
  // An undecodable path is kept raw; it matches no route and so answers 404.
  path_ = PercentDecode(raw_path, false).value_or(std::string(raw_path));
}

std::string RequestContext::Query(std::string_view key) const {
  // The query is parsed again on every call. The first value for the key is moved out of the
  // temporary list, and a missing key gives an empty string.
  for (auto& [k, v] : ParseQuery(raw_query_))
    if (k == key) return std::move(v);
  return {};
}

// Scans every Cookie header and splits each on ';', comparing names exactly after trimming. It
// returns nullopt only when no pair has the name. A value that fails to decode yields an empty
// string instead.
std::optional<std::string> RequestContext::Cookie(std::string_view name) const {
  for (const auto& [field, line] : headers_.fields()) {
    if (!EqualsIgnoreCase(field, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      // One pair of surrounding double quotes is removed before decoding.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return PercentDecode(value, true).value_or(std::string());
    }
  }
  return std::nullopt;
}

std::string_view RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void RequestContext::Set(std::string key, std::string value) {
  // An existing key is overwritten in place, so keys stay unique and keep their order.
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer points into values_, and a later Set that appends a new key may reallocate it.
const std::string* RequestContext::Get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

void RequestContext::RecordError(const Error& error) { errors_.push_back(error.message()); }

void RequestContext::SetChain(std::vector<Handler> chain) {
  // layers_ views the context's own copy. handlers_ is emptied and the index and abort flag are
  // reset, so the context can run a fresh chain.
  own_chain_ = std::move(chain);
  layers_ = own_chain_;
  handlers_ = {};
  index_ = 0;
  aborted_ = false;
}

void RequestContext::SetChain(std::span<const Handler> layers, std::span<const Handler> handlers) {
  own_chain_.clear();
  // The spans point at the caller's storage, which must outlive this request's chain.
  layers_ = layers;
  handlers_ = handlers;
  index_ = 0;
  aborted_ = false;
}

void RequestContext::SetParams(std::vector<std::pair<std::string, std::string>> params) {
  params_ = std::move(params);
}

void RequestContext::Next() {
  // Each handler runs once; one that returns without calling Next lets the chain go on.
  while (!aborted_ && index_ < layers_.size() + handlers_.size()) {
    // index_ moves on before the call. So when a layer calls Next itself, the nested loop runs the
    // rest of the chain and this loop finds nothing left. For a chain of [log, h], log runs at
    // index 0, its Next runs h, and the outer loop stops at 2.
    const size_t current = index_++;
    if (current < layers_.size()) {
      layers_[current](*this);
    } else {
      handlers_[current - layers_.size()](*this);
    }
  }
}

void RequestContext::Abort() {
  aborted_ = true;
  index_ = kAborted;
}

bool RequestContext::aborted() const { return aborted_; }

void RequestContext::AfterReply(std::function<void()> work) {
  after_reply_.push_back(std::move(work));
}

void RequestContext::RunAfterReply() {
  // The list is taken out before running, so work queued during the run is not run and a second
  // call does nothing. Each exception is swallowed so that the remaining work still runs.
  for (auto& work : std::exchange(after_reply_, {})) {
    try {
      work();
    } catch (...) {
    }
  }
}

void RequestContext::JSON(int status, const nlohmann::json& body) {
  // With the replace handler, invalid UTF-8 in strings is substituted instead of making dump
  // throw.
  Data(status, "application/json; charset=utf-8",
       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void RequestContext::JSON(int status, const nlohmann::ordered_json& body) {
  Data(status, "application/json; charset=utf-8",
       body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void RequestContext::Page(int status, std::string html) {
  Data(status, "text/html; charset=utf-8", std::move(html));
}

void RequestContext::Data(int status, std::string_view content_type, std::string body) {
  status_ = status;
  written_ = true;
  reply_headers_.Set("Content-Type", std::string(content_type));
  reply_body_ = std::move(body);
  // Clearing the view keeps an earlier StaticData body from being sent in place of this one.
  static_body_ = {};
}

// The view is kept as given, so its bytes must live until the reply is written.
void RequestContext::StaticData(int status, std::string_view content_type, std::string_view body) {
  Data(status, content_type, {});
  // A non-null view even for an empty body, so that reply_content() takes it.
  static_body_ = body.data() ? body : std::string_view("", 0);
}

void RequestContext::Status(int status) {
  status_ = status;
  written_ = true;
}

void RequestContext::AbortWithStatus(int status) {
  Status(status);
  Abort();
}

void RequestContext::Redirect(int status, std::string_view location) {
  Status(status);
  reply_headers_.Set("Location", std::string(location));
}

void RequestContext::SetCookie(const http::Cookie& c) {
  std::string line = c.name + "=" + QueryEscape(c.value);
  if (!c.path.empty()) line += "; Path=" + c.path;
  if (!c.domain.empty()) line += "; Domain=" + c.domain;
  // A positive max_age is written as is and a negative one as Max-Age=0, while zero writes no
  // Max-Age at all.
  if (c.max_age > 0) line += "; Max-Age=" + std::to_string(c.max_age);
  if (c.max_age < 0) line += "; Max-Age=0";
  if (c.http_only) line += "; HttpOnly";
  if (c.secure) line += "; Secure";
  // Add rather than Set, so each cookie gets a Set-Cookie line of its own.
  reply_headers_.Add("Set-Cookie", std::move(line));
}

}  // namespace lumora::http
