// Test support for end-to-end tests over real HTTP on loopback.
//
// TestServer starts an HttpServer for a Router on 127.0.0.1 with an ephemeral port in a thread
// of its own and stops it when destroyed. HttpClient speaks HTTP/1.1 over one kept-alive
// connection (reconnecting when the server closed it), and also sends raw bytes so that tests can
// send what no well-behaved client would.
//
// Thread-safety: an HttpClient belongs to one thread; a TestServer may be used by many clients.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/pkg/http/context.h"
#include "internal/pkg/http/http_server.h"
#include "internal/pkg/http/router.h"

namespace lumora::testsupport {

struct HttpReply {
  int status = 0;
  http::Headers headers;
  std::string body;
};

class HttpClient {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // One request and its reply. A Content-Length is sent when body is not empty.
  Result<HttpReply> Do(std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string_view body = {});
  Result<HttpReply> Get(std::string_view target, const HeaderList& headers = {}) {
    return Do("GET", target, headers);
  }

  // Raw access: connects when needed and writes the bytes as they are.
  Error SendRaw(std::string_view bytes);
  // Reads one reply; for a reply to HEAD, pass head so that no body is expected.
  Result<HttpReply> ReadReply(bool head = false);
  // Everything the server sends until it closes the connection, waiting at most the client's
  // timeout for each part.
  Result<std::string> ReadUntilClosed();
  // Whether the server closes the connection (or resets it) within within.
  bool ClosedByPeer(std::chrono::milliseconds within);
  void Close();
  // Closes the connection with a reset instead of an orderly end of stream.
  void Reset();

 private:
  Error Connect();
  Error Fill();

  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string pending_;
};

class TestServer {
 public:
  explicit TestServer(const http::Router& router, http::ServerOptions options = {});
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  int port() const { return port_; }

 private:
  http::HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace lumora::testsupport
