// Helpers for the handler tests: a fake platform that the gateway reaches through
// VSMAPP_API_GATEWAY_ADDRESS, and requests run straight through a handler.
// Thread-safety: set up and torn down on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/pkg/http/context.h"
#include "internal/platform/gateway.h"
#include "tools/fake-platform/fake_platform.h"

namespace lumora::handlers {

class FakePlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakeplatform::FakePlatform::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    setenv(platform::kGatewayAddressEnv, fake_->address().c_str(), 1);
  }
  void TearDown() override { unsetenv(platform::kGatewayAddressEnv); }

  // Points the gateway at an address where nothing listens.
  void StopPlatform() {
    const std::string address = fake_->address();
    fake_->Stop();
    setenv(platform::kGatewayAddressEnv, address.c_str(), 1);
  }

  std::unique_ptr<fakeplatform::FakePlatform> fake_;
};

// Runs handler on a GET of target with headers.
inline http::RequestContext Serve(const http::Handler& handler, const std::string& target,
                                  http::Headers headers = {}) {
  http::RequestContext c("GET", target, std::move(headers));
  handler(c);
  return c;
}

}  // namespace lumora::handlers
