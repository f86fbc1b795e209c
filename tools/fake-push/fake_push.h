// FakePush: a stand-in for the push service's HTTPS endpoints on loopback, for tests.
//
// It serves TLS on 127.0.0.1 with a certificate for the given names, signed by a throw-away
// authority of its own (ca_pem()), so that a client told to trust that authority and to route
// its connections to port() (httpclient::SetTestRoute) sends exactly what it would send to the
// real service: the same URL, Host header and TLS server name. Every request is recorded with
// the server name the client asked for; every request gets the reply set last (a JSON success
// until told otherwise), or none at all.
//
// Thread-safety: all members may be called from any thread while it serves.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/error.h"

namespace lumora::fakepush {

struct Reply {
  int status = 200;
  std::string body = R"({"code":0,"message":"","data":{"pushid":"1","readkey":"r"}})";
  std::string content_type = "application/json; charset=utf-8";
  // Announce this many bytes more than body holds, then close: an interrupted transfer.
  size_t missing_bytes = 0;
  // Never answer: hold the connection until the client leaves.
  bool hang = false;
};

struct Received {
  std::string server_name;  // the TLS server name the client sent
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header name (compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

class FakePush {
 public:
  // Serves with a certificate for names (the first is its common name).
  static Result<std::unique_ptr<FakePush>> Start(std::vector<std::string> names);
  FakePush(const FakePush&) = delete;
  FakePush& operator=(const FakePush&) = delete;
  ~FakePush();

  int port() const { return port_; }
  // The authority that signed the server's certificate, in PEM.
  const std::string& ca_pem() const { return ca_pem_; }

  void SetReply(Reply reply);
  std::vector<Received> requests() const;

 private:
  FakePush() = default;
  void Serve();
  void ServeConnection(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::string ca_pem_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX, kept out of this header
  std::atomic<bool> stopping_{false};
  std::atomic<int> conn_fd_{-1};
  mutable std::mutex mu_;
  Reply reply_;
  std::vector<Received> requests_;
  std::thread thread_;
};

}  // namespace lumora::fakepush
