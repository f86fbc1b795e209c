#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace lumora::testsupport {
namespace {

using namespace std::chrono_literals;

// A fuzzer's timer signal, without SA_RESTART: a blocking connect it interrupts returns EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &old_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST(ConnectLoopback, ASignalThatInterruptsTheConnectDoesNotFailIt) {
  const InterruptingSignal signal;
  int port = 0;
  const int listener = BindLoopback(port, 1);
  ASSERT_GE(listener, 0);
  // A full accept queue drops the next handshakes, so that a connect waits until the listener
  // takes what is queued.
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);

  std::atomic<bool> ended{false};
  int connected = -1, failure = 0;
  std::thread client([&] {
    connected = ConnectLoopback(port);
    failure = errno;
    ended = true;
  });
  // Signals while the connect waits; then the queue is emptied and the handshake goes through.
  for (int i = 0; i < 5 && !ended; ++i) {
    std::this_thread::sleep_for(40ms);
    ::pthread_kill(client.native_handle(), SIGUSR1);
  }
  ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    if (const int fd = ::accept(listener, nullptr, nullptr); fd >= 0) queued.push_back(fd);
    std::this_thread::sleep_for(10ms);
  }
  client.join();
  ASSERT_GE(connected, 0) << std::strerror(failure);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), port);
  ::close(connected);
  for (const int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace lumora::testsupport
