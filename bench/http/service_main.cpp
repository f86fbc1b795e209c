// The service's web server as start-up makes it (NewServer, SetupRoutes), serving on the
// address given as the first argument ("127.0.0.1:0") with as many I/O threads as the second
// says (default: the server's default). It prints "port N" once it listens.
// The access log goes to standard output like the service's; the benchmark discards it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/pkg/http/http_server.h"
#include "internal/web/server.h"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  lumora::web::Server server = lumora::web::NewServer();
  if (auto err = server.SetupRoutes()) {
    std::fprintf(stderr, "routes: %s\n", err.message().c_str());
    return 1;
  }
  // Serve as Run does, but with the port made known to the benchmark.
  lumora::http::ServerOptions options;
  if (argc > 2) options.io_threads = std::atoi(argv[2]);
  lumora::http::HttpServer http(server.engine(), options);
  if (auto err = http.Listen(address)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "port %d\n", http.port());
  auto err = http.Serve();
  return err ? 1 : 0;
}
