// Clients that poll the LED state while the platform's gateway hangs: each request that waits
// holds more descriptors than its connection's socket, and yet new clients of the pages and
// static files are served. The service runs in a child process under a hard descriptor limit of
// 1024, the common default, with more waiting clients than that limit has room for at three
// descriptors a request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/client_flood.h"
#include "tests/hostile/service.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kDescriptors = 1024;
constexpr int kPollingClients = 400;

// A gateway that takes every connection and never says a word; a connection its client ends is
// closed.
class SilentGateway {
 public:
  SilentGateway() : listener_(testsupport::BindLoopback(port_, 1024)) {}
  ~SilentGateway() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const pollfd& p : polls_) ::close(p.fd);
  }
  // Started after the service's child is forked: no thread is copied into it.
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    polls_.push_back({listener_, POLLIN, 0});
    while (!stop_) {
      if (::poll(polls_.data(), polls_.size(), 50) <= 0) continue;
      for (size_t i = polls_.size(); i-- > 1;) {
        if (polls_[i].revents == 0) continue;
        char buf[4096];
        if (::recv(polls_[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        ::close(polls_[i].fd);
        polls_.erase(polls_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (polls_[0].revents & POLLIN)
        if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          polls_.push_back({fd, POLLIN, 0});
          ++accepted_;
        }
    }
  }

  int port_ = 0;
  int listener_;
  std::vector<pollfd> polls_;  // the listener first
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(WaitingFlood, PagesAndStaticFilesAreServedWhileManyRequestsWaitOnAHungGateway) {
  SilentGateway gateway;
  hostile::ServiceInChild service(kDescriptors, gateway.address());
  ASSERT_GT(service.port(), 0);
  ASSERT_EQ(service.raised_limit(), static_cast<long>(kDescriptors));
  gateway.Start();
  {
    // Clients that ask for the LED state over and over, each on a kept-alive connection.
    const std::string request =
        "GET /api/led-status HTTP/1.1\r\nHost: x\r\nx-qv-user-id: alice\r\n\r\n";
    hostile::ClientFlood flood(service.port(), kPollingClients,
                               {.first = request, .again = request});
    // Until the clients are connected and their requests wait.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until &&
         service.OpenDescriptors() < static_cast<size_t>(kPollingClients);)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    size_t most = 0;
    for (int i = 0; i < 12; ++i) {
      const std::string target = i % 2 == 0 ? "/login" : "/static/css/style.css";
      SCOPED_TRACE(target + " #" + std::to_string(i));
      most = std::max(most, service.OpenDescriptors());
      testsupport::HttpClient client(service.port(), 5s);
      auto reply = client.Get(target);
      if (reply.ok()) {
        EXPECT_EQ(reply->status, 200);
      } else {
        ADD_FAILURE() << reply.error().message();
      }
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_GT(gateway.accepted(), 0) << "no request reached the gateway";
    EXPECT_GE(most, static_cast<size_t>(kPollingClients)) << "the clients were not all connected";
    std::printf("descriptors open in the service at most: %zu of %zu; gateway connections: %d\n",
                most, static_cast<size_t>(kDescriptors), gateway.accepted());
  }
}

}  // namespace
}  // namespace lumora
