#include "tests/hostile/service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/platform/gateway.h"

namespace lumora::hostile {

ServiceOnLoopback::ServiceOnLoopback(http::ServerOptions options) {
  auto platform = fakeplatform::FakePlatform::Start();
  EXPECT_TRUE(platform.ok()) << platform.error().message();
  if (platform.ok()) {
    platform_ = std::move(*platform);
    ::setenv(platform::kGatewayAddressEnv, platform_->address().c_str(), 1);
  }
  for (const char* name : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                           "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI"})
    ::unsetenv(name);
  server_.emplace(web::NewServer());
  const Error err = server_->SetupRoutes();
  EXPECT_FALSE(err) << err.message();
  http_ = std::make_unique<testsupport::TestServer>(server_->engine(), options);
}

ServiceOnLoopback::~ServiceOnLoopback() {
  http_.reset();
  ::unsetenv(platform::kGatewayAddressEnv);
}

}  // namespace lumora::hostile
