// Readers of the service's output that stop reading: standard output (access lines) and
// standard error (the plain channel) become pipes that nobody reads, and the service has to go
// on answering, static files (served on the I/O thread) as well as the handlers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/handlers/led.h"
#include "internal/pkg/log_output.h"
#include "internal/platform/gateway.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"
#include "tests/support/pipe.h"
#include "tools/fake-platform/fake_platform.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;

// Puts a pipe in place of a standard descriptor until destroyed.
class StalledDescriptor {
 public:
  explicit StalledDescriptor(int fd) : fd_(fd), saved_(::dup(fd)) { ::dup2(pipe_.writer(), fd_); }
  ~StalledDescriptor() {
    Drain(100ms);
    FlushOutputs(10s);
    Drain(100ms);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  // Fills the pipe, so that the next write would block.
  void Fill() {
    ::fcntl(pipe_.writer(), F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(pipe_.writer(), chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(pipe_.writer(), F_SETFL, 0);
  }
  // Reads what the pipe holds until nothing more comes for quiet.
  std::string Drain(std::chrono::milliseconds quiet) { return pipe_.ReadAll(quiet); }

 private:
  int fd_, saved_;
  testsupport::Pipe pipe_;
};

TEST(StalledOutput, ServiceAnswersWhileNobodyReadsAndCountsTheDroppedLines) {
  auto fake = fakeplatform::FakePlatform::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  ::setenv(platform::kGatewayAddressEnv, (*fake)->address().c_str(), 1);
  for (const char* name : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                           "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI"})
    ::unsetenv(name);

  // Nothing may fail inside the block: a failure is printed on standard output, which is the
  // stalled pipe. What went wrong is kept and reported once the descriptors are back.
  std::string out, failure;
  std::chrono::steady_clock::duration last_answer{};
  {
    StalledDescriptor stdout_pipe(STDOUT_FILENO), stderr_pipe(STDERR_FILENO);
    stderr_pipe.Fill();
    web::Server server = web::NewServer();
    if (Error err = server.SetupRoutes()) failure = err.message();
    testsupport::TestServer http(server.engine());
    HttpClient client(http.port(), 5s);
    const auto get = [&](int i, const char* target, const HttpClient::HeaderList& headers) {
      if (!failure.empty()) return;
      auto reply = client.Get(target, headers);
      if (!reply.ok()) {
        failure = std::to_string(i) + " " + target + ": " + reply.error().message();
      } else if (reply->status != 200) {
        failure = std::to_string(i) + " " + target + ": status " + std::to_string(reply->status);
      }
    };
    // Each access line is about a hundred bytes: 10,000 of them are many times what the pipe
    // and the output's queue hold.
    for (int i = 0; i < 10000; ++i)
      get(i, i % 2 ? "/static/css/style.css" : "/static/js/app.js", {});
    // The LED switch writes plain lines on standard error, which is full as well.
    for (int i = 0; i < 100; ++i) get(i, "/ledcontrol", {{"x-qv-user-id", "alice"}});
    const auto start = std::chrono::steady_clock::now();
    get(0, "/", {{"x-qv-user-id", "alice"}});
    last_answer = std::chrono::steady_clock::now() - start;

    // Once somebody reads again, the lines kept come out, then the count of those dropped.
    out = stdout_pipe.Drain(2s);
  }
  ASSERT_EQ(failure, "");
  EXPECT_LT(last_answer, 2s) << "the service waits for its log";
  ::unsetenv(platform::kGatewayAddressEnv);
  const size_t notice = out.find(" lines dropped while the output was blocked\n");
  ASSERT_NE(notice, std::string::npos) << out.size() << " bytes read";
  const size_t begin = out.rfind('\n', notice) + 1;
  EXPECT_TRUE(out.compare(begin, 6, "zlog: ") == 0) << out.substr(begin, notice - begin);
  EXPECT_GT(std::atoi(out.c_str() + begin + 6), 0);
  // What was kept is whole lines.
  EXPECT_TRUE(out.starts_with("[ACCESS] ")) << out.substr(0, 100);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace lumora
