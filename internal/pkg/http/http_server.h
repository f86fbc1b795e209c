// HttpServer: plain HTTP/1.1 on a TCP listener, every request handed to a Router.
//
// Connections are served by as many threads as the work needs (serving_threads.h), each request
// on the thread that read it. A request whose route is not quick (see Router) may block on the
// platform, the database or outgoing HTTPS, and no request may wait behind another's call: before
// its handler runs, another thread is made free to serve the other connections. Such a
// request's context is cancelled when its client closes or resets the connection while it runs
// (and when the server stops).
// Connections are kept alive, TCP_NODELAY is set, and a few limits keep slow or idle clients
// from holding the server: a cap on connections (connection_limit.h: at the cap an idle or slow
// one is closed for a new client), a cap on the requests that wait at once (the others wait in
// line for a slot, wait_slots.h), the size of the head (the header block, and for a chunked
// body its chunk extensions and trailer lines too), the body size, deadlines for reading one
// request's header block and the whole request, and an idle deadline between requests on a
// kept-alive connection. A request that cannot be parsed, or whose framing or Host is ambiguous
// (request_framing.h), is answered 400 (431 for an oversized head, 413 for an oversized body)
// and its connection closed; the server goes on.
//
// Thread-safety: Listen and Serve are called by one thread; Stop may be called from any thread,
// also before Serve runs. The Router must outlive the server and is only read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"
#include "internal/pkg/http/router.h"

namespace lumora::http {

struct ServerOptions {
  size_t header_limit = 16 * 1024;
  uint64_t body_limit = 1024 * 1024;
  // From the first byte of a request (from accept for a connection's first request) until the
  // whole request, body included, has been read.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // From the first byte of a request (from accept for a connection's first request) until its
  // header block has been read.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Event loops, each with a thread of its own that serves its share of the connections (see
  // serving_threads.h); 0: one for every CPU the process may use.
  int io_threads = 0;
  // How many connections are held at once (connection_limit.h); 0: as many as the descriptor
  // limit in force when serving starts allows.
  size_t max_connections = 0;
  // How many requests whose handlers may wait are served at once; the others wait in line
  // (wait_slots.h). 0: as many as the descriptor limit in force when serving starts allows.
  size_t max_waiting = 0;
  // How long a thread that no event loop needs any more (one that served a waiting request
  // while another served its loop) stays for the next such request before it ends.
  std::chrono::milliseconds idle_thread_time = std::chrono::seconds(10);
};

class HttpServer {
 public:
  explicit HttpServer(const Router& router, ServerOptions options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and listens on address: "host:port", ":port" for all interfaces, "[v6]:port"; port 0
  // picks a free port. The error names the address and the cause.
  Error Listen(std::string_view address);
  // The bound port (after Listen).
  int port() const;
  // Serves until Stop; returns the error that ended serving, or success after Stop.
  Error Serve();
  // Stops accepting and serving. Requests in flight are cancelled and their replies dropped;
  // Serve returns once their handlers have ended.
  void Stop();

  struct Impl;  // the Beast side, private to http_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::http
