/*
 * Implements the fake provider. Start registers the three handlers, listens on loopback (port 0 is
 * replaced by the bound port) and serves on a background thread. Each handler runs entirely under
 * mu_, so it sees one script and the codes and tokens that pass between endpoints. /authorize
 * stores a code with its redirect_uri, /token consumes a matching code and issues a token, and
 * /userinfo accepts only tokens issued that way.
 */
#include "tools/fake-platform/oidc/fake_oidc.h"

#include <algorithm>

#include "internal/pkg/base64.h"
#include "internal/pkg/http/context.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/urlcode.h"

namespace lumora::fakeoidc {

namespace {

using http::RequestContext;

// Answers the OAuth error body {"error": ...} with the given HTTP status.
void oauthError(RequestContext& c, int status, std::string_view error) {
  c.JSON(status, nlohmann::json{{"error", error}});
}

}  // namespace

// Linear search over the decoded fields in order.
std::string TokenRequest::Form(std::string_view key) const {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

FakeOIDC::FakeOIDC(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<FakeOIDC>> FakeOIDC::Start(Options options) {
  std::unique_ptr<FakeOIDC> fake(new FakeOIDC(std::move(options)));
  FakeOIDC* f = fake.get();
  // Returns the first route that fails to register. The handlers capture the raw pointer, which
  // stays valid because the destructor stops the server and joins the thread first.
  for (Error err : {f->router_.GET("/authorize", [f](RequestContext& c) { f->Authorize(c); }),
                    f->router_.POST("/token", [f](RequestContext& c) { f->Token(c); }),
                    f->router_.GET("/userinfo", [f](RequestContext& c) { f->UserInfo(c); })})
    if (err) return err;
  f->server_ = std::make_unique<http::HttpServer>(f->router_);
  if (Error err = f->server_->Listen("127.0.0.1:" + std::to_string(f->options_.port))) return err;
  // Read back so that url() names the real port when 0 was asked for.
  f->options_.port = f->server_->port();
  f->thread_ = std::thread([f] { f->server_->Serve(); });
  return fake;
}

FakeOIDC::~FakeOIDC() {
  // The server is stopped before the join, so that Serve returns and the join can finish.
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOIDC::url() const { return "http://127.0.0.1:" + std::to_string(options_.port); }

void FakeOIDC::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

Counts FakeOIDC::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::vector<TokenRequest> FakeOIDC::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::string FakeOIDC::last_authorize_query() const {
  std::lock_guard lock(mu_);
  return last_authorize_query_;
}

void FakeOIDC::Authorize(RequestContext& c) {
  std::lock_guard lock(mu_);
  ++counts_.authorize;
  last_authorize_query_ = c.raw_query();
  const std::string redirect_uri = c.Query("redirect_uri");
  if (c.Query("client_id") != options_.client_id || c.Query("response_type") != "code" ||
      redirect_uri.empty()) {
    c.Data(400, "text/plain; charset=utf-8", "unknown client or bad request\n");
    return;
  }
  // next_ is shared by codes and tokens. For example, the first code is "code-1" and the token
  // then issued for it is "token-2".
  const std::string code = "code-" + std::to_string(++next_);
  codes_.emplace_back(code, redirect_uri);
  const char joiner = redirect_uri.find('?') == std::string::npos ? '?' : '&';
  c.Redirect(302,
             redirect_uri + joiner + EncodeForm({{"code", code}, {"state", c.Query("state")}}));
}

void FakeOIDC::Token(RequestContext& c) {
  std::lock_guard lock(mu_);
  ++counts_.token;
  TokenRequest req;
  req.form = ParseQuery(c.body());

  // Form credentials are used unless a Basic header decodes to "id:secret", which then replaces
  // both.
  std::string id = req.Form("client_id"), secret = req.Form("client_secret");
  const std::string_view auth = c.headers().Get("Authorization");
  if (auth.starts_with("Basic ")) {
    req.basic = true;
    const auto decoded = base64::Decode(auth.substr(6), base64::Alphabet::kStandard, true);
    const size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon != std::string::npos) {
      // Both halves are percent-decoded; a half that cannot be decoded becomes empty and will not
      // match.
      id = PercentDecode(decoded->substr(0, colon), true).value_or("");
      secret = PercentDecode(decoded->substr(colon + 1), true).value_or("");
    }
  }
  // Recorded before any check, so refused requests appear in token_requests too.
  token_requests_.push_back(req);

  // Client authentication is checked before fail_token, so wrong credentials get 401 even while
  // failing is scripted.
  if ((req.basic && script_.refuse_basic) || id != options_.client_id ||
      secret != options_.client_secret)
    return oauthError(c, 401, "invalid_client");
  if (script_.fail_token) return oauthError(c, 400, "invalid_grant");

  const auto issued = std::find_if(codes_.begin(), codes_.end(), [&](const auto& entry) {
    return entry.first == req.Form("code");
  });
  // The code must have been issued by /authorize, and redirect_uri must equal the one sent there.
  if (req.Form("grant_type") != "authorization_code" || issued == codes_.end() ||
      issued->second != req.Form("redirect_uri"))
    return oauthError(c, 400, "invalid_grant");
  codes_.erase(issued);  // a code is good for one exchange

  const std::string token = "token-" + std::to_string(++next_);
  tokens_.insert(token);
  httpclient::Fields reply{{"token_type", script_.token_type}, {"expires_in", "3600"}};
  if (!script_.omit_access_token) reply.emplace_back("access_token", token);
  if (script_.form_reply) {
    c.Data(200, "application/x-www-form-urlencoded", EncodeForm(reply));
    return;
  }
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [k, v] : reply) body[k] = v;
  // Overrides the string from reply, so JSON carries expires_in as a number while the form reply
  // sends the text "3600".
  body["expires_in"] = 3600;
  c.JSON(200, body);
}

void FakeOIDC::UserInfo(RequestContext& c) {
  std::lock_guard lock(mu_);
  ++counts_.userinfo;
  const std::string_view auth = c.headers().Get("Authorization");
  if (!auth.starts_with("Bearer ") || !tokens_.contains(std::string(auth.substr(7))))
    return oauthError(c, 401, "invalid_token");
  if (script_.userinfo_body) {
    c.Data(200, "text/html; charset=utf-8", *script_.userinfo_body);
    return;
  }
  c.JSON(200, script_.claims);
}

}  // namespace lumora::fakeoidc
