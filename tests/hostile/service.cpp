/*
 * Starts the service in two ways. ServiceOnLoopback points the gateway environment variable at a
 * given address or at a fake platform it starts, clears the OIDC settings, builds the routes and
 * serves them on loopback. Its destructor stops the transport before it unsets the variable.
 * ServiceInChild forks a child that sets its descriptor limits, starts a ServiceOnLoopback and
 * sends back its port and raised limit through one pipe. The child then waits on a second pipe,
 * and the parent closes that pipe to end it.
 */
#include "tests/hostile/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/pkg/http/connection_limit.h"
#include "internal/platform/gateway.h"

namespace lumora::hostile {

ServiceOnLoopback::ServiceOnLoopback(http::ServerOptions options, const std::string& gateway) {
  if (!gateway.empty()) {
    ::setenv(platform::kGatewayAddressEnv, gateway.c_str(), 1);
  } else if (auto platform = fakeplatform::FakePlatform::Start(); platform.ok()) {
    platform_ = std::move(*platform);
    ::setenv(platform::kGatewayAddressEnv, platform_->address().c_str(), 1);
  } else {
    ADD_FAILURE() << platform.error().message();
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

ServiceInChild::ServiceInChild(rlim_t hard_limit, const std::string& gateway) {
  int ready[2], stop[2];
  // If either pipe fails, pid_ stays -1 and port_ stays 0, and the test's port check sees that.
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    // The access lines of thousands of requests are not the test's output.
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    // The soft limit is half the hard one, for example 128 of 256, which leaves room for
    // RaiseDescriptorLimit to raise it. What that call returns goes back as reply[1].
    const rlimit limit{hard_limit / 2, hard_limit};
    long reply[2] = {0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      reply[1] = static_cast<long>(http::RaiseDescriptorLimit());
      auto* service = new ServiceOnLoopback({}, gateway);  // left to the process's end
      reply[0] = service->port();
    }
    if (::write(ready[1], reply, sizeof reply) != sizeof reply) ::_exit(1);
    char c;
    // The read returns only when the parent closes its end of the stop pipe, and it is retried on
    // EINTR. _exit then skips the exit handlers inherited from the test process.
    while (::read(stop[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  stop_ = stop[1];
  long reply[2] = {0, 0};
  // A child whose setrlimit failed replies with zeros, so port_ stays 0.
  if (pid_ > 0 && ::read(ready[0], reply, sizeof reply) == sizeof reply) {
    port_ = static_cast<int>(reply[0]);
    raised_limit_ = reply[1];
  }
  ::close(ready[0]);
}

ServiceInChild::~ServiceInChild() {
  if (stop_ >= 0) ::close(stop_);
  if (pid_ <= 0) return;
  // The child stops once its stop pipe closes; one that does not within a while is killed, so
  // a service that hangs fails its test instead of holding it for ever.
  int status;
  // 300 checks 100 ms apart give the 30 s that the failure message names.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) != 0) return;
    ::usleep(100'000);
  }
  ADD_FAILURE() << "the service did not stop within 30 s of being told to";
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

size_t ServiceInChild::OpenDescriptors() const {
  std::error_code ec;
  size_t n = 0;
  // Counts the entries of the child's /proc fd directory. An error, such as the directory being
  // gone, ends the count with what was seen so far.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

}  // namespace lumora::hostile
