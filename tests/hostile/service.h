// The whole service for hostile-client tests: its route table with the default layers, served by
// the real transport on a loopback port, with the fake platform behind it (or a gateway address
// of the test's) and login left unconfigured. Identity comes from the x-qv-user-id header, as
// behind the platform's proxy. ServiceInChild runs it in a child process under a descriptor
// limit of its own.
//
// Thread-safety: made and destroyed by one thread; any number of clients may use the port.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/http/http_server.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/fake_platform.h"

namespace lumora::hostile {

class ServiceOnLoopback {
 public:
  // With a gateway address, the service calls the platform there and no fake platform is started.
  explicit ServiceOnLoopback(http::ServerOptions options = {}, const std::string& gateway = {});
  ~ServiceOnLoopback();

  int port() const { return http_->port(); }

 private:
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
  std::optional<web::Server> server_;
  std::unique_ptr<testsupport::TestServer> http_;
};

// The service in a child process with a soft descriptor limit of half `hard_limit` and a hard
// one of `hard_limit`; the child raises the first to the second, as the service does at start.
// The test's own clients' descriptors then do not count against the service's.
class ServiceInChild {
 public:
  explicit ServiceInChild(rlim_t hard_limit, const std::string& gateway = {});
  ~ServiceInChild();
  ServiceInChild(const ServiceInChild&) = delete;
  ServiceInChild& operator=(const ServiceInChild&) = delete;

  int port() const { return port_; }
  long raised_limit() const { return raised_limit_; }
  // How many descriptors the child has open now.
  size_t OpenDescriptors() const;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
  long raised_limit_ = 0;
};

}  // namespace lumora::hostile
