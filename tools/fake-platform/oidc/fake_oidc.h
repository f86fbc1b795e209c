// FakeOIDC: a scriptable OpenID Connect provider on loopback for tests and `make run`.
//
// Three endpoints, served over the service's own HTTP transport:
//   GET  /authorize  checks the client and sends the browser straight back to redirect_uri
//                    with a fresh code and the state (no one has to type anything);
//   POST /token      exchanges a code for an access token; the client authenticates with
//                    HTTP Basic or with client_id/client_secret in the form;
//   GET  /userinfo   answers the claims for a "Bearer" access token it issued.
// A Script changes how /token and /userinfo answer (refuse Basic, reply as a form, fail, leave
// out the access token, other claims, a body that is not JSON); every request is counted.
//
// Thread-safety: all members may be called from any thread while the provider serves.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/http/http_server.h"
#include "internal/pkg/http/router.h"

namespace lumora::fakeoidc {

struct Script {
  bool refuse_basic = false;       // /token answers 401 to HTTP Basic credentials
  bool form_reply = false;         // /token answers as application/x-www-form-urlencoded
  bool fail_token = false;         // /token answers 400 {"error": "invalid_grant"}
  bool omit_access_token = false;  // /token answers 200 without "access_token"
  std::string token_type = "bearer";
  nlohmann::json claims = {
      {"sub", "alice"}, {"preferred_username", "alice"}, {"groups", {"ADMIN"}}};
  std::optional<std::string> userinfo_body;  // sent instead of the claims when set
};

// One request seen by /token.
struct TokenRequest {
  bool basic = false;                                     // came with HTTP Basic
  std::vector<std::pair<std::string, std::string>> form;  // as decoded, in order
  std::string Form(std::string_view key) const;           // first value or ""
};

struct Counts {
  int authorize = 0;
  int token = 0;
  int userinfo = 0;
};

class FakeOIDC {
 public:
  struct Options {
    std::string client_id = "lumora";
    std::string client_secret = "fake-secret";
    int port = 0;  // 0: a free one
  };

  static Result<std::unique_ptr<FakeOIDC>> Start(Options options);
  FakeOIDC(const FakeOIDC&) = delete;
  FakeOIDC& operator=(const FakeOIDC&) = delete;
  ~FakeOIDC();

  std::string url() const;  // "http://127.0.0.1:<port>"
  std::string auth_url() const { return url() + "/authorize"; }
  std::string token_url() const { return url() + "/token"; }
  std::string userinfo_url() const { return url() + "/userinfo"; }
  const Options& options() const { return options_; }

  void SetScript(Script script);
  Counts counts() const;
  std::vector<TokenRequest> token_requests() const;
  // The raw query of the last authorisation request.
  std::string last_authorize_query() const;

 private:
  explicit FakeOIDC(Options options);
  void Authorize(http::RequestContext& c);
  void Token(http::RequestContext& c);
  void UserInfo(http::RequestContext& c);

  Options options_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  Script script_;
  Counts counts_;
  std::vector<TokenRequest> token_requests_;
  std::string last_authorize_query_;
  std::vector<std::pair<std::string, std::string>> codes_;  // code, redirect_uri
  std::set<std::string> tokens_;
  int next_ = 0;
};

}  // namespace lumora::fakeoidc
