// The whole service for hostile-client tests: its route table with the default layers, served by
// the real transport on a loopback port, with the fake platform behind it and login left
// unconfigured. Identity comes from the x-qv-user-id header, as behind the platform's proxy.
//
// Thread-safety: made and destroyed by one thread; any number of clients may use the port.
#pragma once

#include <memory>
#include <optional>

#include "internal/pkg/http/http_server.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/fake_platform.h"

namespace lumora::hostile {

class ServiceOnLoopback {
 public:
  explicit ServiceOnLoopback(http::ServerOptions options = {});
  ~ServiceOnLoopback();

  int port() const { return http_->port(); }

 private:
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
  std::optional<web::Server> server_;
  std::unique_ptr<testsupport::TestServer> http_;
};

}  // namespace lumora::hostile
