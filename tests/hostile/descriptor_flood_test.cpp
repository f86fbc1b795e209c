// Many more slow clients than the service has descriptors for, reconnecting as soon as they are
// cut: a normal client is still served at once. The service runs in a child process whose
// descriptor limit is small, so that the clients' own sockets do not count against it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/pkg/http/connection_limit.h"
#include "tests/hostile/service.h"
#include "tests/support/http_client.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kDescriptors = 256;

// The service in a child process with a soft descriptor limit of half kDescriptors and a hard
// one of kDescriptors; the child raises the first to the second, as the service does at start.
class ServiceInChild {
 public:
  ServiceInChild() {
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      const rlimit limit{kDescriptors / 2, kDescriptors};
      long reply[2] = {0, 0};
      if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        reply[1] = static_cast<long>(http::RaiseDescriptorLimit());
        auto* service = new hostile::ServiceOnLoopback();  // left to the process's end
        reply[0] = service->port();
      }
      if (::write(ready[1], reply, sizeof reply) != sizeof reply) ::_exit(1);
      char c;
      while (::read(stop[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    long reply[2] = {0, 0};
    if (pid_ > 0 && ::read(ready[0], reply, sizeof reply) == sizeof reply) {
      port_ = static_cast<int>(reply[0]);
      raised_limit_ = reply[1];
    }
    ::close(ready[0]);
  }
  ~ServiceInChild() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) {
      int status;
      if (::waitpid(pid_, &status, 0) < 0) ::kill(pid_, SIGKILL);
    }
  }
  int port() const { return port_; }
  long raised_limit() const { return raised_limit_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
  long raised_limit_ = 0;
};

// Clients that connect, send the start of a request and then a header line now and then, never
// ending it; each one cut reconnects at once.
class SlowClients {
 public:
  SlowClients(int port, int count) : port_(port), fds_(static_cast<size_t>(count), -1) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int reconnects() const { return reconnects_; }

 private:
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    // Queued until the connection is up.
    ::send(fd, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL);
    return fd;
  }

  void Run() {
    auto next_drip = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<pollfd> polls;
      for (int& fd : fds_) {
        if (fd < 0) fd = Connect();
        polls.push_back({fd, POLLIN, 0});
      }
      ::poll(polls.data(), polls.size(), 50);
      const bool drip = std::chrono::steady_clock::now() >= next_drip;
      if (drip) next_drip += 500ms;
      for (size_t i = 0; i < fds_.size(); ++i) {
        int& fd = fds_[i];
        if (fd < 0) continue;
        char buf[512];
        if (polls[i].revents != 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          ::close(fd);
          fd = -1;
          ++reconnects_;
        } else if (drip) {
          ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

TEST(DescriptorFlood, ANormalClientIsServedWhileSlowClientsHoldMoreThanTheLimit) {
#ifdef LUMORA_UNDEFINED_SANITIZER
  GTEST_SKIP() << "the sanitizer's dynamic type check needs a descriptor, and this test takes "
                  "them all (CMakeLists.txt)";
#endif
  ServiceInChild service;
  ASSERT_GT(service.port(), 0);
  EXPECT_EQ(service.raised_limit(), static_cast<long>(kDescriptors))
      << "the soft limit was not raised to the hard one";
  {
    SlowClients flood(service.port(), 300);
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto start = std::chrono::steady_clock::now();
      testsupport::HttpClient client(service.port(), 5s);
      auto reply = client.Get("/static/css/style.css");
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
      // A few milliseconds on an idle machine; without room made for it, seconds.
      EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(flood.reconnects(), 0) << "no slow client was cut to make room";
  }
}

}  // namespace
}  // namespace lumora
