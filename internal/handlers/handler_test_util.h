// Helpers for the handler tests: a fake platform that the gateway reaches through
// VSMAPP_API_GATEWAY_ADDRESS, requests run straight through a handler, and the process's
// schedule use case over a temporary database.
// Thread-safety: set up and torn down on the test's main thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/handlers/schedule.h"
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

// scheduleUseCase over a fresh database file in a temporary directory, for as long as this
// lives. The logger's console goes nowhere; with a log file, its JSON lines go to log_path().
class TempUseCase {
 public:
  explicit TempUseCase(bool with_log_file = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "handlers-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    zlog::LogConfig config{.LogLevel = "info"};
    if (with_log_file) {
      config.LogDir = dir_;
      config.LogFileName = "app.log";
    }
    logger_.emplace(zlog::NewLogger(config, {.console_fd = null_fd_, .error_fd = null_fd_}));
    scheduleUseCase = biz::NewScheduleUseCase(db_path(), *logger_);
    EXPECT_NE(scheduleUseCase, nullptr);
  }
  TempUseCase(const TempUseCase&) = delete;
  TempUseCase& operator=(const TempUseCase&) = delete;
  ~TempUseCase() {
    scheduleUseCase.reset();
    logger_.reset();
    close(null_fd_);
    std::filesystem::remove_all(dir_);
  }

  const zlog::Logger& logger() const { return *logger_; }
  std::string db_path() const { return dir_ + "/lumora.db"; }
  std::string log_path() const { return dir_ + "/app.log"; }

 private:
  std::string dir_;
  int null_fd_ = -1;
  std::optional<zlog::Logger> logger_;
};

}  // namespace lumora::handlers
